#!/usr/bin/env python3
"""Times hostsclean against the tools a user would reach for, on block lists.

    bench/compare.py [--build build/ci] [--sizes 1,20,200] [--rounds 5]

For each input (generated block lists of the given sizes in MiB, then the
real hosts files in ../shared/data/hosts) it runs, round by round and in a
rotating order, each on a fresh copy of the input (the copy is not timed):

  hostsclean  hostsclean -file COPY
  before      the same with another build (--before), to see what a change cost
  pipeline    LC_ALL=C grep -avF com COPY | sed 's/\\r$//' > OUT
  sed -i      LC_ALL=C sed -i -e '/com/d' -e 's/\\r$//' COPY
  floor       read COPY whole, write it whole back in place, flush to disk
  safe floor  the same, but first write the text to a second file and flush it
              and its folder, removing it at the end: the least that a rewrite
              which survives a stop at any moment can cost

and prints the median wall time and the peak resident memory of each, the
ratios hostsclean/safe floor and hostsclean/pipeline, and whether hostsclean's
output equals the pipeline's. Each copy is flushed to disk before the clock
starts, so that no command pays for writing back the one before it.
"""

import argparse
import os
import random
import shutil
import statistics
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
MIB = 1 << 20


def generate(path: Path, size: int) -> None:
    """A block-list-shaped hosts file of about `size` bytes, the same every time."""
    rng = random.Random(size)
    words = ["ads", "track", "metrics", "cdn", "img", "static", "pixel", "beacon", "api",
             "stats", "log", "media", "click", "promo", "telemetry", "sync", "edge"]
    suffixes = [".com"] * 9 + [".net"] * 4 + [".org"] * 2 + [".io", ".de", ".ru", ".info",
                                                             ".co.uk", ".fr", ".jp"]
    header = ("# Block list for testing\n# Lines: generated, see the commit history\n"
              "# License: public domain\n127.0.0.1 localhost\n::1 localhost\n\n")
    with path.open("wb") as out:
        out.write(header.encode())
        written = len(header)
        chunk = []
        while written < size:
            host = ".".join(rng.choice(words) + str(rng.randrange(1000))
                            for _ in range(rng.randrange(1, 4)))
            line = "0.0.0.0 " + host + rng.choice(suffixes) + rng.choice(("\n", "\r\n"))
            chunk.append(line)
            written += len(line)
            if len(chunk) == 100000:
                out.write("".join(chunk).encode())
                chunk = []
        out.write("".join(chunk).encode())


def run(command, env, scratch: Path):
    """Wall time in seconds and peak resident memory in KiB of one command.

    GNU time reports the memory: a child forked from this interpreter would
    count the interpreter's own pages as its peak.
    """
    report = scratch / "peak"
    started = time.perf_counter()
    result = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", report, *command], env=env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
    elapsed = time.perf_counter() - started
    if result.returncode != 0:
        sys.exit(f"failed: {' '.join(map(str, command))}")
    return elapsed, int(report.read_text().split()[-1])


def commands(build: Path, before, copy: Path, out: Path):
    c_locale = dict(os.environ, LC_ALL="C")
    before_command = {"before": ([before, "-file", copy], None)} if before else {}
    return {
        "hostsclean": ([build / "cmd/hostsclean/hostsclean", "-file", copy], None),
        **before_command,
        "pipeline": (["bash", "-c", 'grep -avF com "$1" | sed "s/\\r$//" > "$2"', "_", copy, out],
                     c_locale),
        "sed -i": (["sed", "-i", "-e", "/com/d", "-e", "s/\\r$//", copy], c_locale),
        "floor": ([build / "bench/hostsclean_floor", copy], None),
        "safe floor": ([build / "bench/hostsclean_floor", "--crash-safe", copy], None),
    }


def fresh_copy(source: Path, copy: Path) -> None:
    shutil.copyfile(source, copy)
    descriptor = os.open(copy, os.O_RDONLY)
    os.fsync(descriptor)
    os.close(descriptor)


def measure(build: Path, before, source: Path, rounds: int, scratch: Path):
    copy, out = scratch / "copy", scratch / "out"
    names = list(commands(build, before, copy, out))
    times = {name: [] for name in names}
    memory = {name: 0 for name in names}
    same_output = None
    for round_number in range(rounds):
        shift = round_number % len(names)
        for name in names[shift:] + names[:shift]:
            fresh_copy(source, copy)
            command, env = commands(build, before, copy, out)[name]
            elapsed, peak = run(command, env, scratch)
            times[name].append(elapsed)
            memory[name] = max(memory[name], peak)
            if name == "hostsclean" and same_output is None:
                shutil.copyfile(copy, scratch / "hostsclean-output")
        if same_output is None:
            shutil.copyfile(source, copy)
            run(*commands(build, before, copy, out)["pipeline"], scratch)
            same_output = (scratch / "hostsclean-output").read_bytes() == out.read_bytes()
    return {name: statistics.median(values) for name, values in times.items()}, memory, same_output


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", type=Path, default=ROOT / "build/ci")
    parser.add_argument("--sizes", default="1,20,200", help="generated inputs, in MiB")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--samples", type=Path, default=ROOT.parent / "shared/data/hosts")
    parser.add_argument("--before", type=Path, help="another hostsclean to time beside this one")
    args = parser.parse_args()

    data = args.build / "bench-data"
    scratch = args.build / "bench-scratch"
    data.mkdir(parents=True, exist_ok=True)
    scratch.mkdir(parents=True, exist_ok=True)
    inputs = []
    for size in (int(s) for s in args.sizes.split(",") if s):
        path = data / f"blocklist-{size}MiB.hosts"
        if not path.exists():
            generate(path, size * MIB)
        inputs.append(path)
    inputs += sorted(args.samples.glob("*.hosts")) if args.samples.is_dir() else []

    shown = ["hostsclean"] + (["before"] if args.before else []) + [
        "pipeline", "sed -i", "floor", "safe floor"]
    print(f"{'input':36} {'MiB':>7} | " + " | ".join(
        f"{name:>10} s {'MiB':>6}" for name in shown) + " | /safe floor /pipeline same")
    for source in inputs:
        medians, memory, same = measure(args.build, args.before, source, args.rounds, scratch)
        cells = " | ".join(f"{medians[name]:12.4f} {memory[name] / 1024:6.1f}" for name in shown)
        print(f"{source.name:36} {source.stat().st_size / MIB:7.2f} | {cells} | "
              f"{medians['hostsclean'] / medians['safe floor']:11.2f} "
              f"{medians['hostsclean'] / medians['pipeline']:9.2f} {'yes' if same else 'NO'}",
              flush=True)
    shutil.rmtree(scratch)


if __name__ == "__main__":
    main()
