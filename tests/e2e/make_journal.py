#!/usr/bin/env python3
"""Writes the journal a run keeps while it rewrites a file, for recovery cases.

    make_journal.py [--run PID START HOST] FORMER FILE [WINDOWS_PATH] > JOURNAL
    make_journal.py --state-name RESOLVED_PATH

FORMER holds the text before the rewrite; FILE is the file the journal
names, by its resolved path and, where it exists, its inode. A POSIX journal
names no device: a disk attached again can come back under another number.
With WINDOWS_PATH, the resolved path Wine gives FILE, the journal is one of
the Windows build under Wine: its path, and as its device the volume serial
Wine gives a drive without a serial of its own (the drive letter times
2^24); Wine's file index is the inode. The
checksum is the 64-bit xxHash (seed 0). With --run, the journal names the
run that wrote it, as a Windows run does (no boot id, no pid namespace, the
lock held; the filter "com"). --state-name prints the name that
the journal of the file with that resolved path (a POSIX or a Windows one)
has in the user's state folder.
"""

import os
import re
import sys

P1, P2, P3, P4, P5 = (0x9E3779B185EBCA87, 0xC2B2AE3D27D4EB4F, 0x165667B19E3779F9,
                      0x85EBCA77C2B2AE63, 0x27D4EB2F165667C5)
MASK = (1 << 64) - 1


def rotl(value, bits):
    return ((value << bits) | (value >> (64 - bits))) & MASK


def lane_round(lane, word):
    return (rotl((lane + word * P2) & MASK, 31) * P1) & MASK


def xxh64(data):
    length, offset = len(data), 0
    if length >= 32:
        lanes = [(P1 + P2) & MASK, P2, 0, (-P1) & MASK]
        while offset + 32 <= length:
            for i in range(4):
                word = int.from_bytes(data[offset + 8 * i:offset + 8 * i + 8], "little")
                lanes[i] = lane_round(lanes[i], word)
            offset += 32
        digest = (rotl(lanes[0], 1) + rotl(lanes[1], 7) + rotl(lanes[2], 12) +
                  rotl(lanes[3], 18)) & MASK
        for lane in lanes:
            digest = ((digest ^ lane_round(0, lane)) * P1 + P4) & MASK
    else:
        digest = P5
    digest = (digest + length) & MASK
    while offset + 8 <= length:
        word = int.from_bytes(data[offset:offset + 8], "little")
        digest = (rotl(digest ^ lane_round(0, word), 27) * P1 + P4) & MASK
        offset += 8
    if offset + 4 <= length:
        word = int.from_bytes(data[offset:offset + 4], "little")
        digest = (rotl(digest ^ (word * P1 & MASK), 23) * P2 + P3) & MASK
        offset += 4
    while offset < length:
        digest = (rotl(digest ^ (data[offset] * P5 & MASK), 11) * P1) & MASK
        offset += 1
    digest ^= digest >> 33
    digest = digest * P2 & MASK
    digest ^= digest >> 29
    digest = digest * P3 & MASK
    digest ^= digest >> 32
    return digest


def state_name(resolved_path):
    name = re.split(r"[\\/]", resolved_path)[-1]
    return f"{name[:64]}-{xxh64(resolved_path.encode()):016x}.hostsclean-journal"


def main():
    if sys.argv[1] == "--state-name":
        print(state_name(sys.argv[2]))
        return
    arguments, run = sys.argv[1:], None
    if arguments[0] == "--run":
        run, arguments = arguments[1:4], arguments[4:]
    former_path, file_path = arguments[:2]
    windows_path = arguments[2] if len(arguments) > 2 else None
    former = open(former_path, "rb").read()
    path = (windows_path or os.path.realpath(file_path)).encode()
    device, inode = 0, 0
    if os.path.exists(file_path):
        status = os.stat(file_path)
        inode = status.st_ino
        if windows_path:
            device = ord(windows_path[0].upper()) << 24
    fields = f"former-length={len(former)} former-xxh64={xxh64(former):016x} device={device} index={inode}"
    if run is None:
        header = f"hostsclean-journal 2 {fields} path-length={len(path)}\n".encode() + path + b"\n"
    else:
        pid, start, host = run
        header = (f"hostsclean-journal 4 {fields} run-pid={pid} run-start={start} run-pidns=0"
                  f" run-locked=1 path-length={len(path)} host-length={len(host.encode())}"
                  f" boot-length=0 filter-length=3\n").encode() + path + b"\n" + host.encode() + b"\n\ncom\n"
    sys.stdout.buffer.write(header + former)


if __name__ == "__main__":
    main()
