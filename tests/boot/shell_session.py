#!/usr/bin/env python3
"""The product image as `make run` boots it (root disk on the IDE port,
keys on the emulator's terminal going to the serial line), with
a scripted session at the shell prompt on that line: commands, quoting,
pipelines and redirections, the line editing keys, ^C, ^\\ and ^Z to the
foreground job, jobs/bg/fg, SIGTTIN for a background reader, the end of a
background job, /proc as init mounted it, and init's next shell after
exit. Every answer is checked
exactly as the terminal shows it; the kernel log goes to a file, checked
for oopses and panics at the end.

The session runs on the emulated clock, not `make run`'s --realtime: the
shell's sleeps and the boot then take no host time, and every step waits
for what the terminal shows, never for a time. A run beside it checks that
--realtime holds emulated time to the host clock.

Exit status: 0 good, 1 a failure, 77 pexpect missing.
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile
import time

try:
    import pexpect
except ImportError:
    pexpect = None

PROMPT = "$ "


def close(p):
    """Ends a pexpect child: once its end was read (EOF), after its exit
    (at most 10 s on), without the 0.1 s pexpect always sleeps at a close."""
    if p.closed:
        return
    if p.flag_eof:
        deadline = time.monotonic() + 10
        while p.isalive() and time.monotonic() < deadline:
            time.sleep(0.002)
    p.ptyproc.delayafterclose = 0
    p.close(force=True)


class Session:
    def __init__(self, args, klog, cmd=None):
        cmd = cmd or [args.emu, "--klog", f"file:{klog}", "--snapshot", "--disk", args.disk,
                      args.kernel, "root=/dev/hda1"]
        # The host terminal passes the line's bytes on unchanged (its own
        # newline translation would make every "\r\n" a "\r\r\n").
        self.p = pexpect.spawn("sh", ["-c", 'stty -opost && exec "$0" "$@"'] + cmd, encoding="utf-8",
                               timeout=20, dimensions=(50, 200))
        # Each key goes at once: every step waits for the screen anyway.
        self.p.delaybeforesend = None
        self.log = []
        self.p.logfile_read = self
        self.failed = 0
        self.total = 0

    # pexpect's log: keep what the terminal showed.
    def write(self, s):
        self.log.append(s)

    def flush(self):
        pass

    def close(self):
        close(self.p)

    def check(self, ok, what, detail=""):
        self.total += 1
        if ok:
            print(f"ok: {what}")
        else:
            self.failed += 1
            print(f"FAIL: {what}" + (f"\n{detail}" if detail else ""))

    def screen(self, keys, shown, what, timeout=30):
        """Types keys; the terminal must then show exactly `shown`: a text
        in which "\\n" stands for the line's "\\r\\n", or a regular
        expression."""
        if keys:
            self.p.send(keys)
        if isinstance(shown, re.Pattern):
            pattern = shown
        else:
            pattern = re.compile(re.escape(shown.replace("\n", "\r\n")))
        i = self.p.expect([pattern, pexpect.TIMEOUT], timeout=timeout)
        ok = i == 0 and self.p.before == ""
        self.check(ok, what, f"  expected {shown!r}\n  screen   {(self.p.before or '')!r}"
                   + ("" if i == 0 else " (and nothing more)"))
        return ok

    def run(self, line, output, what=None):
        """A command line; its echo, its output and the next prompt."""
        return self.screen(line + "\n", line + "\n" + output + PROMPT, what or line)


def session(s):
    s.screen("", re.compile(r"tamro-emu: Ctrl-A x quits, Ctrl-A h lists the other keys\r?\n"),
             "the emulator's key line")
    s.screen("", PROMPT, "boots to the shell prompt on the serial line", timeout=120)

    s.run("echo hello 'big  world' \"st=$?\" a\\ b", "hello big  world st=0 a b\n")
    s.run("ls /etc", "hostname\n")
    s.run("cat /etc/hostname | cat | wc", "1 1 6\n", "a pipeline of three")
    s.run("wc < /etc/hostname; cat < /etc/hostname", "1 1 6\ntamro\n", "input redirection")
    s.run("echo x > /tmp/x", "sh: /tmp/x: Read-only file system\n", "the root is read-only")
    s.run("cat /nope 2>&1 | wc -l; echo $?", "1\n0\n", "2>&1 into a pipe")
    s.run("nosuch", "sh: nosuch: not found\n")
    s.run("echo $?", "127\n")
    s.run("nosuch || echo or && echo and; true && false || echo $?", "sh: nosuch: not found\nor\nand\n1\n",
          "&& and ||")
    s.run("sh -c 'echo $0 $1' a b; X=1; sh -c 'echo [$X]'; export X; sh -c 'echo [$X]'", "a b\n[]\n[1]\n",
          "sh -c, a variable and export")
    # An arrow key: the terminal echoes it as ^[[A, the shell refuses the
    # line without sending the escape back.
    s.screen("echo up\x1b[A\n", "echo up^[[A\nsh: control characters in the line (no history, arrow keys or "
             "completion here): not run\n" + PROMPT, "an arrow key is refused, never echoed raw")
    s.run("cd /etc; pwd; cd; pwd", "/etc\n/\n")
    s.run("cat /proc/mounts", "/dev/root / ext2 ro 0 0\nproc /proc proc rw 0 0\n", "init mounted /proc")
    s.screen("ps\n", re.compile(r"ps\r\n  PID  PPID S COMMAND\r\n(?:[ 0-9]{5} [ 0-9]{5} [RSDZT] [^\r\n]+\r\n)+"
                                r"[ 0-9]{5} [ 0-9]{5} R ps\r\n" + re.escape(PROMPT)), "ps reads /proc")

    # The terminal edits the line: erase, word erase, kill.
    s.screen("echo abx\x7f", "echo abx\b \b", "erase")
    s.screen("c foo\x17", "c foo\b \b\b \b\b \b", "word erase")
    s.screen("bar\n", "bar\nabc bar\n" + PROMPT, "the edited line runs")
    s.screen("junk\x15", "junk\b \b\b \b\b \b\b \b", "kill")
    s.screen("echo ok\n", "echo ok\nok\n" + PROMPT, "after kill")

    # The keys go to the foreground job, once it is known to be reading.
    for key, shown, status, what in (("\x03", "", "130", "^C"),
                                     ("\x1c", "Quit\n", "131", "^\\")):
        s.screen("cat\n", "cat\n", f"cat for {what}")
        s.screen("line\n", "line\nline\n", "cat reads the terminal")
        s.screen(key, shown + PROMPT, f"{what} ends the foreground job")
        s.run("echo $?", status + "\n")

    s.screen("cat\n", "cat\n", "cat for ^Z")
    s.screen("one\n", "one\none\n", "cat reads the terminal")
    s.screen("\x1a", "[1] Stopped  cat\n" + PROMPT, "^Z stops the foreground job")
    s.run("jobs", "[1] Stopped  cat\n")
    s.run("bg", "[1] cat &\n")
    s.run("sleep 1", "[1] Stopped (tty input)  cat\n", "in the background, cat's read stops it (SIGTTIN)")
    s.screen("fg\n", "fg\ncat\n", "fg")
    s.screen("two\n", "two\ntwo\n", "in the foreground again it reads")
    s.screen("\x04", PROMPT, "^D ends it")
    s.run("jobs", "")

    s.screen("sleep 1 & sleep 2\n", re.compile(r"sleep 1 & sleep 2\r\n\[1\] \d+\r\n\[1\] Done  sleep 1\r\n\$ "),
             "a background job's end is told before the next prompt")

    s.screen("exit\n", "exit\n" + PROMPT, "after exit, init starts the next shell")
    s.run("echo again", "again\n")
    s.p.send("\x01x")
    i = s.p.expect([r"tamro-emu: quit\r?\n", pexpect.TIMEOUT], timeout=10)
    s.check(i == 0, "Ctrl-A x quits")
    s.p.expect(pexpect.EOF, timeout=10)


def realtime(args):
    """--realtime: half an emulated second of the kernel takes at least half
    a second on the host (the same run on the emulated clock takes far less).
    Started beside the session (its half second is the host's, not work);
    the check it makes, once called."""
    cmd = [args.emu, "--realtime", "--max-seconds", "0.5", "--serial", "none", "--klog", "none", args.kernel]
    t = time.monotonic()
    p = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                         text=True)

    def told(s):
        err = p.communicate()[1]
        took = time.monotonic() - t
        s.check(p.returncode == 3 and took >= 0.5, "--realtime holds emulated time to the host clock",
                f"  {cmd}: status {p.returncode} after {took:.3f} s\n{err[-500:]}")
    return told


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--emu", required=True)
    ap.add_argument("--kernel", required=True)
    ap.add_argument("--disk", required=True, help="the root disk image")
    args = ap.parse_args()
    if pexpect is None:
        print("SKIP: pexpect is not installed")
        return 77
    with tempfile.TemporaryDirectory() as tmp:
        klog = os.path.join(tmp, "klog")
        held = realtime(args)
        s = Session(args, klog)
        try:
            session(s)
        except (pexpect.EOF, pexpect.TIMEOUT) as e:
            s.check(False, f"the session broke off: {type(e).__name__}")
        finally:
            s.close()
        log = open(klog, errors="replace").read() if os.path.exists(klog) else ""
        s.check(re.search(r"Oops|Kernel panic|Unable to handle", log) is None,
                "the kernel log has no oops or panic", log[-2000:])
        held(s)
        if s.failed:
            print("--- terminal ---")
            print("".join(s.log)[-4000:])
    print(f"{s.total - s.failed} passed, {s.failed} failed")
    return 1 if s.failed else 0


if __name__ == "__main__":
    sys.exit(main())
