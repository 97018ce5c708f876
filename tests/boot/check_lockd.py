#!/usr/bin/env python3
"""The lock manager's daemons and thread from the product image's shell,
against the NFS test peer on a tap in a network namespace of the test's
own (netlab.py):

  check_lockd.py --emu EMU --kernel KERNEL --disk ROOT_IMAGE --peer NFS_PEER --dir DIR

Init has started the portmapper and the status monitor: `rpcinfo` on the
handheld lists both, and from the host the handheld's portmapper answers
GETPORT and DUMP over UDP and TCP but refuses a SET. An NFS mount starts
"lockd", which registers program 100021 versions 1 and 3 over UDP and TCP
(`rpcinfo`, and the host's own rpcinfo over the tap agrees); a mount with
nolock does not, a second mount only counts a user, and a SIGKILL while
mounts remain leaves lockd running. The status monitor takes an SM_MON from the handheld
(statd_probe) and refuses one from the host; an SM_NOTIFY the host then sends
for itself makes the monitor call the lock manager's procedure 24 of
version 1 on 127.0.0.1 from a privileged port, which lockd answers. After
the umount "lockd" is gone and its mappings with it. The monitor's state
number is in /etc/statd.state once the root is writable, and a monitor
started anew takes the next odd one and tries to tell the peer it watched
(whose rpcbind knows no monitor). Exit 77 when no lab can be made here.
"""
import os
import re
import shutil
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import netlab  # noqa: E402,F401
import nfs_lab  # noqa: E402

HOST = nfs_lab.HOST
HANDHELD = "10.99.0.2"

# Portmapper calls from the host to the handheld, CALLS a list of
# (PROTO, PROC, ARG...) over UDP or TCP: for each a line of the reply's
# result words after the accept status, or "refused".
PMAP = r"""
import socket, struct
for n, (proto, proc, *args) in enumerate(CALLS):
    call = struct.pack(">6I", 0x7001 + 16 * n + proc, 0, 2, 100000, 2, proc) + bytes(16) + \
        struct.pack(">%dI" % len(args), *args)
    if proto == "udp":
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.settimeout(5)
        s.sendto(call, ("10.99.0.2", 111))
        reply = s.recv(9000)
    else:
        s = socket.create_connection(("10.99.0.2", 111), timeout=5)
        s.sendall(struct.pack(">I", 0x80000000 | len(call)) + call)
        reply = b""
        while len(reply) < 4 or len(reply) < 4 + (struct.unpack(">I", reply[:4])[0] & 0x7fffffff):
            more = s.recv(9000)
            if not more:
                break
            reply += more
        reply = reply[4:]
    s.close()
    words = struct.unpack(">%dI" % (len(reply) // 4), reply[:len(reply) // 4 * 4])
    print("accepted" if words[1:3] == (1, 0) and words[5] == 0 else "refused", *words[6:])
"""

# Status-monitor calls from the host: SM_MON of the host (refused: not
# local), then SM_NOTIFY that the host rebooted with state 7.
STATD = r"""
import socket, struct
port = PORT
def string(s):
    b = s.encode()
    return struct.pack(">I", len(b)) + b + bytes(-len(b) % 4)
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("10.99.0.1", 0))
s.settimeout(5)
head = lambda xid, proc: struct.pack(">6I", xid, 0, 2, 100024, 1, proc) + bytes(16)
mon = string("10.99.0.1") + string("intruder") + struct.pack(">3I", 100021, 1, 24) + bytes(16)
s.sendto(head(0x5301, 2) + mon, ("10.99.0.2", port))
w = struct.unpack(">8I", s.recv(100)[:32])
print("mon", "accepted" if w[1:3] == (1, 0) and w[5] == 0 else "refused", w[6], w[7])
s.sendto(head(0x5302, 6) + string("10.99.0.1") + struct.pack(">I", 7), ("10.99.0.2", port))
w = struct.unpack(">6I", s.recv(100)[:24])
print("notify", "accepted" if w[1:3] == (1, 0) and w[5] == 0 else "refused")
"""


def make_export(root):
    if os.path.exists(root):
        shutil.rmtree(root)
    os.makedirs(root)
    with open(os.path.join(root, "hello.txt"), "w") as f:
        f.write("hello from the host\n")


def main():
    run = nfs_lab.Run("lockd.klog", make_export)

    def log_checks(log):
        run.check("Oops" not in log and "Kernel panic" not in log and "lockd_up:" not in log and
                  "lockd_down:" not in log, "no oops and no lockd start or stop complaint in the kernel log",
                  log[-3000:])

    # at eight times the host's clock: the shell's sleeps and the monitor's
    # tries of a second each are emulated time, and three such tries of a
    # call to the host's rpcbind are still a third of a host second
    return run.main(lambda lab, con: session(lab, con, run), 300, log_checks, multiple=8)


def mappings(text):
    """(program, version, protocol) -> port of rpcinfo's lines."""
    found = {}
    for m in re.finditer(r"^\s*(\d+)\s+(\d+)\s+(udp|tcp)\s+(\d+)(?:\s+\S+)?\s*$", text or "", re.M):
        found[(int(m.group(1)), int(m.group(2)), m.group(3))] = int(m.group(4))
    return found


def session(lab, con, run):
    check = run.check
    cmd = nfs_lab.shell(con, check)
    nfs_lab.ready_for_mounts(cmd)

    runner = lab.python_runner()  # its start while the shell's commands run

    def host_python(script):
        """What a host program printed, or how it failed."""
        try:
            return runner(script, timeout=30)
        except RuntimeError as e:
            return str(e)

    def pmap(*calls):
        """The answers to portmapper calls (PROTO, PROC, ARG...), one
        program for all."""
        lines = host_python(f"CALLS = {list(calls)!r}\n" + PMAP).splitlines()
        return [line.split() for line in lines] + [["no answer"]] * (len(calls) - len(lines))

    booted = mappings(cmd("rpcinfo"))
    check(booted.get((100000, 2, "udp")) == 111 and booted.get((100000, 2, "tcp")) == 111,
          "the portmapper runs from boot on UDP and TCP port 111", str(booted))
    statd_port = booted.get((100024, 1, "udp"))
    check(statd_port is not None, "the status monitor registered program 100024 version 1", str(booted))
    check(not any(k[0] == 100021 for k in booted), "no lock manager before a mount", str(booted))

    got = pmap(("udp", 3, 100024, 1, 17, 0), ("tcp", 3, 100024, 1, 17, 0), ("udp", 1, 300001, 1, 17, 4242))
    for proto, answer in zip(("udp", "tcp"), got):
        check(answer == ["accepted", str(statd_port)], f"the host's GETPORT over {proto.upper()} finds the monitor",
              str(answer))
    check(got[2] == ["accepted", "0"], "a SET from the host is refused", str(got[2]))

    cmd(f"mount -t nfs -o nolock {HOST}:/ /nfs", "", "mount with nolock")
    check("lockd" not in (cmd("ps") or ""), "a nolock mount starts no lockd")
    cmd("umount /nfs", "")

    cmd(f"mount -t nfs {HOST}:/ /nfs", "", "mount with the lock manager")
    ps = cmd("ps") or ""
    check(re.search(r"^\s*\d+\s+\d+\s+\S\s+\[lockd\]$", ps, re.M) is not None, "lockd runs after the mount", ps)
    mounted = mappings(cmd("rpcinfo"))
    want = [(100021, v, p) for v in (1, 3) for p in ("udp", "tcp")]
    check(all(k in mounted for k in want), "lockd registered 100021 versions 1 and 3 over UDP and TCP",
          str(mounted))
    host_text = lab.run("rpcinfo", "-p", HANDHELD, timeout=30).stdout
    host_view = mappings(host_text)
    check(all(host_view.get(k) == mounted.get(k) for k in want),
          "the host's rpcinfo over the tap sees the same mappings", host_text)

    # A second mount only counts a user; SIGKILL while users remain is
    # flushed and lockd serves on; the first umount leaves it running.
    cmd("mkdir /nfs2", "")
    cmd(f"mount -t nfs {HOST}:/ /nfs2", "", "a second mount")
    pids = re.findall(r"^\s*(\d+)\s+\d+\s+\S\s+\[lockd\]$", cmd("ps") or "", re.M)
    check(len(pids) == 1, "one lockd for both mounts", str(pids))
    if pids:
        cmd(f"kill -9 {pids[0]}", "")
        still = re.findall(r"^\s*(\d+)\s+\d+\s+\S\s+\[lockd\]$", cmd("sleep 1; ps") or "", re.M)
        check(still == pids, "lockd killed while mounts remain keeps running", str(still))
    cmd("umount /nfs2", "")
    check("[lockd]" in (cmd("ps") or ""), "lockd stays while a mount remains")

    probed = cmd(f"/usr/tests/statd_probe {HOST}; echo $?") or ""
    check(re.search(r"^SM_MON stat 0 state \d*[13579]$", probed, re.M) is not None and probed.endswith("\n0\n"),
          "the status monitor takes an SM_MON from the handheld, with an odd state", probed)

    if statd_port:
        out = host_python(f"PORT = {statd_port}\n" + STATD)
        check(re.search(r"^mon accepted 1 \d+$", out, re.M) is not None, "an SM_MON from the host is refused", out)
        check("notify accepted" in out, "the monitor answers the host's SM_NOTIFY", out)
        told = con.wait(r"statd: 10\.99\.0\.1 rebooted \(state 7\): told 100021/1/24", 30)
        check(told is not None, "the monitor told lockd's procedure 24 of version 1, which answered",
              con.text()[-600:])
        con.send("")
        con.wait(r"\$ $", 10)

    # The state number: written once the root is writable, two further
    # (odd again) when the monitor starts anew.
    m = re.search(r"^SM_MON stat 0 state (\d+)$", probed, re.M)
    state = int(m.group(1)) if m else 0
    cmd("cat /etc/statd.state", f"{state}\n", "the state number is in /etc/statd.state once the root is writable")
    pid = re.search(r"^\s*(\d+)\s+\d+\s+\S\s+/bin/statd$", cmd("ps") or "", re.M)
    if pid:
        cmd(f"kill {pid.group(1)}", "")
        # It tries to tell the peer it watched, whose rpcbind knows no
        # status monitor; the line comes while the shell waits.
        con.send("/bin/statd &")
        gave_up = con.wait(r"statd: 10\.99\.0\.1 has no status monitor that answers: not told of the reboot", 30)
        check(gave_up is not None, "a restarted monitor tries to tell the peer it watched", con.text()[-600:])
        con.send("")
        con.wait(r"\$ $", 10)
        again = ""
        for _ in range(10):
            again = cmd(f"/usr/tests/statd_probe {HOST}") or ""
            if "SM_STAT" in again:
                break
        check(f"SM_MON stat 0 state {state + 2}\n" in again, "a restarted monitor's state is two further",
              again)
        cmd("cat /etc/statd.state", f"{state + 2}\n", "and its file says so")

    cmd("umount /nfs", "")
    # The umount returns once lockd has said it ends; its last steps and
    # init's reaping may still be under way.
    live = r"^\s*\d+\s+\d+\s+[^Z\s]\s+\[lockd\]$"
    ps = ""
    for _ in range(10):
        ps = cmd("ps") or ""
        if not re.search(live, ps, re.M):
            break
        cmd("sleep 1")
    check(re.search(live, ps, re.M) is None, "lockd stops with the last mount", ps)
    after = mappings(cmd("rpcinfo"))
    check(not any(k[0] == 100021 for k in after), "lockd's mappings went with it", str(after))


if __name__ == "__main__":
    sys.exit(main())
