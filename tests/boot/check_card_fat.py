#!/usr/bin/env python3
"""A FAT volume on an ATA card, mounted from the shell: the product image
with its root disk on the board's IDE port and the disk of
make_card_disk.py on a card in slot 0 (hdc; its second partition FAT16
with a file of a long name put there by mtools). At the shell prompt on
the serial line: mount -t vfat (on /tmp: the root is read-only), the
host's file listed and read, a file of a long name and a directory made,
unmounted, the machine powered off.
Then fsck.fat -n must find the volume clean and mdir and mtype must show
what the shell left.

Exit status: 0 good, 1 a failure, 77 pexpect missing.
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import make_card_disk as disk  # noqa: E402
import shell_session  # noqa: E402

NEW_NAME = "A long name from the shell.txt"
NEW_TEXT = "made on the handheld\n"


def session(s):
    s.screen("", re.compile(r"tamro-emu: Ctrl-A x quits, Ctrl-A h lists the other keys\r?\n"),
             "the emulator's key line")
    s.screen("", shell_session.PROMPT, "boots to the shell prompt", timeout=120)
    # The root is read-only: its empty /tmp is the mount point.
    s.run("mount -t vfat /dev/hdc2 /tmp && echo mounted", "mounted\n")
    s.run("ls /tmp", disk.LONG_NAME + "\n", "the host's file by its long name")
    s.run("cat '/tmp/%s'" % disk.LONG_NAME, disk.HELLO.decode(), "and its text")
    s.run("echo made on the handheld > '/tmp/%s' && mkdir '/tmp/Shell Dir'" % NEW_NAME, "")
    s.run("cat '/tmp/%s'" % NEW_NAME, NEW_TEXT)
    s.run("umount /tmp && echo unmounted", "unmounted\n")
    s.screen("poweroff\n", re.compile(r"poweroff\r\n"), "poweroff")
    s.p.expect(shell_session.pexpect.EOF, timeout=60)
    s.check(True, "the machine powered off")


def judge(s, image, tmp):
    part = os.path.join(tmp, "fat.img")
    with open(image, "rb") as f, open(part, "wb") as out:
        f.seek(disk.FAT[0] * 512)
        out.write(f.read(disk.FAT[1] * 512))
    r = subprocess.run(["fsck.fat", "-n", part], capture_output=True, text=True)
    s.check(r.returncode == 0, "fsck.fat -n finds the volume clean", r.stdout + r.stderr)
    r = subprocess.run(["mdir", "-a", "-i", part, "::"], capture_output=True, text=True, env=disk.mtools_env())
    s.check(NEW_NAME in r.stdout and "Shell Dir" in r.stdout and disk.LONG_NAME in r.stdout,
            "mdir lists the long names", r.stdout + r.stderr)
    r = subprocess.run(["mtype", "-i", part, "::" + NEW_NAME], capture_output=True, text=True, env=disk.mtools_env())
    s.check(r.stdout == NEW_TEXT, "mtype reads the shell's file", repr(r.stdout) + r.stderr)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--emu", required=True)
    ap.add_argument("--kernel", required=True)
    ap.add_argument("--disk", required=True, help="the root disk image")
    args = ap.parse_args()
    if shell_session.pexpect is None:
        print("SKIP: pexpect is not installed")
        return 77
    with tempfile.TemporaryDirectory(dir=disk.make_ext2_images.SCRATCH) as tmp:
        card = os.path.join(tmp, "card.img")
        subprocess.run([sys.executable, disk.__file__, card], check=True, stderr=subprocess.DEVNULL)
        root = os.path.join(tmp, "root.img")
        shutil.copyfile(args.disk, root)
        klog = os.path.join(tmp, "klog")
        cmd = [args.emu, "--klog", f"file:{klog}", "--disk", root, "--card", f"0:ata={card}", args.kernel,
               "root=/dev/hda1"]
        s = shell_session.Session(args, klog, cmd)
        try:
            session(s)
        except (shell_session.pexpect.EOF, shell_session.pexpect.TIMEOUT) as e:
            s.check(False, f"the session broke off: {type(e).__name__}")
        finally:
            s.close()
        log = open(klog, errors="replace").read() if os.path.exists(klog) else ""
        s.check("ide_cs: hdc: Vcc = 5.0, Vpp = 0.0" in log, "the card was bound as hdc", log[-2000:])
        s.check(re.search(r"Oops|Kernel panic|Unable to handle|FAT", log) is None,
                "the kernel log has no oops, panic or FAT complaint", log[-2000:])
        judge(s, card, tmp)
        if s.failed:
            print("--- terminal ---")
            print("".join(s.log)[-4000:])
    print(f"{s.total - s.failed} passed, {s.failed} failed")
    return 1 if s.failed else 0


if __name__ == "__main__":
    sys.exit(main())
