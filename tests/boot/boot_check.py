#!/usr/bin/env python3
"""Boots an image in the emulator and checks its output.

  boot_check.py --emu EMU [--status N] [--expect RE]... [--absent RE]...
                [--closing] -- EMULATOR-ARGS...

--expect patterns must match lines of the output in the given order.
--closing requires a final "N passed, N failed" line with no failures.
"""
import argparse
import re
import subprocess
import sys


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--emu", required=True)
    ap.add_argument("--status", type=int, default=0)
    ap.add_argument("--expect", action="append", default=[])
    ap.add_argument("--absent", action="append", default=[])
    ap.add_argument("--closing", action="store_true")
    ap.add_argument("--timeout", type=float, default=120)
    ap.add_argument("rest", nargs=argparse.REMAINDER)
    a = ap.parse_args()
    args = a.rest[1:] if a.rest and a.rest[0] == "--" else a.rest
    cmd = [a.emu] + args
    try:
        p = subprocess.run(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, timeout=a.timeout)
    except subprocess.TimeoutExpired as e:
        sys.stdout.write((e.stdout or b"").decode("latin-1"))
        print(f"FAIL: timed out after {a.timeout}s: {' '.join(cmd)}")
        return 1
    out = p.stdout.decode("latin-1")
    sys.stdout.write(out)
    lines = out.splitlines()
    ok = True
    if p.returncode != a.status:
        print(f"FAIL: exit status {p.returncode}, expected {a.status}")
        ok = False
    pos = 0
    for pat in a.expect:
        rx = re.compile(pat)
        for i in range(pos, len(lines)):
            if rx.search(lines[i]):
                pos = i + 1
                break
        else:
            print(f"FAIL: no line matching {pat!r} (in order, after line {pos})")
            ok = False
    for pat in a.absent:
        rx = re.compile(pat)
        for line in lines:
            if rx.search(line):
                print(f"FAIL: unexpected line {line!r} (matches {pat!r})")
                ok = False
    if a.closing:
        closing = [m for m in (re.fullmatch(r"\s*(\d+) passed, (\d+) failed\s*", l) for l in lines) if m]
        if not closing:
            print("FAIL: no closing 'N passed, N failed' line")
            ok = False
        elif int(closing[-1].group(2)) != 0 or int(closing[-1].group(1)) == 0:
            print(f"FAIL: {closing[-1].group(0).strip()}")
            ok = False
    print("boot check: " + ("ok" if ok else "FAILED"))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
