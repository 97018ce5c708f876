#!/usr/bin/env python3
"""The emulator's monitor at the Ctrl-A c prompt on a terminal, with the
kernel and its root disk: each command of a table against what it must
answer, then Ctrl-A p, the power switch, after which the kernel powers the
machine off.

The runs are on the emulated clock (not --realtime): boots and waits take
no host time, and every step waits for what it must see.

Exit status: 0 good, 1 a failure, 77 pexpect missing.
"""
import os
import re
import select
import shutil
import socket
import subprocess
import sys
import tempfile
import time

try:
    import pexpect
except ImportError:
    pexpect = None

from emu_checks import Checks, beside, copy_image, free_port, session_args
from screen_text import screen_lines

MON = "(tamro) "

# (command, what its answer must hold (a regular expression), what it shows)
CASES = [
    ("help", r"system_powerdown +press the power switch", "help lists the commands from the table"),
    ("info registers", r"zero +00000000[\s\S]*?Status: IM [0-9a-f]{2}", "info registers: general and CP0"),
    ("info disks", r"hda \(IDE unit 0\): \S+root\.img, 32256 sectors \(15\.8 MB\), C/H/S 32/16/63, read-only\r\n"
                   r"hdb \(IDE unit 1\): \S+hdb\.img, 2048 sectors \(1\.0 MB\), C/H/S 2/16/63, read-only",
     "info disks: both units, their files and sizes"),
    ("x/3i panic", r"[0-9a-f]{8} <panic>: [0-9a-f]{8}  \S+.*\r\n[0-9a-f]{8} <panic\+0x4>: [0-9a-f]{8}  \S+",
     "x/3i disassembles at a symbol"),
    ("x/4xw $sp", r"[0-9a-f]{8}( <\S+>)?: [0-9a-f]{8} [0-9a-f]{8} [0-9a-f]{8} [0-9a-f]{8}\r\n", "x/4xw at a register"),
    ("xp/8xb 0x300", r"00000300:( [0-9a-f]{2}){8}\r\n", "xp/8xb: physical bytes"),
    ("xp/2x 0x7ffffff0", r"7ffffff0: \(not RAM\)", "xp beyond RAM says so"),
    ("x/2x nosuchsymbol", r"not an address: 'nosuchsymbol'", "x names an address it cannot read"),
    ("x/2q 0", r"unknown format letter 'q'", "x refuses an unknown format"),
    ("step 3", r"0x[0-9a-f]{8}( <\S+>)?: [0-9a-f]{8}  \S+", "step executes and shows the next instruction"),
    ("sendkey 9", r"key 9 \(line 1, sense 1\) down for 100 ms", "sendkey presses a key of the matrix"),
    ("sendkey 11,3 50", r"key 91 \(line 11, sense 3\) down for 50 ms", "sendkey LINE,SENSE MS"),
    ("sendkey 96", r"sendkey needs a key 0\.\.95", "sendkey refuses a key off the matrix"),
    ("info nothing", r"info needs a subject: info registers, info disks", "info names its subjects"),
    ("stop", r"stopped \(cont runs it again\)", "stop"),
    ("stats", r"instructions \d+, emulated seconds [0-9.]+.*; stopped", "stats shows the machine stopped"),
    ("screendump", r"screendump needs a file: screendump FILE", "screendump without a file"),
    ("screendump /nonexistent/s.png", r"screenshot: cannot write /nonexistent/s\.png", "screendump names a file it cannot write"),
    ("frobnicate", r"unknown command 'frobnicate' \(help lists them\)", "an unknown command"),
]


class Line:
    """A TCP client of the emulator: read until a pattern shows."""

    def __init__(self, port):
        deadline = time.monotonic() + 20
        while True:
            try:
                self.s = socket.create_connection(("127.0.0.1", port), timeout=20)
                break
            except ConnectionRefusedError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.05)
        self.buf = b""

    def until(self, pattern, timeout=20):
        deadline = time.monotonic() + timeout
        while not re.search(pattern, self.buf):
            self.s.settimeout(max(0.01, deadline - time.monotonic()))
            try:
                data = self.s.recv(4096)
            except socket.timeout:
                return None
            if not data:
                return None
            self.buf += data
        m = re.search(pattern, self.buf)
        out, self.buf = self.buf[:m.end()], self.buf[m.end():]
        return out.decode("utf-8", "replace")

    def send(self, text):
        self.s.sendall(text.encode())


def channels(args, tmp, expect):
    """The serial line and the monitor each on TCP, the monitor on a pipe."""
    disk = copy_image(args.root, tmp, "tcp.img")
    sport, mport = free_port(), free_port()
    p = subprocess.Popen([args.emu, "--klog", "none", "--serial", f"tcp:{sport}",
                          "--monitor", f"tcp:{mport}", "--disk", disk, args.kernel, "root=/dev/hda1"],
                         stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        line = Line(sport)
        mon = Line(mport)
        expect(mon.until(rb"\(tamro\) ") is not None, "--monitor tcp: a client gets the prompt")
        line.send("\r")
        expect(line.until(rb"\$ ") is not None, "--serial tcp: the shell answers a client")
        mon.send("info disks\n")
        out = mon.until(rb"\(tamro\) ")
        expect(out is not None and "hda (IDE unit 0):" in out, "monitor on tcp: info disks", str(out))
        mon.send("stop\n")
        mon.until(rb"\(tamro\) ")

        def ask(cmd):
            mon.send(cmd + "\n")
            return mon.until(rb"\(tamro\) ") or ""

        def executed():
            m = re.search(r"instructions (\d+)", ask("stats"))
            return int(m.group(1)) if m else None
        # Not a silence of a host second: the typed line reaches the
        # stopped machine's serial unit (waiting there or behind it) while
        # not one instruction runs.
        typed = "echo stopped-ok\r"
        before = executed()
        line.send(typed)
        waiting = 0
        for _ in range(500):
            m = re.search(r"received (\d+) waiting\s+line backlog (\d+)", ask("units serial"))
            waiting = int(m.group(1)) + int(m.group(2)) if m else 0
            if waiting >= len(typed):
                break
            time.sleep(0.002)
        after = executed()
        expect(waiting >= len(typed) and before is not None and before == after
               and line.until(rb"\nstopped-ok", timeout=0) is None,
               "stopped, the machine does not answer: the line waits at its serial unit, no instruction runs",
               f"{waiting} of {len(typed)} bytes waiting, instructions {before} then {after}")
        mon.send("cont\n")
        expect(line.until(rb"\nstopped-ok") is not None, "after cont it does")
        mon.send("system_powerdown\n")
        _, err = p.communicate(timeout=30)
        expect(p.returncode == 0, f"system_powerdown powers the machine off (status {p.returncode})", err.decode())
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()


def attach_and_stdio(args, tmp, expect):
    """gdb attaching, the monitor and the log on terminals and pipes."""
    # gdb attaching while the shell's prompt waits: its line starts on a
    # line of its own.
    if pexpect is not None:
        port = free_port()
        disk2 = copy_image(args.root, tmp, "gdb.img")
        g = pexpect.spawn(args.emu, ["--klog", "none", "--gdb", str(port), "--disk", disk2,
                                     args.kernel, "root=/dev/hda1"], encoding="utf-8", timeout=20)
        try:
            g.expect_exact("$ ")
            with socket.create_connection(("127.0.0.1", port), timeout=10):
                i = g.expect(["gdb: attached", pexpect.TIMEOUT], timeout=10)
                expect(i == 0 and g.before == "\r\n" and g.expect_exact(["\r\n", pexpect.TIMEOUT]) == 0,
                       "gdb: attached comes on a fresh line after the prompt", repr(g.before))
            g.expect(pexpect.EOF)
        finally:
            g.close(force=True)
    # The monitor on a terminal's standard input, the line on a pty: typed
    # lines with their erase key, the answer, and quit.
    if pexpect is not None:
        t = pexpect.spawn(args.emu, ["--klog", "none", "--serial", "pty", "--monitor", "stdio", args.kernel],
                          encoding="utf-8", timeout=10)
        t.delaybeforesend = None
        try:
            t.expect_exact("(tamro) ")
            t.send("stax\x7fts\r")
            i = t.expect([r"\r\ninstructions \d+, emulated seconds [^\r]*\r\n\(tamro\) ", pexpect.TIMEOUT])
            expect(i == 0, "--monitor stdio on a terminal: the erase key, the echo and the answer", repr(t.before))
            t.send("quit\r")
            t.expect(pexpect.EOF)
            t.close()
            expect(t.exitstatus == 7, f"and quit there ends the run (status {t.exitstatus})")
        finally:
            t.close(force=True)
    # The log view on a pseudo-terminal of its own: its lines end in \r\n
    # there, and none of them reaches standard output.
    k = subprocess.Popen([args.emu, "--klog", "pty", "--serial", "none", "--max-seconds", "30", args.kernel],
                         stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        name = re.match(rb"tamro-emu: kernel log on (/dev/pts/\d+)\n", k.stderr.readline())
        expect(name is not None, "--klog pty names its terminal")
        if name:
            fd = os.open(name.group(1), os.O_RDONLY | os.O_NOCTTY)
            seen = b""
            deadline = time.monotonic() + 20
            while b"I want to scream\r\n" not in seen and time.monotonic() < deadline:
                r, _, _ = select.select([fd], [], [], 1)
                if r:
                    seen += os.read(fd, 4096)
            os.close(fd)
            expect(b"Kernel panic: I have no root and I want to scream\r\n" in seen and b"\n\r" not in seen
                   and seen.count(b"\n") == seen.count(b"\r\n"), "the log on its terminal, lines ending in \\r\\n",
                   repr(seen[-300:]))
    finally:
        k.kill()
        out, _ = k.communicate()
    expect(b"Kernel panic" not in out, "and nothing of it on standard output", repr(out[:200]))
    # The monitor on standard input, a pipe: the commands, then quit.
    r = subprocess.run([args.emu, "--klog", "none", "--serial", "none", "--monitor", "stdio", args.kernel],
                       input=b"info disks\nx/1i panic\nquit\n", capture_output=True, timeout=30)
    out = r.stdout.decode()
    expect(r.returncode == 7 and "no disks on the IDE port" in out and "<panic>:" in out,
           "--monitor stdio from a pipe: answers, and quit ends the run", out + r.stderr.decode())
    r = subprocess.run([args.emu, "--monitor", "stdio", args.kernel], stdin=subprocess.DEVNULL,
                       capture_output=True, timeout=30)
    expect(r.returncode == 1 and b"--monitor stdio needs the serial line elsewhere" in r.stderr,
           "--monitor stdio with the serial line on stdio is refused", r.stderr.decode())


def main():
    args = session_args(__doc__)
    if pexpect is None:
        print("SKIP: pexpect is not installed")
        return 77
    expect = Checks()

    tmp = tempfile.mkdtemp(prefix="tamro-mon-")
    log = []
    # the sessions on other channels run meanwhile, on machines of their own
    others = [beside(part, args, tmp) for part in (channels, attach_and_stdio)]
    try:
        root = copy_image(args.root, tmp, "root.img")
        hdb = os.path.join(tmp, "hdb.img")
        with open(hdb, "wb") as f:
            f.truncate(1 << 20)
        p = pexpect.spawn(args.emu, ["--klog", "none", "--disk", root, "--disk-read-only",
                                     "--disk", hdb, args.kernel, "root=/dev/hda1"],
                          encoding="utf-8", timeout=20, dimensions=(50, 200))
        p.delaybeforesend = None  # pexpect's 50 ms before each send were most of the session
        p.logfile_read = type("L", (), {"write": lambda self, s: log.append(s), "flush": lambda self: None})()
        p.expect(r"\$ ")
        p.send("\x01c")
        p.expect_exact(MON)
        for cmd, want, what in CASES:
            p.send(cmd + "\r")
            i = p.expect([want, pexpect.TIMEOUT], timeout=10)
            expect(i == 0, what, "".join(log)[-1500:])
            p.expect_exact(MON)
        # The stopped machine's screen, twice: the same bytes, and the boot's
        # last log line on it as the kernel's font draws it.
        shots = [os.path.join(tmp, f"dump{k}.png") for k in (1, 2)]
        for shot in shots:
            p.send(f"screendump {shot}\r")
            i = p.expect([r"screen written to \S+dump\d\.png\r\n", pexpect.TIMEOUT], timeout=10)
            expect(i == 0, f"screendump writes {os.path.basename(shot)}", "".join(log)[-500:])
            p.expect_exact(MON)
        same = all(os.path.exists(s) for s in shots) and open(shots[0], "rb").read() == open(shots[1], "rb").read()
        lines = screen_lines(shots[0]) if same else []
        expect(any(l.startswith("Freeing unused kernel memory: ") for l in lines),
               "screendump: the same screen gives the same bytes, with the kernel log on it", "\n".join(lines))
        p.send("cont\r")
        p.send("echo again\r")
        i = p.expect(["again\r\n", pexpect.TIMEOUT], timeout=10)
        expect(i == 0, "cont runs the machine again: the shell answers")
        p.send("\x01c")
        p.expect_exact(MON)
        p.send("system_reset\r")
        i = p.expect(["tamro-emu: rebooting in place\r\n", pexpect.TIMEOUT], timeout=10)
        expect(i == 0, "system_reset reboots in place")
        i = p.expect([r"\$ ", pexpect.TIMEOUT], timeout=20)
        expect(i == 0, "the kernel boots again to the shell", "".join(log)[-1500:])
        p.send("echo rebooted\r")
        i = p.expect(["rebooted\r\n", pexpect.TIMEOUT], timeout=10)
        expect(i == 0, "and the shell answers on the same terminal")
        p.send("\x01p")
        i = p.expect(["tamro-emu: powered off", pexpect.TIMEOUT, pexpect.EOF], timeout=20)
        expect(i == 0, "Ctrl-A p presses the power switch: the kernel powers off", "".join(log)[-1500:])
        p.expect(pexpect.EOF)
        p.close()
        expect("\r\r\n" not in "".join(log), "the guest's \\r\\n reaches the terminal as it is, never \\r\\r\\n")
        expect(p.exitstatus == 0, f"and the emulator's status is 0 (it is {p.exitstatus})")
    except (pexpect.EOF, pexpect.TIMEOUT) as e:
        expect(False, f"the session broke off: {type(e).__name__}", "".join(log)[-3000:])
    for t, later in others:
        t.join()
        later.tell(expect)
    shutil.rmtree(tmp, ignore_errors=True)
    return expect.status()


if __name__ == "__main__":
    sys.exit(main())
