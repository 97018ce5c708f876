#!/usr/bin/env python3
"""Runs the same machines under both engines of the core (--engine interp
and --engine jit) and compares everything they print, byte for byte: the
serial line, the kernel log, the exit status and the closing figures
(--stats: instructions, emulated seconds, STANDBY entries, exceptions, TLB
refills). The runs: the CPU test image, the product image booted from its
root disk and powered off by the power switch, and the kernel test image.
The boot and the test image also run translated with a small code buffer
(--jit-buffer), which fills and is reset many times on the way; those runs
must match the interpreter's too.

Exit status: 0 the same, 1 a difference, 77 no translator on this host.
"""
import argparse
import os
import subprocess
import sys
import tempfile
import concurrent.futures


# Variants of the translated run: (name, options, least code buffer resets).
SMALL = {"product": ("jit, 64 KB code buffer", ["--jit-buffer", "64"], 20),
         "test image": ("jit, 2 MB code buffer", ["--jit-buffer", "2048"], 20)}


def run(emu, engine, args, tmp, extra=()):
    serial = os.path.join(tmp, engine + str(len(extra)) + ".serial")
    cmd = [emu, "--engine", engine, "--stats", "--serial", "file:" + serial] + list(extra) + args
    p = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=280)
    with open(serial, "rb") as f:
        return p.returncode, p.stdout, p.stderr, f.read()


def resets(stderr):
    """The translator's figures (--jit-stats) taken out of stderr, and its resets."""
    keep, n = [], None
    for line in stderr.split(b"\n"):
        if line.startswith(b"tamro-emu: code buffer resets"):
            n = int(line.split()[-1])
        elif not line.startswith(b"tamro-emu: translated runs"):
            keep.append(line)
    return b"\n".join(keep), n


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
    with tempfile.TemporaryDirectory() as tmp, concurrent.futures.ThreadPoolExecutor(8) as pool:
        jobs = {}
        for name, args in machines.items():
            d = os.path.join(tmp, name.replace(" ", "_"))
            os.mkdir(d)
            for engine in ("interp", "jit"):
                jobs[name, engine] = pool.submit(run, a.emu, engine, args, d)
            if name in SMALL:
                jobs[name, "small"] = pool.submit(run, a.emu, "jit", args, d, SMALL[name][1] + ["--jit-stats"])
        failed = set()
        for name in machines:
            i = jobs[name, "interp"].result()
            if i[0] != 0:
                print(f"{name}: the interpreter's run ended with status {i[0]}")
                failed.add(name)
            figures = [l for l in i[2].decode(errors="replace").splitlines() if "instructions" in l]
            runs = [("jit", jobs[name, "jit"].result(), None)]
            if name in SMALL:
                j = jobs[name, "small"].result()
                err, n = resets(j[2])
                runs.append((SMALL[name][0], (j[0], j[1], err, j[3]), n))
            for label, j, n in runs:
                for k, what in enumerate(("exit status", "kernel log", "stderr and figures", "serial line")):
                    if i[k] != j[k]:
                        print(f"{name}: the interpreter and {label} differ in the {what}")
                        failed.add(name)
                note = ""
                if n is not None:
                    note = f", {n} code buffer resets"
                    if n < SMALL[name][2]:
                        print(f"{name}: {label}: only {n} code buffer resets (at least {SMALL[name][2]} expected)")
                        failed.add(name)
                print(f"{name}, {label}: {'same' if i == j else 'DIFFERENT'} "
                      f"({figures[0].strip() if figures else 'no figures'}{note})")
        bad = len(failed)
    print(f"{len(machines) - bad} passed, {bad} failed")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
