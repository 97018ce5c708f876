#!/usr/bin/env python3
"""gdb-multiarch sessions against tamro-emu --gdb: on the small test image a
breakpoint, registers, single step, memory read and write, kill, and an
attach to a machine already running; on the kernel a backtrace with source
lines and arguments, a watchpoint on jiffies and the monitor commands.

Exit status: 0 good, 1 a failure, 77 gdb-multiarch is not installed.
"""
import argparse
import concurrent.futures
import os
import re
import tempfile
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


def start_emulator(emu, image, wait=True, options=(), words=()):
    """Starts the emulator listening for gdb on a free port: (process, port);
    options go before the image, boot words after it."""
    base = 20000 + os.getpid() % 20000
    for i in range(40):
        port = base + i * 7 % 20000
        p = subprocess.Popen([emu, "--gdb", str(port)] + (["--gdb-wait"] if wait else []) +
                             ["--serial", "none", "--klog", "none", "--quiet"] + list(options) + [image] +
                             list(words),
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


def run_gdb(gdb, image, port, cmds):
    """gdb -batch with the commands; its output (also when it timed out)."""
    argv = [gdb, "-batch", "-nx"]
    for c in ["set architecture mips", "set endian little", f"target remote :{port}"] + cmds:
        argv += ["-ex", c]
    argv.append(image)
    try:
        g = subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, text=True, timeout=60)
        return g.stdout
    except subprocess.TimeoutExpired as e:
        out = e.stdout.decode() if isinstance(e.stdout, bytes) else (e.stdout or "")
        return out + "\n(gdb timed out)"


def runs_on(emu, ticks=2):
    """Waits (at most 10 s) until the emulator has spent ticks more clock
    ticks of processor time, as it does only while its machine runs (one
    that stands for gdb waits on its socket): whether it did."""
    def spent():
        try:
            with open(f"/proc/{emu.pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            return int(fields[11]) + int(fields[12])  # utime, stime
        except (OSError, IndexError, ValueError):
            return None
    start = spent()
    deadline = time.monotonic() + 10
    while start is not None and emu.poll() is None and time.monotonic() < deadline:
        now = spent()
        if now is not None and now >= start + ticks:
            return True
        time.sleep(0.005)
    return False


def end_emulator(emu):
    """The emulator's exit status after gdb left, or None if it had to be killed."""
    try:
        return emu.wait(timeout=10)
    except subprocess.TimeoutExpired:
        emu.kill()
        emu.wait()
        return None


def check(out, checks, say=print):
    failed = 0
    for pattern, what in checks:
        if not re.search(pattern, out):
            say(f"FAIL: {what}: /{pattern}/ not in the gdb output")
            failed += 1
    return failed


def small_image(args, gdb, syms, say):
    """Breakpoint, registers, step, memory, kill: (checks, failed)."""
    bp, table = syms["bp_here"], syms["table"]
    emu, port = start_emulator(args.emu, args.image)
    out = run_gdb(gdb, args.image, port, [
        f"break *{bp:#x}", "c", "info registers", "p $pc", "stepi", "p $pc",
        f"x/4xw {table:#x}",
        "set var $t4 = 0x1234", "p/x $t4",
        f"set {{int}}{table:#x} = 5", f"x/1xw {table:#x}",
        "x/1xw 0x00400000",  # kuseg, nothing mapped
        "kill",
    ])
    emu_rc = end_emulator(emu)
    say(out)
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
    failed = check(out, checks, say)
    if emu_rc != 7:
        say(f"FAIL: tamro-emu ended with {emu_rc} after kill, not 7 (quit)")
        failed += 1
    return len(checks) + 1, failed


def attach(args, gdb, syms, say):
    """Without --gdb-wait the machine runs at once; gdb attaches later and
    finds it in its counting loop."""
    emu, port = start_emulator(args.emu, args.image, wait=False)
    runs_on(emu)
    out = run_gdb(gdb, args.image, port, ["p $v0 > 1000", "p $pc", "detach"])
    still_running = runs_on(emu)
    emu.kill()
    emu.wait()
    say(out)
    spin = syms["spin"]
    checks = [
        (r"\$1 = 1", "the loop had run before gdb attached"),
        (rf"\$2 = \(void \(\*\)\(\)\) (?:{spin:#010x}|{spin + 4:#010x}|{spin + 8:#010x})",
         "stopped in the loop"),
    ]
    failed = check(out, checks, say)
    if not still_running:
        say("FAIL: the machine did not go on after detach")
        failed += 1
    return len(checks) + 1, failed


def kernel(args, gdb, syms, say):
    """Source lines, arguments, a watchpoint and the monitor on the kernel."""
    card = tempfile.NamedTemporaryFile(suffix=".img")
    card.write(bytes(64 * 512))
    card.flush()
    emu, port = start_emulator(args.emu, args.kernel)
    out = run_gdb(gdb, args.kernel, port, [
        # PC cards in and out while the machine stands.
        f"monitor card insert 1 ata={card.name},ro", "monitor info cards", "monitor card insert 1 ata=x",
        "monitor card eject 1", "monitor card eject 1", "monitor card insert 2 ata=x", "monitor units pcic",
        # The entry of panic is also where the emulator stops for its
        # panic notice: gdb's breakpoint there still stops, and steps on.
        "break *panic", "c", "stepi", "p $pc", "delete",
        "break panic", "c", "bt", "delete", "watch jiffies", "c",
        "monitor log 3", "monitor cp0", "monitor tlb", "monitor units rtc", "monitor regs",
        "monitor bogus", "kill",
    ])
    end_emulator(emu)
    say(out)
    checks = [
        (r"Breakpoint 1, (0x[0-9a-f]+ in )?panic \(", "a breakpoint at the entry of panic"),
        (r"\$1 = \(void \(\*\)\((void)?\)\) 0x[0-9a-f]+ <panic\(char const\*, \.\.\.\)\+4>",
         "stepi from the entry of panic"),
        (r'#0  panic \(fmt=0x[0-9a-f]+ "I have no root and I want to scream"\) at \S+printk\.cpp:\d+',
         "bt: panic with its argument, file and line"),
        (r"#1  0x[0-9a-f]+ in mount_root \(.*\) at \S+super\.cpp:\d+", "bt: the caller"),
        (r"Hardware watchpoint 3: jiffies\s+Old value = (\d+)\s+New value = \d+",
         "watch jiffies stops when it changes"),
        (r"\nKernel panic: I have no root and I want to scream", "monitor log: the log tail"),
        (r"Status +[0-9a-f]{8}\b.*\n(.*\n)*Status: IM [0-9a-f]{2}", "monitor cp0"),
        (r"PageMask +VPN2.*\n(.*\n)*Wired \d+, Random \d+", "monitor tlb"),
        (r"RTC unit:\n  0b0000c0:( [0-9a-f]{4}){8}\n(.*\n)*  counter [0-9a-f]{12}",
         "monitor units rtc"),
        (r"sp +8[0-9a-f]{7} .*\n(.*\n)*hi +[0-9a-f]{8} +lo", "monitor regs"),
        (r"unknown command 'bogus'", "an unknown monitor command"),
        (r"slot 1: ata=\S+,ro, 64 sectors inserted", "monitor card insert"),
        (r"slot 0: empty\nslot 1: ata=\S+,ro, 64 sectors; (un)?powered", "monitor info cards"),
        (r"slot 1 holds a card: eject it first", "monitor card insert into a full slot"),
        (r"slot 1: card ejected\n(.*\n)*slot 1 is empty", "monitor card eject, twice"),
        (r"card needs a slot 0 or 1", "monitor card insert into slot 2"),
        (r"PC Card controller \(i82365SL B step at 0x3e0\), socket 1, index 0x40:\n  00: 83", "monitor units pcic"),
    ]
    failed = check(out, checks, say)
    m = re.search(r"Old value = (\d+)\s+New value = (\d+)", out)
    if m and int(m.group(2)) != int(m.group(1)) + 1:
        say(f"FAIL: jiffies went from {m.group(1)} to {m.group(2)}")
        failed += 1
    return len(checks), failed


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--emu", required=True)
    ap.add_argument("--image", required=True)
    ap.add_argument("--nm", required=True)
    ap.add_argument("--kernel", help="the kernel image, for source lines and jiffies")
    ap.add_argument("--gdb", default="gdb-multiarch")
    args = ap.parse_args()

    gdb = shutil.which(args.gdb)
    if not gdb:
        print("SKIP: gdb-multiarch is not installed")
        return 77
    syms = symbols(args.nm, args.image)
    # The sessions, each on a machine of its own, run side by side; what
    # each says is told in their order once all are done.
    sessions = [small_image, attach] + ([kernel] if args.kernel else [])
    said = [[] for _ in sessions]
    with concurrent.futures.ThreadPoolExecutor(len(sessions)) as pool:
        runs = [pool.submit(part, args, gdb, syms, lines.append) for part, lines in zip(sessions, said)]
        results = [r.result() for r in runs]
    total = failed = 0
    for lines, (n, bad) in zip(said, results):
        print("\n".join(lines))
        total += n
        failed += bad
    print(f"{total - failed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
