#!/usr/bin/env python3
"""NFS from the product image's shell against the NFS test peer (nfs_peer,
rpcgen's routines on libtirpc, registered with rpcbind) on a tap in a
network namespace of the test's own (netlab.py):

  check_nfs_mount.py --emu EMU --kernel KERNEL --disk ROOT_IMAGE --peer NFS_PEER --dir DIR
                     [--part files|waits]

files: the host directory DIR/export is mounted over UDP and over TCP
with `mount -t nfs 10.99.0.1:/ /nfs`; ls -l, cat, stat, mkdir, rm, mv,
ln -s and readlink are checked against the host's own view of the
directory; a file unlinked while a process holds it open becomes a ".nfs"
name on the server and goes at that process's end; /proc/net/rpc/nfs
counts the calls. Then the peer misbehaves (a reply with a wrong xid
first, READ answering more than asked, READDIR without progress, stale
handles, slow, garbled and cut replies): every failure is an error from
the system call, nothing hangs or oopses. waits: the peer pauses; a hard
mount reports the server not responding and then OK, Ctrl-C ends the call
on an intr mount, a soft mount gives up with EIO. The parts are entries of
their own, each with its own lab, so that they run side by side. Exit 77
when no lab can be made here.
"""
import os
import re
import shutil
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import netlab  # noqa: E402
import nfs_lab  # noqa: E402

HOST = nfs_lab.HOST


def make_export(root, part=None):
    if os.path.exists(root):
        shutil.rmtree(root)
    os.makedirs(os.path.join(root, "sub"))
    with open(os.path.join(root, "hello.txt"), "w") as f:
        f.write("hello from the host\n")
    with open(os.path.join(root, "lines.txt"), "w") as f:
        for i in range(2000):
            f.write(f"line {i:05d}\n")
    with open(os.path.join(root, "sub", "inner"), "w") as f:
        f.write("inner file\n")
    with open(os.path.join(root, "victim"), "w") as f:
        f.write("still readable\n")
    os.symlink("hello.txt", os.path.join(root, "link"))
    for n in ("garbled", "cut"):
        open(os.path.join(root, "sub", n), "w").write(n + "\n")


def main():
    run = nfs_lab.Run("nfs.klog", make_export, parts=tuple(PARTS))

    def log_checks(log):
        run.check("Oops" not in log and "Kernel panic" not in log, "no oops in the kernel log")
        if run.a.part == "waits":
            run.check("server 10.99.0.1 not responding, still trying" in log and "server 10.99.0.1 OK" in log,
                      "the hard mount said the server was not responding, then OK", log[-3000:])

    return run.main(lambda lab, con: PARTS[run.a.part](con, run), 280, log_checks,
                    dump=os.path.join(run.a.dir, "nfs.pcap"), multiple=MULTIPLE[run.a.part])


def files(con, run):
    check, misbehave, export = run.check, run.peer_mode, run.export
    cmd = nfs_lab.shell(con, check)
    nfs_lab.ready_for_mounts(cmd)
    for proto in ("udp", "tcp"):
        cmd(f"mount -t nfs -o {proto} {HOST}:/ /nfs", "", f"mount over {proto.upper()}")
        mounts = cmd("cat /proc/mounts") or ""
        check(re.search(rf"^{re.escape(HOST)}:/ /nfs nfs rw", mounts, re.M) is not None,
              f"/proc/mounts lists the {proto.upper()} mount", mounts)
        # names and sizes as the host sees them
        out = cmd("ls -l /nfs") or ""
        listed = {}
        for l in out.split("\n"):
            f = l.split()
            if len(f) >= 8 and f[0][0] in "-dl":
                name = f[-3] if f[0][0] == "l" else f[-1]
                listed[name] = (f[0][0], f[4] if f[0][0] == "-" else None)
        want = {}
        for n in os.listdir(export):
            st = os.lstat(os.path.join(export, n))
            kind = "l" if os.path.islink(os.path.join(export, n)) else "d" if os.path.isdir(
                os.path.join(export, n)) else "-"
            want[n] = (kind, str(st.st_size) if kind == "-" else None)
        check(listed == want, f"ls -l over {proto.upper()} shows the host's files", f"{listed}\n{want}")
        cmd("cat /nfs/hello.txt", "hello from the host\n", f"cat over {proto.upper()}")
        cmd("tail -1 /nfs/lines.txt", "line 01999\n", f"a file of six pages over {proto.upper()}")
        cmd("wc -l < /nfs/lines.txt", "2000\n", "every line of it")
        cmd("readlink /nfs/link", "hello.txt\n", "readlink")
        out = cmd("stat /nfs/hello.txt") or ""
        ino = os.stat(os.path.join(export, "hello.txt")).st_ino
        check(re.search(rf"\b{ino}\b", out) is not None and re.search(r"\b20\b", out) is not None,
              "stat shows the host's inode number and size", out)
        cmd(f"umount /nfs", "", f"umount of the {proto.upper()} mount")

    cmd(f"mount -t nfs {HOST}:/ /nfs", "")
    # names changed from the handheld, seen by the host
    cmd("mkdir /nfs/made", "")
    check(os.path.isdir(os.path.join(export, "made")), "mkdir made the directory on the host")
    cmd("cp /nfs/hello.txt /nfs/copy", "")
    check(open(os.path.join(export, "copy")).read() == "hello from the host\n", "a written file reaches the host")
    cmd("mv /nfs/copy /nfs/made/moved", "")
    check(not os.path.exists(os.path.join(export, "copy")) and os.path.exists(os.path.join(export, "made", "moved")),
          "mv renamed it on the host")
    cmd("ln -s made/moved /nfs/sym", "")
    check(os.readlink(os.path.join(export, "sym")) == "made/moved", "ln -s made the link on the host")
    cmd("rm /nfs/sym /nfs/made/moved", "")
    cmd("rmdir /nfs/made", "")
    check(not os.path.exists(os.path.join(export, "made")) and not os.path.lexists(os.path.join(export, "sym")),
          "rm and rmdir removed them on the host")

    # unlinked while open: a ".nfs" name until the last close, the end of
    # the job holding it (killed once the host has looked)
    # (each background job says when its redirection has opened the file:
    # the prompt may come before the job runs)
    mark = len(con.text())
    con.send('sh -c "echo opened; sleep 1000" < /nfs/victim &')
    opened = con.wait(r"\n(\$ )?opened\r?\n", 10)
    check(opened is not None, "the background job opened /nfs/victim")
    if opened and not opened.group(1):
        con.wait(r"\$ $", 10)
    job = re.search(r"^\[(\d+)\] \d+\r?$", con.text()[mark:], re.M)
    cmd("rm /nfs/victim", "")
    silly = [n for n in os.listdir(export) if n.startswith(".nfs")]
    check(len(silly) == 1 and re.fullmatch(r"\.nfs[0-9a-f]{16}", silly[0]) is not None and
          "victim" not in os.listdir(export), "the open file became a .nfs name", str(os.listdir(export)))
    # fg waits for the killed job's end, so that no notice of it comes
    # with a later command's output
    n = job.group(1) if job else 1
    cmd(f"kill %{n}; fg %{n}")
    gone = netlab.wait_for(lambda: not [n for n in os.listdir(export) if n.startswith(".nfs")], 10, 0.01)
    check(bool(gone), "the .nfs name went at the last close", str(os.listdir(export)))

    # names of 255 bytes are made, 256 refused
    out = cmd(f"touch /nfs/{'a' * 255}; echo $?") or ""
    check(out.startswith("0\n"), "a 255-byte name is made", out)
    check(os.path.exists(os.path.join(export, "a" * 255)), "the 255-byte name is on the host")
    out = cmd(f"touch /nfs/{'b' * 256}; echo $?") or ""
    check("File name too long" in out and out.endswith("1\n"), "a 256-byte name is refused", out)
    cmd(f"rm /nfs/{'a' * 255}", "")

    # the server removes a file under an open descriptor: the read fails
    # (the reader reads the terminal up to the end of its input, typed
    # once the file is gone, and then the file)
    con.send('sh -c "echo opened; cat /dev/tty; cat; echo status \\$?" < /nfs/sub/inner')
    check(con.wait(r"opened\r?\n", 10) is not None, "the reader opened /nfs/sub/inner")
    os.remove(os.path.join(export, "sub", "inner"))
    con.p.send("\x04")
    check(con.wait(r"status 1\r?\n", 30) is not None, "a read of a file removed on the server fails",
          con.text()[-600:])
    check(con.wait(r"\$ $", 30) is not None, "the reader is done", repr(con.text()[-300:]))

    out = cmd("cat /proc/net/rpc/nfs") or ""
    m = re.search(r"^proc2 18((?: \d+){18})$", out, re.M)
    counts = [int(x) for x in m.group(1).split()] if m else []
    check(len(counts) == 18 and counts[1] > 0 and counts[4] > 0 and counts[6] > 0 and counts[16] > 0,
          "/proc/net/rpc/nfs counts GETATTR, LOOKUP, READ and READDIR calls", out)

    # the peer misbehaving
    misbehave("wrong_xid")
    cmd("cat /nfs/hello.txt", "hello from the host\n", "a reply with another xid first is ignored")
    misbehave("read_overcount 512")
    out = cmd("cat /nfs/lines.txt > /dev/null; echo $?")
    misbehave("normal")
    check(out is not None and out.strip() != "0", "READ answering more than asked fails the read", out)
    misbehave("readdir_stuck")
    cmd("mkdir /nfs/stuck", "")  # a directory whose listing is not cached yet
    out = cmd("ls /nfs/stuck; echo $?", timeout=60)
    misbehave("normal")
    check(out is not None and out.strip().endswith("1"), "READDIR without progress fails ls, no hang", out)
    cmd("rmdir /nfs/stuck", "")
    misbehave("stale")
    out = cmd("ls -l /nfs/sub/; echo $?", timeout=60)
    misbehave("normal")
    check(out is not None and re.search(r"(Stale|151)", out) is not None and out.strip().endswith("1"),
          "a stale handle fails with ESTALE", out)
    # each reply 1.2 emulated seconds late, past the client's first timeout
    misbehave(f"slow {1200 // MULTIPLE['files']}")
    cmd("cat /nfs/hello.txt", "hello from the host\n", "a slow reply is waited for")
    for mode, name in (("garbage 40", "garbled"), ("short 40", "cut")):
        misbehave(mode)
        out = cmd(f"cat /nfs/sub/{name}; echo $?", timeout=60) or ""
        misbehave("normal")
        check(out.endswith("1\n") and "Input/output error" in out, f"{mode.split()[0]} replies fail the call with EIO",
              out)
        cmd(f"cat /nfs/sub/{name}", f"{name}\n", f"the file is read once the replies are whole again")
    cmd("umount /nfs", "")


def waits(con, run):
    check, misbehave = run.check, run.peer_mode
    cmd = nfs_lab.shell(con, check)
    nfs_lab.ready_for_mounts(cmd)
    cmd(f"mount -t nfs {HOST}:/ /nfs", "", "mount")

    # a pause on the hard mount: the call waits, the server is reported
    # not responding, and the call goes on once it answers again
    misbehave("pause")
    con.send("cat /nfs/hello.txt")
    said = netlab.wait_for(lambda: "not responding, still trying" in run.klog_text(), 60, 0.01)
    check(bool(said), "a hard mount reports the paused server not responding")
    misbehave("normal")
    check(con.wait(r"hello from the host", 60) is not None, "the hard mount went on after the pause")
    con.wait(r"\$ $", 10)
    cmd("umount /nfs", "")

    # an intr mount: a signal ends the waiting call
    cmd(f"mount -t nfs -o intr {HOST}:/ /nfs", "")
    unanswered = lambda: run.peer_log_text().count("(misbehaving)")
    before = unanswered()
    misbehave("pause")
    con.send("cat /nfs/lines.txt")
    netlab.wait_for(lambda: unanswered() > before, 20, 0.01)  # a call (the LOOKUP) waits
    con.p.send("\x03")
    check(con.wait(r"\$ $", 30) is not None, "Ctrl-C ends a call the paused server does not answer")
    misbehave("normal")
    cmd("umount /nfs", "")

    # a soft mount gives up with EIO
    cmd(f"mount -t nfs -o soft,timeo=5,retrans=2 {HOST}:/ /nfs", "")
    misbehave("pause")
    out = cmd("cat /nfs/lines.txt > /dev/null; echo $?", timeout=120)
    misbehave("normal")
    check(out is not None and out.strip().endswith("1"), "a soft mount times out with an error", out)
    cmd("umount /nfs", "")


PARTS = {"files": files, "waits": waits}
# The waits are the client's timeouts, emulated time, against a paused
# peer: at sixteen times the host's clock they take a sixteenth of a host
# second each. The files go at eight, the peer's slow replies as late in
# emulated time as at any multiple.
MULTIPLE = {"files": 8, "waits": 16}


if __name__ == "__main__":
    sys.exit(main())
