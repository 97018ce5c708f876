#!/usr/bin/env python3
"""Hands the core file of the test image's core dump to gdb-multiarch.

  check_core_gdb.py GDB PROGRAM LOG OUTDIR

t_exec prints the core of core_maker (killed by SIGSEGV) as lines
"t_exec: core: HEX" in the kernel log. The bytes are written to
OUTDIR/core and read by gdb in batch mode with PROGRAM: it must report
SIGSEGV, stop at the faulting store (the symbol core_fault_pc), and show
the values the program put into s0-s7 and s8.
"""
import os
import re
import subprocess
import sys


def main():
    gdb, program, log, outdir = sys.argv[1:5]
    data = bytearray()
    size = None
    with open(log, encoding="latin-1") as f:
        for line in f:
            m = re.match(r"^t_exec: core: ([0-9a-f]+)$", line.rstrip("\r\n"))
            if m:
                data += bytes.fromhex(m.group(1))
            m = re.match(r"^t_exec: core end: (\d+) bytes$", line.rstrip("\r\n"))
            if m:
                size = int(m.group(1))
    if size is None or len(data) != size:
        print(f"core lines incomplete: {len(data)} bytes, end line says {size}")
        return 1
    os.makedirs(outdir, exist_ok=True)
    core = os.path.join(outdir, "core")
    with open(core, "wb") as f:
        f.write(data)
    out = subprocess.run([gdb, "--batch", "-nx", "-ex", "info registers", "-ex", "x/i $pc",
                          "-ex", "info symbol core_fault_pc", "-ex", "p/x (unsigned)&core_fault_pc",
                          program, core], capture_output=True, text=True, timeout=120).stdout
    print(out)
    failures = []
    if "Program terminated with signal SIGSEGV" not in out:
        failures.append("no SIGSEGV")
    want_pc = re.search(r"^\$1 = (0x[0-9a-f]+)$", out, re.M)
    regs = {}
    names = None
    for line in out.splitlines():
        fields = line.split()
        if fields and all(re.fullmatch(r"[a-z][a-z0-9]*", x) for x in fields):
            names = fields
        elif names and fields:
            values = fields[1:] if re.fullmatch(r"R\d+", fields[0]) else fields
            for n, v in zip(names, values):
                regs[n] = v
            names = None
    for i in range(8):
        if regs.get(f"s{i}") != f"5151000{i}":
            failures.append(f"s{i} = {regs.get(f's{i}')}")
    if regs.get("s8") != "5151001e":
        failures.append(f"s8 = {regs.get('s8')}")
    if not want_pc or int(regs.get("pc", "0"), 16) != int(want_pc.group(1), 16):
        failures.append(f"pc = {regs.get('pc')}, core_fault_pc = {want_pc and want_pc.group(1)}")
    if not re.search(r"=> 0x[0-9a-f]+ <main\+\d+>:\s+sw\s+s0,16\(zero\)", out):
        failures.append("the instruction at pc is not the faulting store")
    if regs.get("bad") != "00000010":
        failures.append(f"bad = {regs.get('bad')}")
    for f in failures:
        print("FAIL:", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
