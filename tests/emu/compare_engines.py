#!/usr/bin/env python3
"""Runs the same machines under both engines of the core (--engine interp
and --engine jit) and compares everything they print, byte for byte: the
serial line, the kernel log, the exit status and the closing figures
(--stats: instructions, emulated seconds, STANDBY entries, exceptions, TLB
refills). The runs: the CPU test image, the product image booted from its
root disk and powered off by the power switch, and the kernel test image.

Exit status: 0 the same, 1 a difference, 77 no translator on this host.
"""
import argparse
import os
import subprocess
import sys
import tempfile
import concurrent.futures


def run(emu, engine, args, tmp):
    serial = os.path.join(tmp, engine + ".serial")
    cmd = [emu, "--engine", engine, "--stats", "--serial", "file:" + serial] + args
    p = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=280)
    with open(serial, "rb") as f:
        return p.returncode, p.stdout, p.stderr, f.read()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--emu", required=True)
    ap.add_argument("--cputest", required=True)
    ap.add_argument("--kernel", required=True)
    ap.add_argument("--root", required=True)
    ap.add_argument("--test-kernel", required=True)
    a = ap.parse_args()
    help_text = subprocess.run([a.emu, "--help"], stdout=subprocess.PIPE).stdout.decode()
    if "--engine" not in help_text:
        return 77
    machines = {
        "cputest": ["--klog", "none", a.cputest],
        "product": ["--max-seconds", "60", "--press-power-at", "15", "--snapshot",
                    "--disk", a.root, a.kernel, "root=/dev/hda1"],
        "test image": ["--mem", "24", "--max-seconds", "120", "--rtc-time", "1234567890",
                       a.test_kernel, "root=/dev/hda1", "single", "foo=bar"],
    }
    bad = 0
    with tempfile.TemporaryDirectory() as tmp, concurrent.futures.ThreadPoolExecutor(6) as pool:
        jobs = {}
        for name, args in machines.items():
            d = os.path.join(tmp, name.replace(" ", "_"))
            os.mkdir(d)
            for engine in ("interp", "jit"):
                jobs[name, engine] = pool.submit(run, a.emu, engine, args, d)
        for name in machines:
            i = jobs[name, "interp"].result()
            j = jobs[name, "jit"].result()
            if i[0] != 0:
                print(f"{name}: the interpreter's run ended with status {i[0]}")
                bad += 1
            for k, what in enumerate(("exit status", "kernel log", "stderr and figures", "serial line")):
                if i[k] != j[k]:
                    print(f"{name}: the engines differ in the {what}")
                    bad += 1
            figures = [l for l in i[2].decode(errors="replace").splitlines() if "instructions" in l]
            print(f"{name}: {'same' if i == j else 'DIFFERENT'} ({figures[0].strip() if figures else 'no figures'})")
    print(f"{len(machines) - min(bad, len(machines))} passed, {min(bad, len(machines))} failed")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
