#!/usr/bin/env python3
"""`make run` as a person uses it: the product image booted read-write from
a working copy of the build's root disk (made as make run makes it), a
session at the shell prompt that writes files in /tmp and in /, runs every
everyday command with its usual options, uses &&, ||, variables and a
script, and powers off with `poweroff`; then the next boots of the same
copy find the files, and end with `reboot`, the power switch (Ctrl-A p)
and `halt`. Every answer is checked as the terminal shows
it. After the runs the build's root disk is byte-identical to what it
was, and e2fsck finds the working copy clean. Deterministic mode: the
emulated clock runs ahead while the shell waits, so the sleeps cost no
host time.

Exit status: 0 good, 1 a failure, 77 pexpect missing.
"""
import argparse
import hashlib
import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import shell_session  # noqa: E402
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "kernel"))
from make_ext2_images import SCRATCH  # noqa: E402
from shell_session import PROMPT  # noqa: E402

pexpect = shell_session.pexpect
HDA1 = 63 * 512  # rootfs/make_rootfs.py


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def boot(args, disk, klog):
    cmd = [args.emu, "--klog", f"file:{klog}", "--disk", disk, args.kernel, "root=/dev/hda1", "rw"]
    s = shell_session.Session(args, klog, cmd)
    s.screen("", re.compile(r"tamro-emu: Ctrl-A x quits, Ctrl-A h lists the other keys\r?\n"),
             "the emulator's key line")
    s.screen("", PROMPT, "boots to the shell prompt", timeout=120)
    return s


def rx(text):
    """A pattern for the screen: "\\n" stands for "\\r\\n"."""
    return re.compile(text.replace(r"\n", "\r\n"))


def ends(s, what, statuses, why):
    """The run ends (what: the check's text) with one of statuses."""
    i = s.p.expect([pexpect.EOF, pexpect.TIMEOUT], timeout=30)
    s.check(i == 0, what)
    s.close()
    s.check(s.p.exitstatus in statuses, f"the emulator's status says {why}", f"status {s.p.exitstatus}")


def first_boot(s):
    # Files in /tmp and in /, kept for the next boot.
    s.run("echo in tmp > /tmp/kept; echo in root > /kept; cat /tmp/kept /kept", "in tmp\nin root\n")
    s.run("echo one > /tmp/lines; echo Two >> /tmp/lines; echo three >> /tmp/lines; echo four >> /tmp/lines", "")
    s.run("head -n 2 /tmp/lines; tail -n 1 /tmp/lines; head -1 /tmp/lines", "one\nTwo\nfour\none\n")
    s.run("grep -n 't.*e' /tmp/lines; grep -c o /tmp/lines; grep -v -i T /tmp/lines", "3:three\n3\none\nfour\n")
    s.run("grep '^f...$' /tmp/lines; grep -F '.*' /tmp/lines; echo $?", "four\n1\n")
    s.run("od -c /tmp/kept; od -x /tmp/kept | head -1",
          "0000000   i   n       t   m   p  \\n\n0000007\n0000000 6e69 7420 706d 000a\n")

    s.run("mkdir -p /d/e/f && rmdir /d/e/f && ls /d", "e\n")
    s.run("cp /kept /d/copy && mv /d/copy /d/moved && ln /d/moved /d/hard && ln -s moved /d/soft", "")
    s.run("chmod 600 /d/moved; chmod u+x,g+r /d/hard; chown 5:7 /d/moved; touch /d/new", "")
    s.screen("ls -l /d\n", rx(r"ls -l /d\n"
                              r"drwxr-xr-x  2    0    0      1024 \d{4}-\d\d-\d\d \d\d:\d\d e\n"
                              r"-rwxr-----  2    5    7         8 \d{4}-\d\d-\d\d \d\d:\d\d hard\n"
                              r"-rwxr-----  2    5    7         8 \d{4}-\d\d-\d\d \d\d:\d\d moved\n"
                              r"-rw-r--r--  1    0    0         0 \d{4}-\d\d-\d\d \d\d:\d\d new\n"
                              r"lrwxrwxrwx  1    0    0         5 \d{4}-\d\d-\d\d \d\d:\d\d soft -> moved\n"
                              r"\$ "), "ls -l: modes, links, owners, sizes, a symbolic link")
    s.screen("stat /d/moved\n", rx(r"stat /d/moved\n  File: /d/moved\n  Size: 8  Blocks: 2  IO Block: \d+  regular file\n"
                                   r"Device: 3,1  Inode: \d+  Links: 2\nAccess: \(0740/-rwxr-----\)  Uid: 5  Gid: 7\n"
                                   r"(?:\w+: \d{4}-\d\d-\d\d \d\d:\d\d:\d\d\n){3}\$ "), "stat")
    s.run("cp -r /d /d2 && cat /d2/soft && rm -r /d2 && rm /d/new /d/hard && rm -f /d/none && ls /d2",
          "in root\nls: /d2: No such file or directory\n", "cp -r, rm -r, rm -f")
    s.run("rm /d; rmdir /d/e /d; ls /d", "rm: /d: Is a directory\nrmdir: /d: Directory not empty\nmoved\nsoft\n")

    s.run("test -f /kept && [ -d /tmp ] && [ ! -e /nope ] && test 3 -lt 12 && echo all true", "all true\n")
    s.run("test abc = abd || [ -n '' ] || test -z '' && echo last", "last\n")
    s.run("[ -f /kept; echo $?", "test: missing ']'\n2\n")

    s.run("X=42; Y=\"$X and more\"; echo $X \"$Y\"", "42 42 and more\n")
    s.run("echo 'echo script $1 from $0; exit 3' > /tmp/s.sh; sh /tmp/s.sh arg; echo $?",
          "script arg from /tmp/s.sh\n3\n")
    s.run("sh -c 'echo [$X]' | tee /tmp/tee.out; cat /tmp/tee.out", "[]\n[]\n")
    s.run("export X; sh -c 'echo [$X]'; env | grep '^X='; env -i Y=1 env", "[42]\nX=42\nY=1\n")

    s.run("uname; uname -n; uname -r; uname -m; hostname arvo; hostname; id",
          "Tamro\ntamro\n2.3.99-pre3\nmips\narvo\nuid=0 gid=0\n")
    s.screen("date; date +%s\n", rx(r"date; date \+%s\n\d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC\n\d+\n\$ "), "date")
    s.screen("df /\n", rx(r"df /\nFilesystem       1K-blocks      Used Available Use% Mounted on\n"
                          r"-                    15583 +\d+ +\d+ +\d+% /\n\$ "), "df")
    s.run("mount", "/dev/root on / type ext2 (rw)\nproc on /proc type proc (rw)\n")
    s.run("umount /proc && mount -t proc proc /proc && mount -o remount,ro / && touch /x; mount -o remount,rw /",
          "touch: /x: Read-only file system\n", "umount, mount, remount")
    s.run("sync; dmesg | grep -c 'Mounted root'", "1\n")
    s.run("stty; stty 9600; stty; stty 115200",
          "speed 115200 baud; echo icanon isig icrnl ixon opost onlcr -crtscts clocal\n"
          "speed 9600 baud; echo icanon isig icrnl ixon opost onlcr -crtscts clocal\n",
          "stty shows and sets the line's speed")
    s.run("kill -l | head -n 1; kill -l 137", " 1 HUP\t 2 INT\t 3 QUIT\t 4 ILL\t 5 TRAP\t 6 ABRT\nKILL\n")
    # On one line: the emulated clock runs ahead while the shell waits.
    s.screen("sleep 100 & kill %1; sleep 1\n",
             rx(r"sleep 100 & kill %1; sleep 1\n\[1\] \d+\n\[1\] Terminated  sleep 100\n\$ "), "kill %N")
    s.screen("ls /usr/tests | grep -c '^t_'\n", rx(r"ls /usr/tests \| grep -c '\^t_'\n[1-9][0-9]*\n\$ "),
             "the test programs are in /usr/tests")
    s.run("ls /bin | grep -c '^t_'", "0\n", "the tests have their own directory")

    s.screen("poweroff\n", "poweroff\n", "poweroff")
    ends(s, "poweroff ends the run", (0,), "powered off")


def second_boot(s):
    s.run("cat /tmp/kept /kept; ls /d", "in tmp\nin root\nmoved\nsoft\n", "the files written before are there")
    s.run("hostname", "tamro\n")
    s.run("echo more >> /kept", "")
    s.screen("reboot\n", "reboot\n", "reboot")
    ends(s, "reboot resets the machine", (2,), "reset")


def third_boot(s):
    s.run("cat /kept", "in root\nmore\n", "what was written before reboot is there")
    s.run("echo switch > /tmp/switch", "")
    s.p.send("\x01p")  # the emulator's key for the power switch
    ends(s, "the power switch (Ctrl-A p) turns the machine off", (0,), "powered off")


def fourth_boot(s):
    s.run("cat /tmp/switch", "switch\n", "what was written before the power switch is there")
    s.screen("halt\n", "halt\n", "halt")
    ends(s, "halt ends the run", (0, 4), "halted")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--emu", required=True)
    ap.add_argument("--kernel", required=True)
    ap.add_argument("--disk", required=True, help="the build's root disk")
    args = ap.parse_args()
    if pexpect is None:
        print("SKIP: pexpect is not installed")
        return 77
    before = digest(args.disk)
    failed = total = 0
    with tempfile.TemporaryDirectory(dir=SCRATCH) as tmp:
        work = os.path.join(tmp, "run", "root.img")
        os.makedirs(os.path.dirname(work))
        shutil.copyfile(args.disk, work)  # make run's working copy
        for n, part in enumerate((first_boot, second_boot, third_boot, fourth_boot)):
            klog = os.path.join(tmp, f"klog{n}")
            s = None
            try:
                s = boot(args, work, klog)
                part(s)
            except (pexpect.EOF, pexpect.TIMEOUT) as e:
                if s:
                    s.check(False, f"the session broke off: {type(e).__name__}")
            finally:
                if s:
                    s.close()
            if s is None:
                return 1
            log = open(klog, errors="replace").read() if os.path.exists(klog) else ""
            s.check(re.search(r"Oops|Kernel panic|Unable to handle|EXT2-fs error", log) is None,
                    "the kernel log has no oops, panic or file system error", log[-2000:])
            if s.failed:
                print("--- terminal ---")
                print("".join(s.log)[-6000:])
            failed += s.failed
            total += s.total
        with tempfile.NamedTemporaryFile() as part, open(work, "rb") as image:
            image.seek(HDA1)
            shutil.copyfileobj(image, part)
            part.flush()
            r = subprocess.run(["e2fsck", "-fn", part.name], capture_output=True, text=True)
        total += 1
        if r.returncode:
            failed += 1
            print("FAIL: e2fsck finds the working copy clean\n" + r.stdout[-2000:])
        else:
            print("ok: e2fsck finds the working copy clean")
    total += 1
    if digest(args.disk) != before:
        failed += 1
        print("FAIL: the build's root disk is unchanged")
    else:
        print("ok: the build's root disk is byte-identical to what it was")
    print(f"{total - failed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
