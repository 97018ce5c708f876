"""What the NFS boot tests share: the command line, the test's directory
(the export, the peer's control file and log, the kernel log) and its
checks; the NFS test peer (nfs_peer) started on the lab's tap with
rpcbind, the product image booted against it up to its shell prompt, the
session run, and the peer ended again; the shell's commands."""
import argparse
import os
import re
import select
import shutil
import subprocess
import time
import types

import netlab

HOST = "10.99.0.1"
RUN_PEER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "nfs_peer", "run_peer.sh")


def with_peer(lab, a, check, peer_args, klog, session, seconds, dump=None, multiple=4):
    """Runs session(con) against the peer; 1 when it could not start."""
    lab.host("ip", "addr", "add", HOST + "/24", "dev", "tap0")
    peer = lab.background(RUN_PEER, a.peer, *peer_args)
    try:
        # four times host speed (or `multiple`): the client's retries, the
        # flush daemon and the shell's sleeps are emulated time; the boot
        # sends nothing before its prompt, so its clock runs free past it
        # and it boots while the peer starts
        con = lab.boot(a.emu, ["--klog", f"file:{klog}", "--snapshot", "--disk", a.disk, a.kernel, "root=/dev/hda1",
                               "hdb=noprobe", "ide1=noprobe"], dump=dump, seconds=seconds, multiple=multiple,
                       free_until=netlab.PROMPT_SECONDS)
        # the peer says it serves once rpcbind has its mappings
        registered = said(peer, r"^nfs_peer: serving ", 20) and "100003" in lab.run("rpcinfo", "-p", "127.0.0.1").stdout
        check(registered, "the peer is registered with rpcbind")
        if not registered:
            return 1
        if not con.wait(r"\$ $", 90):
            print(con.text()[-2000:])
            print("FAIL: no shell prompt")
            return 1
        session(con)
        con.send("poweroff")
        con.end(30)
    finally:
        peer.terminate()
        try:
            peer.wait(10)
        except subprocess.TimeoutExpired:
            peer.kill()
    return 0


def said(p, pattern, timeout):
    """Whether the background program p printed a line matching pattern
    within `timeout` seconds (its output read up to that line)."""
    want = re.compile(pattern, re.M)
    text, end = "", time.time() + timeout
    while not want.search(text):
        left = end - time.time()
        if left <= 0 or not select.select([p.stdout], [], [], left)[0]:
            return False
        more = os.read(p.stdout.fileno(), 4096).decode(errors="replace")
        if not more:
            return False
        text += more
    return True


class Run:
    """One test's run, from its command line (--emu --kernel --disk --peer
    --dir): the export made afresh by make_export(root), the peer's control
    file and log cleared, the kernel log named klog_name in DIR."""

    def __init__(self, klog_name, make_export, parts=None):
        ap = argparse.ArgumentParser()
        for option in ("--emu", "--kernel", "--disk", "--peer", "--dir"):
            ap.add_argument(option, required=True)
        if parts:
            ap.add_argument("--part", choices=parts, default=parts[0])
        self.a = ap.parse_args()
        os.makedirs(self.a.dir, exist_ok=True)
        self.export = os.path.join(self.a.dir, "export")
        self.control = os.path.join(self.a.dir, "peer.control")
        self.peer_log = os.path.join(self.a.dir, "peer.log")
        self.klog = os.path.join(self.a.dir, klog_name)
        make_export(self.export, self.a.part) if parts else make_export(self.export)
        for f in (self.control, self.peer_log):
            if os.path.exists(f):
                os.remove(f)
        self.fails = []

    def check(self, ok, what, detail=""):
        print(("ok: " if ok else "FAIL: ") + what + ("" if ok or not detail else "\n" + detail))
        if not ok:
            self.fails.append(what)

    def peer_mode(self, mode):
        """How the peer answers from now on (normal, pause, stale, ...)."""
        with open(self.control, "w") as f:
            f.write(mode + "\n")

    def klog_text(self):
        return open(self.klog, errors="replace").read() if os.path.exists(self.klog) else ""

    def peer_log_text(self):
        return open(self.peer_log).read() if os.path.exists(self.peer_log) else ""

    def main(self, session, seconds, log_checks, dump=None, multiple=4):
        """Runs session(lab, con) in a lab, then log_checks(kernel log);
        the exit status (77 when no lab can be made here)."""

        def body(lab):
            if with_peer(lab, self.a, self.check, ["--root", self.export, "--control", self.control,
                                                   "--log", self.peer_log], self.klog,
                         lambda con: session(lab, con), seconds, dump=dump, multiple=multiple):
                return 1
            log_checks(self.klog_text())
            return 1 if self.fails else 0

        return netlab.main(body)


def shell(con, check):
    """cmd(line, want=None, what=None, timeout=60): the line's output at the
    prompt, checked against want when given; no prompt ends the test."""

    def cmd(line, want=None, what=None, timeout=60):
        out = con.command(line, timeout=timeout)
        if out is None:
            print(f"no prompt after {line!r}; the line showed:\n{con.text()[-1500:]}")
            raise SystemExit(1)
        if want is not None:
            check(out == want, what or line, f"  expected {want!r}\n  got      {out!r}")
        return out

    return cmd


def ready_for_mounts(cmd):
    """The handheld's side of the lab up, the root writable (a snapshot) and
    /nfs made."""
    cmd("ifconfig eth0 10.99.0.2 netmask 255.255.255.0 up", "", "eth0 up")
    cmd("mount -o remount,rw /", "", "the root read-write (a snapshot)")
    cmd("mkdir /nfs", "")


def monitor_stats(con):
    """The machine's counts from the emulator's monitor (instructions,
    emulated seconds), the machine run on again; None without an answer."""
    con.p.send("\x01c")
    if not con.wait(r"\(tamro\) ", 10):
        return None
    con.p.send("stats\r")
    m = con.wait(r"instructions (\d+), emulated seconds ([\d.]+)", 10)
    con.p.send("c\r")
    con.wait(r"\(tamro\) c\r?\n", 10)
    return (int(m.group(1)), float(m.group(2))) if m else None


class BesidePeer:
    """A test whose second peer runs beside the NFS peer in rpcbind's mount
    namespace: its command line (--emu --kernel --disk --peer, `option`
    naming the second peer's program, --dir), the export DIR/export made
    anew and the second peer's log DIR/log_name cleared."""

    def __init__(self, option, log_name, klog_name):
        ap = argparse.ArgumentParser()
        for o in ("--emu", "--kernel", "--disk", "--peer", option, "--dir"):
            ap.add_argument(o, required=True)
        self.a = ap.parse_args()
        self.second = getattr(self.a, option[2:].replace("-", "_"))
        os.makedirs(self.a.dir, exist_ok=True)
        self.export = os.path.join(self.a.dir, "export")
        self.log_path = os.path.join(self.a.dir, log_name)
        self.klog = os.path.join(self.a.dir, klog_name)
        if os.path.exists(self.export):
            shutil.rmtree(self.export)
        os.makedirs(self.export)
        if os.path.exists(self.log_path):
            os.remove(self.log_path)

    def log(self):
        return open(self.log_path).read() if os.path.exists(self.log_path) else ""

    def run(self, script, v, session, seconds, multiple=4):
        """Runs session(lab, con) with both peers, started by the shell
        script (arguments: the NFS peer, the export, the second peer, its
        log); the exit status."""

        def body(lab):
            shell_peer = types.SimpleNamespace(emu=self.a.emu, kernel=self.a.kernel, disk=self.a.disk, peer="/bin/sh")
            args = ["-c", script, self.a.peer, self.export, self.second, self.log_path]
            if with_peer(lab, shell_peer, v, args, self.klog, lambda con: session(lab, con), seconds,
                         multiple=multiple):
                return 1
            return v.status()

        return netlab.main(body)
