#!/usr/bin/env python3
"""tamro-emu's IDE disks with the kernel: two --disk give hda and hdb (the
kernel's probe finds hdb and its partitions, sfdisk made them), a third is
refused; --snapshot drops what the guest wrote; an image one emulator
writes is refused to a second one.

The runs are on the emulated clock (not --realtime): boots and waits take
no host time, and every step waits for what it must see. The cases run side
by side, each on a copy of the root image of its own.

Exit status: 0 good, 1 a failure.
"""
import hashlib
import os
import shutil
import subprocess
import sys
import tempfile
import time

try:
    import pexpect
except ImportError:
    pexpect = None

from emu_checks import Checks, beside, copy_image, session_args

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "kernel"))
from make_ext2_images import SCRATCH  # noqa: E402
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "boot"))
from shell_session import close  # noqa: E402


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def holds(pid, path):
    """Whether process pid has path open."""
    fds = f"/proc/{pid}/fd"
    try:
        return any(os.path.realpath(os.path.join(fds, fd)) == os.path.realpath(path) for fd in os.listdir(fds))
    except OSError:
        return False


def emu(args, tmp, *opts, script=None, words=("root=/dev/hda1",), timeout=60):
    """A run of the kernel, fed script on its serial line (or none)."""
    cmd = [args.emu, "--max-seconds", "30", *opts]
    if script is not None:
        with tempfile.NamedTemporaryFile("w", dir=tmp, suffix=".feed", delete=False) as f:
            f.write(script)
        cmd += ["--serial-input", f.name]
    else:
        cmd += ["--serial", "none"]
    cmd += [args.kernel, *words]
    return subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=timeout)


def two_disks(args, tmp, expect):
    root = copy_image(args.root, tmp, "probe.img")
    hdb = os.path.join(tmp, "hdb.img")
    with open(hdb, "wb") as f:
        f.truncate(8 << 20)
    subprocess.run(["sfdisk", "--quiet", "--no-reread", "--no-tell-kernel", hdb], input="label: dos\n,4M,83\n,,6\n", text=True, check=True)
    r = emu(args, tmp, "--disk", root, "--disk", hdb, script="poweroff\n")
    expect(r.returncode == 0 and "hdb: TAMRO EMULATED DISK" in r.stdout and " hdb: hdb1 hdb2" in r.stdout,
           "two --disk: the probe finds hdb and its two partitions", r.stdout[-3000:] + r.stderr)

    r = emu(args, tmp, "--disk", root, "--disk", hdb, "--disk", hdb)
    expect(r.returncode == 1 and "two units (hda and hdb), both given already" in r.stderr
           and r.stderr.count("\n") == 1, "a third --disk is refused in one line", r.stderr)


def snapshot(args, tmp, expect):
    root = copy_image(args.root, tmp, "snapshot.img")
    before = digest(root)
    r = emu(args, tmp, "--snapshot", "--disk", root, script="echo kept > /snapfile\nls /\npoweroff\n",
            words=("root=/dev/hda1", "rw"))
    expect(r.returncode == 0 and "snapfile" in r.stdout, "with --snapshot the guest writes and reads back",
           r.stdout[-2000:] + r.stderr)
    expect(digest(root) == before, "--snapshot leaves the image byte for byte as it was")


def one_writer(args, tmp, expect):
    """One writer at a time; the refusal names the image."""
    root = copy_image(args.root, tmp, "locked.img")
    # (its bound far off: an idle machine's clock races, and 30 emulated
    # seconds were 0.06 s here, the writer gone before the third refusal)
    first = subprocess.Popen([args.emu, "--max-seconds", "100000", "--serial", "none", "--klog", "none",
                              "--disk", root, args.kernel, "root=/dev/hda1"],
                             stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        # Until it holds the image open (and locked: both come at once).
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline and not holds(first.pid, root):
            time.sleep(0.02)
        for opts, what in ((["--disk", root], "a second writer"),
                           (["--snapshot", "--disk", root], "a snapshot"),
                           (["--disk-read-only", "--disk", root], "a reader")):
            r = emu(args, tmp, "--klog", "none", *opts)
            expect(r.returncode == 1 and f"disk image {root}:" in r.stderr and "another emulator" in r.stderr,
                   f"{what} of an image another emulator writes is refused", r.stderr)
    finally:
        first.kill()
        first.wait()
    r = emu(args, tmp, "--klog", "none", "--max-insns", "1000", "--disk", root)
    expect(r.returncode == 3, "once it has ended the image opens again", r.stderr)


def across_a_reboot(args, tmp, expect):
    """A reboot in place keeps what a snapshot's disk holds; the file
    still never sees it."""
    if pexpect is None:
        print("note: pexpect is not installed, the snapshot across a reboot is not tried")
        return
    root = copy_image(args.root, tmp, "reboot.img")
    before = digest(root)
    p = pexpect.spawn(args.emu, ["--klog", "none", "--snapshot", "--disk", root, args.kernel,
                                 "root=/dev/hda1", "rw"], encoding="utf-8", timeout=20)
    # Each key goes at once (pexpect's own pause before a send is 50 ms, in
    # which the idle machine's clock races on, a core busy).
    p.delaybeforesend = None
    try:
        p.expect_exact("$ ")
        p.send("echo across > /across; sync\r")
        p.expect_exact("$ ")
        p.send("\x01c")
        p.expect_exact("(tamro) ")
        p.send("system_reset\r")
        p.expect_exact("rebooting in place")
        p.expect_exact("$ ")
        p.send("cat /across\r")
        i = p.expect(["\r\nacross\r\n", pexpect.TIMEOUT], timeout=10)
        expect(i == 0, "--snapshot: what was written before system_reset is there after it", p.before)
        p.send("\x01x")
        p.expect(pexpect.EOF)
    finally:
        close(p)
    expect(digest(root) == before, "and the image is still as it was")


def main():
    args = session_args(__doc__)
    expect = Checks()
    tmp = tempfile.mkdtemp(prefix="tamro-disks-", dir=SCRATCH)
    try:
        # each on an image of its own, side by side
        parts = [beside(part, args, tmp) for part in (two_disks, snapshot, one_writer, across_a_reboot)]
        for t, later in parts:
            t.join()
            later.tell(expect)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    return expect.status()


if __name__ == "__main__":
    sys.exit(main())
