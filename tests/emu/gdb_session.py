#!/usr/bin/env python3
"""A gdb-multiarch session against tamro-emu --gdb: breakpoint, registers,
single step, memory read and write, kill.

Exit status: 0 good, 1 a failure, 77 gdb-multiarch is not installed.
"""
import argparse
import os
import re
import selectors
import shutil
import subprocess
import sys
import time


def symbols(nm, image):
    out = subprocess.run([nm, image], capture_output=True, text=True, check=True).stdout
    syms = {}
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 3:
            syms[parts[2]] = int(parts[0], 16) & 0xFFFFFFFF
    return syms


def start_emulator(emu, image):
    """Starts the emulator waiting for gdb on a free port: (process, port)."""
    base = 20000 + os.getpid() % 20000
    for i in range(40):
        port = base + i * 7 % 20000
        p = subprocess.Popen([emu, "--gdb", str(port), "--serial", "none", "--klog", "none",
                              "--quiet", image],
                             stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                             stderr=subprocess.PIPE)
        sel = selectors.DefaultSelector()
        sel.register(p.stderr, selectors.EVENT_READ)
        deadline = time.monotonic() + 10
        buf = b""
        while time.monotonic() < deadline:
            if not sel.select(0.2):
                if p.poll() is not None:
                    break
                continue
            chunk = os.read(p.stderr.fileno(), 4096)
            if not chunk:
                break
            buf += chunk
            if b"gdb: listening on 127.0.0.1:%d" % port in buf:
                return p, port
        p.kill()
        p.wait()
        if b"cannot listen" not in buf:
            sys.stdout.write(buf.decode("utf-8", "replace"))
            raise SystemExit("FAIL: tamro-emu --gdb did not start listening")
    raise SystemExit("FAIL: no free port found")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--emu", required=True)
    ap.add_argument("--image", required=True)
    ap.add_argument("--nm", required=True)
    ap.add_argument("--gdb", default="gdb-multiarch")
    args = ap.parse_args()

    gdb = shutil.which(args.gdb)
    if not gdb:
        print("SKIP: gdb-multiarch is not installed")
        return 77
    syms = symbols(args.nm, args.image)
    bp, table = syms["bp_here"], syms["table"]

    emu, port = start_emulator(args.emu, args.image)
    cmds = [
        "set architecture mips", "set endian little", f"target remote :{port}",
        f"break *{bp:#x}", "c", "info registers", "p $pc", "stepi", "p $pc",
        f"x/4xw {table:#x}",
        "set var $t4 = 0x1234", "p/x $t4",
        f"set {{int}}{table:#x} = 5", f"x/1xw {table:#x}",
        "x/1xw 0x00400000",  # kuseg, nothing mapped
        "kill",
    ]
    argv = [gdb, "-batch", "-nx"]
    for c in cmds:
        argv += ["-ex", c]
    try:
        g = subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, text=True, timeout=60)
        out = g.stdout
    except subprocess.TimeoutExpired as e:
        out = (e.stdout or b"").decode() if isinstance(e.stdout, bytes) else (e.stdout or "")
        out += "\n(gdb timed out)"
    try:
        emu_rc = emu.wait(timeout=10)
    except subprocess.TimeoutExpired:
        emu.kill()
        emu.wait()
        emu_rc = None
    print(out)

    checks = [
        (rf"Breakpoint 1, {bp:#010x} in", "stopped at the breakpoint"),
        (r"R8\s+11111111 22222222 ", "t0/t1 in info registers"),
        (r"R16\s+12345678 ", "s0 in info registers"),
        (rf"\n\s+[0-9a-f]{{8}} [0-9a-f]{{8}} [0-9a-f]{{8}} [0-9a-f]{{8}} [0-9a-f]{{8}} {bp:08x} ",
         "pc in info registers"),
        (rf"\$1 = \(void \(\*\)\(\)\) {bp:#010x}", "p $pc at the breakpoint"),
        (rf"\$2 = \(void \(\*\)\(\)\) {bp + 4:#010x}", "p $pc after stepi"),
        (rf"{table:#010x}:\s+0xdeadbeef\s+0x01234567\s+0x89abcdef\s+0x0badf00d", "x/4xw"),
        (r"\$3 = 0x1234", "register write"),
        (rf"{table:#010x}:\s+0x00000005", "memory write"),
        (r"Cannot access memory at address 0x400000", "unmapped address"),
        (r"\[Inferior 1 \(Remote target\) killed\]", "kill"),
    ]
    failed = 0
    for pattern, what in checks:
        if not re.search(pattern, out):
            print(f"FAIL: {what}: /{pattern}/ not in the gdb output")
            failed += 1
    if emu_rc is None:
        print("FAIL: tamro-emu did not exit after kill")
        failed += 1
    print(f"{len(checks) - failed + (emu_rc is not None)} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
