#!/usr/bin/env python3
"""NFS write-back from the product image's shell against the NFS test peer
on a tap in a network namespace of the test's own (netlab.py):

  check_nfs_writeback.py --emu EMU --kernel KERNEL --disk ROOT_IMAGE --peer NFS_PEER --dir DIR
                         [--part flush|copies]

flush: a line written by a process that keeps its file open reaches the
host without any flush (the flush daemon sends it), the next at its close;
a 16 MB file copied on the handheld from one NFS file to another reads back
on the host byte for byte in fewer WRITE calls than pages; the server
running out of space mid-copy makes cp fail and nothing past the failure is
on the host. copies: a 4 MB copy NFS to NFS over UDP and over TCP, with
its figures. The parts are entries of their own, each with its own lab, so
they run side by side. Exit 77 when no lab can be made here.
"""
import os
import shutil
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import netlab  # noqa: E402
import nfs_lab  # noqa: E402

HOST = nfs_lab.HOST
BIG = 16 * 1024 * 1024


def make_export(root, part):
    if os.path.exists(root):
        shutil.rmtree(root)
    os.makedirs(root)
    if part == "copies":
        with open(os.path.join(root, "four.src"), "wb") as f:
            f.write(os.urandom(4 * 1024 * 1024))
    else:
        with open(os.path.join(root, "big.src"), "wb") as f:
            # not a repeating pattern: every 4 KB block differs
            f.write(b"".join(i.to_bytes(4, "little") * 1024 for i in range(BIG // 4096)))


def main():
    run = nfs_lab.Run("writeback.klog", make_export, parts=tuple(PARTS))

    def log_checks(log):
        run.check("Oops" not in log and "Kernel panic" not in log and "NFS: Request released" not in log and
                  "desynchronized" not in log, "no oops or request-list complaint in the kernel log", log[-3000:])

    return run.main(lambda lab, con: PARTS[run.a.part](con, run), 580, log_checks, multiple=MULTIPLE[run.a.part])


def writes_logged(run):
    return run.peer_log_text().count("nfs 8")


def flush(con, run):
    check, control_mode, export = run.check, run.peer_mode, run.export
    cmd = nfs_lab.shell(con, check)
    nfs_lab.ready_for_mounts(cmd)
    cmd(f"mount -t nfs -o rsize=8192,wsize=8192 {HOST}:/ /nfs", "", "mount with 8 KB transfers")

    # a writer that keeps its file open: the daemon sends the line. cat
    # holds it open until the end of the terminal's input, typed once the
    # line is on the host (cat copies nothing; a redirection of its own
    # would close a descriptor of the file, and a close flushes)
    late = os.path.join(export, "late")
    con.send("sh -c 'echo written late; cat; echo closed'  > /nfs/late")
    arrived = netlab.wait_for(lambda: os.path.exists(late) and open(late).read() == "written late\n", 25, 0.01)
    check(bool(arrived), "a write reaches the server without a flush while its file is open")
    con.p.send("\x04")
    check(con.wait(r"\$ $", 60) is not None, "the writer ends")
    check(open(late).read() == "written late\nclosed\n", "... and its last line arrives at close")

    # 16 MB, coalesced
    before = writes_logged(run)
    cmd("cp /nfs/big.src /nfs/big.copy; echo $?", "0\n", "cp of a 16 MB file", timeout=400)
    calls = writes_logged(run) - before
    same = open(os.path.join(export, "big.src"), "rb").read() == open(os.path.join(export, "big.copy"), "rb").read()
    check(same, "the 16 MB copy reads back on the host byte for byte")
    check(0 < calls < BIG // 4096, f"coalesced: {calls} WRITE calls for {BIG // 4096} pages")
    cmd("rm /nfs/big.copy", "")

    # the server out of space past 64 KB: cp fails, nothing past it arrives
    control_mode(f"nospace {64 * 1024}")
    out = cmd("cp /nfs/big.src /nfs/full; echo $?", timeout=400) or ""
    control_mode("normal")
    check(out.strip().endswith("1") and ("No space" in out or "space" in out), "cp reports the full server", out)
    size = os.path.getsize(os.path.join(export, "full")) if os.path.exists(os.path.join(export, "full")) else -1
    check(0 <= size <= 64 * 1024, f"nothing past the failure is on the host ({size} bytes)")
    cmd("rm /nfs/full", "")
    cmd("umount /nfs", "", "umount")


def copies(con, run):
    """A 4 MB copy NFS to NFS over UDP and TCP, and its figures (emulated
    time and instructions from the monitor around the command)."""
    check, export = run.check, run.export
    cmd = nfs_lab.shell(con, check)
    nfs_lab.ready_for_mounts(cmd)

    for proto in ("udp", "tcp"):
        cmd(f"mount -t nfs -o {proto},rsize=8192,wsize=8192 {HOST}:/ /nfs", "")
        before = writes_logged(run)
        t0 = nfs_lab.monitor_stats(con)
        out = cmd("cp /nfs/four.src /nfs/four.copy; echo $?", timeout=200)
        t1 = nfs_lab.monitor_stats(con)
        calls = writes_logged(run) - before
        same = open(os.path.join(export, "four.src"), "rb").read() == \
            open(os.path.join(export, "four.copy"), "rb").read()
        check(out == "0\n" and same, f"a 4 MB copy over {proto.upper()}")
        if t0 and t1:
            secs, ins = t1[1] - t0[1], t1[0] - t0[0]
            print(f"figure: cp of 4 MB NFS to NFS over {proto.upper()}: {secs:.2f} emulated s, "
                  f"{4 / secs:.2f} MB/s, {ins / 4e6 / 1.048576:.1f} instructions a byte, {calls / 4:.0f} WRITE calls a MB")
        cmd("rm /nfs/four.copy", "")
        cmd("umount /nfs", "")


PARTS = {"flush": flush, "copies": copies}
# The copies are paced by the card's 10 Mbit/s wire, which is emulated
# time: at 32 times the host's clock the 16 MB take the emulator's
# processor time; the figures' copies go at sixteen (their instructions
# are those at four, their emulated seconds count the peer's answers
# sixteen times over).
MULTIPLE = {"flush": 32, "copies": 16}


if __name__ == "__main__":
    sys.exit(main())
