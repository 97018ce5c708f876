#!/usr/bin/env python3
"""Times whole machines under both engines of the core, interleaved round by
round: the product image booted from its root disk to the power switch's
power-off, and the kernel test image to its power-off. Prints the median
host seconds of each engine and the interpreter's time over the
translator's, and checks that both ran the same instructions.

usage: boot_bench.py --emu EMU --kernel ELF --root IMG --test-kernel ELF [--rounds N]
"""
import argparse
import statistics
import subprocess
import sys
import time


def timed(cmd):
    t = time.monotonic()
    p = subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=600)
    took = time.monotonic() - t
    insns = [l for l in p.stderr.decode(errors="replace").splitlines() if "instructions" in l]
    return took, p.returncode, insns[0].split()[-1] if insns else "?"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--emu", required=True)
    ap.add_argument("--kernel", required=True)
    ap.add_argument("--root", required=True)
    ap.add_argument("--test-kernel", required=True)
    ap.add_argument("--rounds", type=int, default=3)
    a = ap.parse_args()
    machines = {
        "boot": ["--max-seconds", "60", "--press-power-at", "15", "--snapshot", "--disk", a.root,
                 "--serial", "none", a.kernel, "root=/dev/hda1"],
        "tests": ["--mem", "24", "--max-seconds", "120", "--rtc-time", "1234567890", "--serial", "none",
                  a.test_kernel, "root=/dev/hda1", "single", "foo=bar"],
    }
    times = {(m, e): [] for m in machines for e in ("interp", "jit")}
    counts = {}
    for _ in range(a.rounds):
        for m, args in machines.items():
            for e in ("interp", "jit"):
                took, rc, n = timed([a.emu, "--engine", e, "--stats"] + args)
                if rc != 0:
                    print(f"{m} under {e}: exit status {rc}")
                    return 1
                times[m, e].append(took)
                counts.setdefault(m, set()).add(n)
    print(f"{'machine':8} {'instructions':>14} {'interp s':>9} {'jit s':>9} {'interp/jit':>11}")
    for m in machines:
        i = statistics.median(times[m, "interp"])
        j = statistics.median(times[m, "jit"])
        n = "/".join(sorted(counts[m]))
        print(f"{m:8} {n:>14} {i:9.2f} {j:9.2f} {i / j:10.2f}x")
        if len(counts[m]) != 1:
            print(f"{m}: the engines ran different instruction counts")
            return 1
    print(f"(median of {a.rounds} interleaved rounds)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
