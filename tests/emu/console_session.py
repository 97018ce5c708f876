#!/usr/bin/env python3
"""tamro-emu on a terminal, driven through an interactive shell on a
pseudo-terminal: the README's gdb recipe with the emulator as a background
job, the Ctrl-A keys and the monitor prompt, the keys on standard input with
--serial pty, and the terminal left as it was found.

Exit status: 0 good, 1 a failure, 77 pexpect or gdb-multiarch missing.
"""
import argparse
import os
import re
import shutil
import signal
import socket
import sys
import time

try:
    import pexpect
except ImportError:
    pexpect = None

PROMPT = "CONSOLE-TEST> "


def free_port():
    """A TCP port nothing listens on just now."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Shell:
    def __init__(self):
        env = dict(os.environ, PS1=PROMPT, TERM="dumb", HISTFILE="/dev/null")
        self.p = pexpect.spawn("bash", ["--norc", "--noprofile", "-i"], env=env,
                               encoding="utf-8", timeout=30, dimensions=(50, 200))
        self.log = []
        self.p.logfile_read = self
        self.p.expect_exact(PROMPT)

    # pexpect's log: keep what the terminal showed.
    def write(self, s):
        self.log.append(s)

    def flush(self):
        pass

    def run(self, cmd, timeout=30):
        """Runs a command; its output up to the next prompt."""
        self.p.sendline(cmd)
        self.p.expect_exact(PROMPT, timeout=timeout)
        return self.p.before

    def close(self):
        self.p.sendline("exit")
        self.p.close(force=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--emu", required=True)
    ap.add_argument("--image", required=True, help="the small gdb test image")
    ap.add_argument("--kernel", required=True)
    ap.add_argument("--gdb", default="gdb-multiarch")
    args = ap.parse_args()
    if pexpect is None:
        print("SKIP: pexpect is not installed")
        return 77
    gdb = shutil.which(args.gdb)
    if not gdb:
        print("SKIP: gdb-multiarch is not installed")
        return 77

    failed = 0
    total = 0

    def expect(ok, what, detail=""):
        nonlocal failed, total
        total += 1
        if ok:
            print(f"ok: {what}")
        else:
            failed += 1
            print(f"FAIL: {what}" + (f"\n{detail}" if detail else ""))

    sh = Shell()
    try:
        sane = sh.run("stty -g").strip()

        # The README's recipe: the emulator in the background, gdb in the
        # foreground of the same shell.
        port = free_port()
        sh.p.sendline(f"{args.emu} --gdb {port} --klog none {args.image} &")
        sh.p.expect_exact(PROMPT)
        i = sh.p.expect([f"gdb: listening on 127.0.0.1:{port}", "Stopped", pexpect.TIMEOUT],
                        timeout=10)
        expect(i == 0, "a background emulator listens (and is not stopped by the terminal)",
               sh.p.before)
        out = sh.run(f"{gdb} -batch -nx -ex 'set architecture mips' -ex 'target remote :{port}' "
                     f"-ex 'p $v0 > 0' -ex 'monitor stats' -ex kill {args.image}", timeout=60)
        expect(re.search(r"\$1 = 1", out) is not None, "gdb attaches to the running machine", out)
        expect("instructions " in out, "monitor stats through gdb", out)
        out = sh.run("wait $!; echo status=$?")
        expect("status=7" in out, "gdb's kill ends the background run with status 7", out)
        expect(sh.run("stty -g").strip() == sane, "the terminal is as it was after the job")

        # In the foreground: the start-up line, the keys and the monitor.
        sh.p.sendline(f"{args.emu} {args.kernel}; echo status=$?")
        i = sh.p.expect(["Ctrl-A x quits, Ctrl-A h lists the other keys", pexpect.TIMEOUT],
                        timeout=10)
        expect(i == 0, "one start-up line says how to quit and get help")
        i = sh.p.expect(["Kernel panic: I have no root and I want to scream", pexpect.TIMEOUT], timeout=20)
        expect(i == 0, "the kernel log shows on the terminal")
        sh.p.send("\x01h")
        i = sh.p.expect(["Ctrl-A b +send a break on the serial line", pexpect.TIMEOUT], timeout=10)
        expect(i == 0, "Ctrl-A h lists the keys")
        sh.p.send("\x01c")
        i = sh.p.expect_exact(["(tamro) ", pexpect.TIMEOUT], timeout=10)
        expect(i == 0, "Ctrl-A c opens the monitor prompt")
        sh.p.send("cp0\r")
        i = sh.p.expect([r"Status: IM [0-9a-f]{2}.*\r\n.*\(tamro\) ", pexpect.TIMEOUT], timeout=10)
        expect(i == 0, "monitor cp0 at the prompt")
        sh.p.send("log 1\r")
        i = sh.p.expect([r"Kernel panic: I have no root and I want to scream.*\r\n\(tamro\) ", pexpect.TIMEOUT], timeout=10)
        expect(i == 0, "monitor log at the prompt")
        sh.p.send("units icu\r")
        i = sh.p.expect([r"level 1 [0-9a-f]{4} mask [0-9a-f]{4}", pexpect.TIMEOUT], timeout=10)
        expect(i == 0, "monitor units at the prompt")
        sh.p.send("c\r")
        sh.p.send("\x01x")
        i = sh.p.expect(["tamro-emu: quit\r\n", pexpect.TIMEOUT], timeout=10)
        expect(i == 0, "Ctrl-A x quits")
        i = sh.p.expect(["status=7", "status=[0-9]+", pexpect.TIMEOUT], timeout=10)
        expect(i == 0, "quit has status 7, not the powered-off 0")
        sh.p.expect_exact(PROMPT)
        expect(sh.run("stty -g").strip() == sane, "the terminal is as it was after quitting")

        # Started in the background, brought to the foreground: it takes the
        # keys only then; stopped and continued, it takes them again.
        sh.p.sendline(f"{args.emu} --klog none {args.image} & echo pid=$!")
        sh.p.expect(r"pid=(\d+)")
        pid = int(sh.p.match.group(1))
        sh.p.expect_exact(PROMPT)
        expect(sh.run("stty -g").strip() == sane, "a background job leaves the terminal alone")
        sh.p.sendline("fg")
        i = sh.p.expect(["Ctrl-A x quits", pexpect.TIMEOUT], timeout=10)
        expect(i == 0, "brought to the foreground, it takes the keys")
        time.sleep(0.2)
        os.kill(pid, signal.SIGSTOP)
        sh.p.expect_exact(PROMPT)
        sh.p.sendline("fg")
        time.sleep(0.5)
        sh.p.send("\x01x")
        i = sh.p.expect(["tamro-emu: quit", pexpect.TIMEOUT], timeout=10)
        expect(i == 0, "stopped and continued, the keys still work")
        sh.p.expect_exact(PROMPT)
        expect(sh.run("stty -g").strip() == sane, "the terminal is as it was after the stop")

        # A signal ends a foreground run holding the terminal, and the
        # terminal comes back.
        sh.p.sendline(f"sh -c 'echo pid=$$; exec {args.emu} {args.kernel}'; echo status=$?")
        sh.p.expect(r"pid=(\d+)")
        pid = int(sh.p.match.group(1))
        sh.p.expect(["Ctrl-A x quits", pexpect.TIMEOUT], timeout=10)
        time.sleep(0.2)
        os.kill(pid, signal.SIGTERM)
        i = sh.p.expect(["status=143", "status=[0-9]+", pexpect.TIMEOUT], timeout=10)
        expect(i == 0, "SIGTERM ends the run by the signal")
        sh.p.expect_exact(PROMPT)
        expect(sh.run("stty -g").strip() == sane, "the terminal is as it was after SIGTERM")

        # Waiting for gdb in the foreground, the keys still work.
        sh.p.sendline(f"{args.emu} --gdb {free_port()} --gdb-wait --klog none {args.image}; "
                      "echo status=$?")
        sh.p.expect([f"waiting for gdb", pexpect.TIMEOUT], timeout=10)
        sh.p.send("\x01x")
        i = sh.p.expect(["status=7", "status=[0-9]+", pexpect.TIMEOUT], timeout=10)
        expect(i == 0, "Ctrl-A x while waiting for gdb quits")
        sh.p.expect_exact(PROMPT)

        # With the serial line on a pseudo-terminal the keys still work on
        # standard input; the quit at the monitor prompt too.
        sh.p.sendline(f"{args.emu} --serial pty --klog none {args.image}; echo status=$?")
        i = sh.p.expect([r"serial line on /dev/pts/\d+", pexpect.TIMEOUT], timeout=10)
        expect(i == 0, "--serial pty names its terminal")
        sh.p.send("\x01c")
        sh.p.expect_exact(["(tamro) ", pexpect.TIMEOUT], timeout=10)
        sh.p.send("quit\r")
        i = sh.p.expect(["status=7", "status=[0-9]+", pexpect.TIMEOUT], timeout=10)
        expect(i == 0, "keys on stdin with --serial pty; the monitor's quit gives status 7")
        sh.p.expect_exact(PROMPT)
        expect(sh.run("stty -g").strip() == sane, "the terminal is as it was after --serial pty")
    except (pexpect.EOF, pexpect.TIMEOUT) as e:
        failed += 1
        total += 1
        print(f"FAIL: the session broke off: {type(e).__name__}")
    finally:
        sh.close()
        if failed:
            print("--- terminal ---")
            print("".join(sh.log)[-4000:])
    print(f"{total - failed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
