#!/usr/bin/env python3
"""tamro-emu on a terminal, driven through an interactive shell on a
pseudo-terminal: the README's gdb recipe with the emulator as a background
job, the Ctrl-A keys and the monitor prompt, the keys on standard input with
--serial pty, and the terminal left as it was found.

Every step waits for an event it names (a text on the terminal, the
terminal's modes, a job's status), never for a time: a wait that runs out
says what it waited for, how long, and what the terminal showed. The
bounds are far above what a loaded machine needs, so only a fault reaches
them.

Exit status: 0 good, 1 a failure, 77 pexpect or gdb-multiarch missing.
"""
import argparse
import os
import re
import shutil
import signal
import socket
import sys
import termios
import time

try:
    import pexpect
except ImportError:
    pexpect = None

PROMPT = "CONSOLE-TEST> "
# How long any one event may take before the run counts it missing.
BOUND = 60


def free_port():
    """A TCP port nothing listens on just now."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Missed(Exception):
    """A wait ran out: what it waited for."""


class Shell:
    def __init__(self):
        env = dict(os.environ, PS1=PROMPT, TERM="dumb", HISTFILE="/dev/null")
        self.p = pexpect.spawn("bash", ["--norc", "--noprofile", "-i"], env=env,
                               encoding="utf-8", timeout=BOUND, dimensions=(50, 200))
        self.p.delaybeforesend = None
        self.log = []
        self.p.logfile_read = self
        self.wait(PROMPT, "the shell's first prompt", exact=True)

    # pexpect's log: keep what the terminal showed.
    def write(self, s):
        self.log.append(s)

    def flush(self):
        pass

    def wait(self, pattern, what, exact=False, timeout=BOUND):
        """Waits for pattern (a regular expression, or a text when exact)
        on the terminal; a miss raises Missed naming what and pattern."""
        t = time.monotonic()
        try:
            if exact:
                self.p.expect_exact(pattern, timeout=timeout)
            else:
                self.p.expect(pattern, timeout=timeout)
        except (pexpect.TIMEOUT, pexpect.EOF) as e:
            raise Missed(f"{what}: no {pattern!r} after {time.monotonic() - t:.1f} s"
                         f" ({type(e).__name__}); the terminal showed {self.p.before[-300:]!r}") from None
        return self.p.before

    def wait_terminal(self, held, what, timeout=BOUND):
        """Waits until the emulator holds the terminal in its own modes
        (signal keys off, which the shell's line editor keeps on), or until
        it no longer does."""
        t = time.monotonic()
        while time.monotonic() - t < timeout:
            lflag = termios.tcgetattr(self.p.child_fd)[3]
            if (not lflag & termios.ISIG) == held:
                return
            time.sleep(0.005)
        raise Missed(f"{what}: the terminal's signal keys still {'on' if held else 'off'} after {timeout} s")

    def run(self, cmd, what="a shell command"):
        """Runs a command; its output up to the next prompt."""
        self.p.sendline(cmd)
        return self.wait(PROMPT, f"the prompt after {what} ({cmd})", exact=True)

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

    def passed(what):
        """A step whose wait (which raises when it misses) came true."""
        expect(True, what)

    sh = Shell()
    try:
        sane = sh.run("stty -g").strip()

        # The README's recipe: the emulator in the background, gdb in the
        # foreground of the same shell.
        port = free_port()
        sh.run(f"{args.emu} --gdb {port} --klog none {args.image} &", "starting a background emulator")
        i = sh.p.expect([f"gdb: listening on 127.0.0.1:{port}", "Stopped", pexpect.TIMEOUT], timeout=BOUND)
        expect(i == 0, "a background emulator listens (and is not stopped by the terminal)",
               f"  waited for 'gdb: listening on 127.0.0.1:{port}'; saw {sh.p.before!r}")
        out = sh.run(f"{gdb} -batch -nx -ex 'set architecture mips' -ex 'target remote :{port}' "
                     f"-ex 'p $v0 > 0' -ex 'monitor stats' -ex kill {args.image}", "gdb's batch run")
        expect(re.search(r"\$1 = 1", out) is not None, "gdb attaches to the running machine", out)
        expect("instructions " in out, "monitor stats through gdb", out)
        out = sh.run("wait $!; echo status=$?", "waiting for the background job")
        expect("status=7" in out, "gdb's kill ends the background run with status 7", out)
        expect(sh.run("stty -g").strip() == sane, "the terminal is as it was after the job")

        # In the foreground: the start-up line, the keys and the monitor.
        sh.p.sendline(f"{args.emu} {args.kernel}; echo status=$?")
        sh.wait("Ctrl-A x quits, Ctrl-A h lists the other keys", "the start-up line in the foreground")
        passed("one start-up line says how to quit and get help")
        sh.wait("Kernel panic: I have no root and I want to scream", "the kernel's panic on the terminal")
        passed("the kernel log shows on the terminal")
        sh.p.send("\x01h")
        sh.wait("Ctrl-A b +send a break on the serial line", "the key list after Ctrl-A h")
        passed("Ctrl-A h lists the keys")
        sh.p.send("\x01c")
        sh.wait("(tamro) ", "the monitor prompt after Ctrl-A c", exact=True)
        passed("Ctrl-A c opens the monitor prompt")
        sh.p.send("cp0\r")
        sh.wait(r"Status: IM [0-9a-f]{2}.*\r\n.*\(tamro\) ", "monitor cp0's Status line and the prompt")
        passed("monitor cp0 at the prompt")
        sh.p.send("log 1\r")
        sh.wait(r"Kernel panic: I have no root and I want to scream.*\r\n\(tamro\) ",
                "monitor log 1's last line and the prompt")
        passed("monitor log at the prompt")
        sh.p.send("units icu\r")
        sh.wait(r"level 1 [0-9a-f]{4} mask [0-9a-f]{4}", "monitor units icu's level-1 line")
        passed("monitor units at the prompt")
        sh.p.send("c\r")
        sh.p.send("\x01x")
        sh.wait("tamro-emu: quit\r\n", "the quit line after Ctrl-A x")
        passed("Ctrl-A x quits")
        i = sh.p.expect(["status=7", "status=[0-9]+", pexpect.TIMEOUT], timeout=BOUND)
        expect(i == 0, "quit has status 7, not the powered-off 0", f"  saw {sh.p.before!r}")
        sh.wait(PROMPT, "the prompt after the quit", exact=True)
        expect(sh.run("stty -g").strip() == sane, "the terminal is as it was after quitting")

        # Started in the background, brought to the foreground: it takes the
        # keys only then; stopped and continued, it takes them again.
        sh.p.sendline(f"{args.emu} --klog none {args.image} & echo pid=$!")
        sh.wait(r"pid=(\d+)", "the background job's pid")
        pid = int(sh.p.match.group(1))
        sh.wait(PROMPT, "the prompt after starting the job", exact=True)
        expect(sh.run("stty -g").strip() == sane, "a background job leaves the terminal alone")
        sh.p.sendline("fg")
        sh.wait("Ctrl-A x quits", "the start-up line once the job is in the foreground")
        sh.wait_terminal(True, "the emulator taking the terminal in the foreground")
        passed("brought to the foreground, it takes the keys")
        os.kill(pid, signal.SIGSTOP)
        sh.wait(PROMPT, "the prompt after SIGSTOP", exact=True)
        sh.wait_terminal(False, "the shell taking the terminal back from the stopped job")
        sh.p.sendline("fg")
        sh.wait_terminal(True, "the continued emulator taking the terminal again")
        sh.p.send("\x01x")
        sh.wait("tamro-emu: quit", "the quit line after Ctrl-A x in the continued job")
        passed("stopped and continued, the keys still work")
        sh.wait(PROMPT, "the prompt after the continued job quit", exact=True)
        expect(sh.run("stty -g").strip() == sane, "the terminal is as it was after the stop")

        # A signal ends a foreground run holding the terminal, and the
        # terminal comes back.
        sh.p.sendline(f"sh -c 'echo pid=$$; exec {args.emu} {args.kernel}'; echo status=$?")
        sh.wait(r"pid=(\d+)", "the foreground run's pid")
        pid = int(sh.p.match.group(1))
        sh.wait("Ctrl-A x quits", "the start-up line of the run to be ended by SIGTERM")
        sh.wait_terminal(True, "the emulator taking the terminal before SIGTERM")
        os.kill(pid, signal.SIGTERM)
        i = sh.p.expect(["status=143", "status=[0-9]+", pexpect.TIMEOUT], timeout=BOUND)
        expect(i == 0, "SIGTERM ends the run by the signal", f"  saw {sh.p.before!r}")
        sh.wait(PROMPT, "the prompt after SIGTERM", exact=True)
        expect(sh.run("stty -g").strip() == sane, "the terminal is as it was after SIGTERM")

        # Waiting for gdb in the foreground, the keys still work.
        sh.p.sendline(f"{args.emu} --gdb {free_port()} --gdb-wait --klog none {args.image}; "
                      "echo status=$?")
        sh.wait("waiting for gdb", "the emulator's line that it waits for gdb")
        sh.wait_terminal(True, "the emulator taking the terminal while it waits for gdb")
        sh.p.send("\x01x")
        i = sh.p.expect(["status=7", "status=[0-9]+", pexpect.TIMEOUT], timeout=BOUND)
        expect(i == 0, "Ctrl-A x while waiting for gdb quits", f"  saw {sh.p.before!r}")
        sh.wait(PROMPT, "the prompt after quitting the wait for gdb", exact=True)

        # With the serial line on a pseudo-terminal the keys still work on
        # standard input; the quit at the monitor prompt too.
        sh.p.sendline(f"{args.emu} --serial pty --klog none {args.image}; echo status=$?")
        sh.wait(r"serial line on /dev/pts/\d+", "--serial pty's line naming its terminal")
        passed("--serial pty names its terminal")
        sh.wait_terminal(True, "the emulator taking the terminal with --serial pty")
        sh.p.send("\x01c")
        sh.wait("(tamro) ", "the monitor prompt with --serial pty", exact=True)
        sh.p.send("quit\r")
        i = sh.p.expect(["status=7", "status=[0-9]+", pexpect.TIMEOUT], timeout=BOUND)
        expect(i == 0, "keys on stdin with --serial pty; the monitor's quit gives status 7", f"  saw {sh.p.before!r}")
        sh.wait(PROMPT, "the prompt after the monitor's quit", exact=True)
        expect(sh.run("stty -g").strip() == sane, "the terminal is as it was after --serial pty")
    except Missed as e:
        failed += 1
        total += 1
        print(f"FAIL: the session broke off waiting for {e}")
    except pexpect.EOF:
        failed += 1
        total += 1
        print("FAIL: the session broke off: the shell ended")
    finally:
        sh.close()
        if failed:
            print("--- terminal ---")
            print("".join(sh.log)[-4000:])
    print(f"{total - failed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
