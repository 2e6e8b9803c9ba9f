#!/usr/bin/env python3
"""Times hostsclean against its floors and the tools a user would reach for.

    bench/compare.py [--build build/ci] [--sizes 1,20,200] [--rounds 11] [--before OTHER]

For each input (generated block lists of the given sizes in MiB, then the
real hosts files in ../shared/data/hosts) it runs, round by round, in an
order shuffled anew each round (seeded), so that no command always follows
the same one and pays for what it left the disk to do, each on a fresh copy
of the input, with everything on disk before the clock starts:

  hostsclean        hostsclean -file COPY
  before            the same with another build (--before), to see what a change cost
  grep|sed          LC_ALL=C grep -avF com COPY | sed 's/\\r$//' > OUT; sync OUT
  mawk              LC_ALL=C mawk '!/com/ { sub(/\\r$/, ""); print }' COPY > OUT; sync OUT
  sed -i            LC_ALL=C sed -i -e '/com/d' -e 's/\\r$//' COPY; sync COPY FOLDER
  streaming floor   floor --streaming COPY N (in place through a 1 MiB buffer)
  hold-whole floor  floor COPY N (read whole, written back in place, flushed)
  crash-safe floor  floor --crash-safe COPY N (the same after a flushed second copy)

where N is the length of hostsclean's output: each floor writes as much as
hostsclean writes, and cuts the file to it, without filtering.

It prints, as Markdown, the median time of each, its peak resident memory,
and the medians of the ratios hostsclean / crash-safe floor and
hostsclean / grep|sed taken within each round; whether the peers' output is
hostsclean's; the largest real input once more, written just before the
run (so that hostsclean's read is racy and it compares the file's bytes
before its first write); the largest generated input once more on tmpfs,
where what is left above the floor is processor time, not the disk's, at
rest and written just before the run; then a 1 KiB file on
tmpfs against `cat FILE > /dev/null`, the filter alone, and every target
beside its figure.
"""

import argparse
import hashlib
import json
import os
import platform
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
MIB = 1 << 20
PEERS = ["grep|sed", "mawk", "sed -i"]
FLOORS = ["streaming floor", "hold-whole floor", "crash-safe floor"]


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


def timed(command, env) -> float:
    """Wall time in seconds of one command, spawned with nothing around it."""
    quiet = [(os.POSIX_SPAWN_OPEN, fd, os.devnull, os.O_WRONLY, 0) for fd in (1, 2)]
    started = time.perf_counter()
    pid = os.posix_spawnp(str(command[0]), [str(part) for part in command], env,
                          file_actions=quiet)
    _, status = os.waitpid(pid, 0)
    elapsed = time.perf_counter() - started
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"failed: {' '.join(map(str, command))}")
    return elapsed


def peak_memory(command, env, scratch: Path) -> int:
    """Peak resident memory in KiB of one command, as GNU time reports it: a
    child of this interpreter would count the interpreter's pages as its own."""
    report = scratch / "peak"
    subprocess.run(["/usr/bin/time", "-f", "%M", "-o", report, *command], env=env,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    return int(report.read_text().split()[-1])


def commands(build: Path, before, copy: Path, out: Path, length: str):
    """Each command and the file that holds its output; the floors write
    `length` bytes, as much as hostsclean writes."""
    env = dict(os.environ)
    c_locale = dict(env, LC_ALL="C")
    hostsclean = {"hostsclean": ([build / "cmd/hostsclean/hostsclean", "-file", copy], env, copy)}
    if before:
        hostsclean["before"] = ([before, "-file", copy], env, copy)
    floor = build / "bench/hostsclean_floor"
    return {
        **hostsclean,
        "grep|sed": (["bash", "-c", 'grep -avF com "$1" | sed "s/\\r$//" > "$2" && sync "$2"',
                      "_", copy, out], c_locale, out),
        "mawk": (["bash", "-c", 'mawk \'!/com/ { sub(/\\r$/, ""); print }\' "$1" > "$2" && '
                  'sync "$2"', "_", copy, out], c_locale, out),
        "sed -i": (["bash", "-c", 'sed -i -e /com/d -e "s/\\r$//" "$1" && sync "$1" "$2"', "_",
                    copy, copy.parent], c_locale, copy),
        "streaming floor": ([floor, "--streaming", copy, length], env, copy),
        "hold-whole floor": ([floor, copy, length], env, copy),
        "crash-safe floor": ([floor, "--crash-safe", copy, length], env, copy),
    }


def fresh_copy(source: Path, copy: Path, out: Path, at_rest: bool) -> None:
    """A new copy, with everything before it on disk: its bytes, and what the
    command before left to write back (its output, the files it removed)."""
    out.unlink(missing_ok=True)
    copy.unlink(missing_ok=True)
    shutil.copyfile(source, copy)
    os.sync()
    if at_rest:
        # As a hosts file is: older than its file system's timestamp step
        # (20 ms here), so that hostsclean's times tell it unchanged and it
        # compares no bytes.
        time.sleep(0.05)
    else:
        # Written just before the run, as by the software that blocks the
        # site: changed within the step, so that hostsclean's read is racy
        # and it compares the file's bytes once before its first write.
        os.utime(copy)


def digest(path: Path) -> str:
    return hashlib.sha256(path.read_bytes()).hexdigest()


def measure(build: Path, before, source: Path, rounds: int, scratch: Path, label=None,
            at_rest=True):
    copy, out = scratch / "copy", scratch / "out"
    fresh_copy(source, copy, out, at_rest)
    timed([build / "cmd/hostsclean/hostsclean", "-file", copy], dict(os.environ))
    table = commands(build, before, copy, out, str(copy.stat().st_size))
    names = list(table)
    times = {name: [] for name in names}
    outputs, memory = {}, {}
    for name, (command, env, output) in table.items():
        fresh_copy(source, copy, out, at_rest)
        memory[name] = peak_memory(command, env, scratch)
        outputs[name] = digest(output)
    for round_number in range(rounds):
        order = list(names)
        random.Random(round_number).shuffle(order)
        for name in order:
            fresh_copy(source, copy, out, at_rest)
            command, env, _ = table[name]
            times[name].append(timed(command, env))
    within_rounds = {
        other: statistics.median(h / o for h, o in zip(times["hostsclean"], times[other]))
        for other in ("crash-safe floor", "grep|sed")}
    differing = [peer for peer in PEERS if outputs[peer] != outputs["hostsclean"]]
    return {
        "name": label or source.name,
        "size": source.stat().st_size,
        "median": {name: statistics.median(values) for name, values in times.items()},
        "memory": memory,
        "ratio": within_rounds,
        "differing": differing,
    }


def tmpfs_folder() -> Path:
    for line in Path("/proc/mounts").read_text().splitlines():
        _, target, kind, *_ = line.split()
        if kind == "tmpfs" and os.access(target, os.W_OK) and target in ("/dev/shm", "/tmp",
                                                                         "/run/user"):
            return Path(target)
    sys.exit("no writable tmpfs (/dev/shm, /tmp) to time a small file on")


def small_file_on_tmpfs(build: Path, runs: int):
    """hostsclean against `cat FILE > /dev/null` on a 1 KiB block list in memory,
    alternating run by run, each hostsclean on a fresh copy."""
    with tempfile.TemporaryDirectory(dir=tmpfs_folder()) as folder:
        source, copy = Path(folder) / "source.hosts", Path(folder) / "hosts"
        generate(source, 1024)
        env = dict(os.environ)
        hostsclean = [build / "cmd/hostsclean/hostsclean", "-file", copy]
        cat = ["cat", copy]
        times = {"hostsclean": [], "cat": []}
        for run in range(runs):
            shutil.copyfile(source, copy)
            order = ["hostsclean", "cat"] if run % 2 == 0 else ["cat", "hostsclean"]
            for name in order:
                times[name].append(timed(hostsclean if name == "hostsclean" else cat, env))
        return {name: statistics.median(values) for name, values in times.items()}


def filter_throughput(build: Path):
    """GB/s (10^9 bytes) of the filter alone, the median of 5 repetitions."""
    result = subprocess.run(
        [build / "bench/hostsclean_filter_benchmark", "--benchmark_filter=^filter/",
         "--benchmark_repetitions=5", "--benchmark_report_aggregates_only=true",
         "--benchmark_format=json"], capture_output=True, check=True, text=True)
    return {run["run_name"]: run["bytes_per_second"] / 1e9
            for run in json.loads(result.stdout)["benchmarks"]
            if run.get("aggregate_name") == "median"}


def machine(folder: Path) -> str:
    cpu = next((line.split(":", 1)[1].strip()
                for line in Path("/proc/cpuinfo").read_text().splitlines()
                if line.startswith("model name")), platform.processor())
    memory = os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES") / (1 << 30)
    mount = subprocess.run(["findmnt", "-n", "-o", "FSTYPE,SOURCE", "-T", folder],
                           capture_output=True, text=True).stdout.split()
    huge = Path("/sys/kernel/mm/transparent_hugepage/enabled")
    thp = huge.read_text().split("[")[1].split("]")[0] if huge.exists() else "none"
    # A virtual machine that hands freed memory back to its host at once
    # makes memory taken afresh cost a fault on the host too, now and then.
    reporting = Path("/sys/module/page_reporting/parameters/page_reporting_order")
    handed_back = (f", freed memory handed back to the host from {4 << int(reporting.read_text())}"
                   " KiB blocks" if reporting.exists() else "")
    return (f"{cpu}, {os.cpu_count()} vCPU, {memory:.0f} GiB, Linux {platform.release()}, "
            f"files on {' on '.join(mount) or 'unknown'}, transparent huge pages: {thp}"
            f"{handed_back}")


def verdict(met: bool) -> str:
    return "met" if met else "NOT MET"


def print_inputs(results, shown) -> None:
    print("| input | MiB | " + " | ".join(name.replace("|", "\\|") for name in shown) +
          " | hostsclean / crash-safe floor | hostsclean / grep\\|sed | peers' output the same |")
    print("|---|---:|" + "---:|" * len(shown) + "---:|---:|---|")
    for r in results:
        cells = " | ".join(f"{r['median'][name]:.4f} s / {r['memory'][name] / 1024:.1f}"
                           for name in shown)
        print(f"| {r['name']} | {r['size'] / MIB:.2f} | {cells} | "
              f"{r['ratio']['crash-safe floor']:.2f} | {r['ratio']['grep|sed']:.2f} | "
              f"{'not ' + ', '.join(r['differing']) if r['differing'] else 'yes'} |")


def targets(results, generated, real, on_tmpfs, small, throughput, just_written):
    rows = []
    by_name = {r["name"]: r for r in results}
    for size in (20, 200):
        r = by_name.get(generated.get(size, ""))
        figure = r and r["ratio"]["crash-safe floor"]
        rows.append((f"{size} MiB on disk: hostsclean / crash-safe floor", "≤ 1.15",
                     figure, figure is not None and figure <= 1.15))
    r = by_name.get(real or "")
    label = f"real list {real} ({r['size'] / MIB:.1f} MiB)" if r else "real 4 MiB list"
    figure = r and r["ratio"]["crash-safe floor"]
    rows.append((f"{label} on disk: hostsclean / crash-safe floor", "≤ 1.15", figure,
                 figure is not None and figure <= 1.15))
    t = by_name.get(on_tmpfs or "")
    figure = t and t["ratio"]["crash-safe floor"]
    rows.append((f"{on_tmpfs or '200 MiB on tmpfs'}: hostsclean / crash-safe floor", "≤ 1.35",
                 figure, figure is not None and figure <= 1.35))
    figure = r and r["ratio"]["grep|sed"]
    rows.append((f"{label} on disk: hostsclean / durable grep\\|sed", "< 1.00", figure,
                 figure is not None and figure < 1.0))
    w = by_name.get(just_written.get("real", ""))
    figure = w and w["ratio"]["crash-safe floor"]
    rows.append((f"{w['name'] if w else 'real 4 MiB list written just before the run'} on disk: "
                 "hostsclean / crash-safe floor", "≤ 1.25", figure,
                 figure is not None and figure <= 1.25))
    w = by_name.get(just_written.get("tmpfs", ""))
    figure = w and w["ratio"]["crash-safe floor"]
    rows.append((f"{w['name'] if w else '200 MiB on tmpfs written just before the run'}: "
                 "hostsclean / crash-safe floor", "say", figure, None))
    ratio = small["hostsclean"] / small["cat"]
    rows.append((f"1 KiB on tmpfs: hostsclean ({small['hostsclean'] * 1000:.2f} ms) / "
                 f"cat FILE > /dev/null ({small['cat'] * 1000:.2f} ms)", "≤ 1.30", ratio,
                 ratio <= 1.3))
    excess = max(results, key=lambda x: x["memory"]["hostsclean"] * 1024 - x["size"])
    over = (excess["memory"]["hostsclean"] * 1024 - excess["size"]) / MIB
    rows.append((f"peak memory above the file's size, largest ({excess['name']})", "≤ 4.00 MiB",
                 over, over <= 4))
    for name, rate in sorted(throughput.items()):
        rows.append((f"the filter alone, {name.removeprefix('filter/')} line ends, GB/s",
                     "≥ 8.00", rate, rate >= 8))
    print("| target | bound | figure | |")
    print("|---|---|---:|---|")
    for what, bound, figure, met in rows:
        shown = "not run" if figure is None else f"{figure:.3f}"
        judged = verdict(met) if figure is not None and met is not None else ""
        print(f"| {what} | {bound} | {shown} | {judged} |")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", type=Path, default=ROOT / "build/ci")
    parser.add_argument("--sizes", default="1,20,200", help="generated inputs, in MiB")
    parser.add_argument("--rounds", type=int, default=11)
    parser.add_argument("--small-runs", type=int, default=300,
                        help="runs of each command on the 1 KiB file on tmpfs")
    parser.add_argument("--samples", type=Path, default=ROOT.parent / "shared/data/hosts")
    parser.add_argument("--before", type=Path, help="another hostsclean to time beside this one")
    args = parser.parse_args()

    data = args.build / "bench-data"
    scratch = args.build / "bench-scratch"
    data.mkdir(parents=True, exist_ok=True)
    scratch.mkdir(parents=True, exist_ok=True)
    generated = {}
    for size in (int(s) for s in args.sizes.split(",") if s):
        path = data / f"blocklist-{size}MiB.hosts"
        if not path.exists():
            generate(path, size * MIB)
        generated[size] = path.name
    real = sorted(args.samples.glob("*.hosts")) if args.samples.is_dir() else []
    inputs = [data / name for name in generated.values()] + real
    largest_real = max(real, key=lambda p: p.stat().st_size).name if real else None

    print(f"Machine: {machine(scratch)}.  ")
    print(f"Printed by: scripts/bench.sh {' '.join(sys.argv[1:])}".rstrip() +
          f" ({args.rounds} rounds; times are medians, memory is peak resident MiB).\n")
    shown = ["hostsclean"] + (["before"] if args.before else []) + PEERS + FLOORS
    results = []
    for source in inputs:
        results.append(measure(args.build, args.before, source, args.rounds, scratch))
    # The largest real list once more, written just before the run.
    just_written = {}
    if largest_real:
        just_written["real"] = f"{largest_real} written just before the run"
        results.append(measure(args.build, args.before, args.samples / largest_real, args.rounds,
                               scratch, just_written["real"], at_rest=False))
    shutil.rmtree(scratch)
    # The largest generated input once more on tmpfs, where there is no disk
    # to wait for: what is left above the floor is processor time.
    on_tmpfs = None
    if generated:
        largest = data / generated[max(generated)]
        with tempfile.TemporaryDirectory(dir=tmpfs_folder()) as folder:
            memory_scratch = Path(folder)
            source = memory_scratch / largest.name
            shutil.copyfile(largest, source)
            work = memory_scratch / "scratch"
            work.mkdir()
            on_tmpfs = f"{largest.name} on tmpfs"
            results.append(measure(args.build, args.before, source, args.rounds, work, on_tmpfs))
            just_written["tmpfs"] = f"{on_tmpfs}, written just before the run"
            results.append(measure(args.build, args.before, source, args.rounds, work,
                                   just_written["tmpfs"], at_rest=False))
    print_inputs(results, shown)
    print()
    targets(results, generated, largest_real, on_tmpfs,
            small_file_on_tmpfs(args.build, args.small_runs), filter_throughput(args.build),
            just_written)


if __name__ == "__main__":
    main()
