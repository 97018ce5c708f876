#!/usr/bin/env python3
"""POSIX locks on an NFS file from the product image's shell, against the
NFS test peer and the NLM test peer (nlm_peer) on a tap in a network
namespace of the test's own (netlab.py):

  check_nlm_lab.py --emu EMU --kernel KERNEL --disk ROOT_IMAGE --peer NFS_PEER --nlm-peer NLM_PEER --dir DIR

/bin/lock's F_GETLK, F_SETLK and F_SETLKW reach the NLM peer as version 1
TEST and LOCK calls; a range a host process holds is reported with its
holder and refused; a blocked F_SETLKW is woken by the peer's GRANTED (and
by GRANTED_MSG, answered with GRANTED_RES); a signal to a blocked process
cancels its request once the wait runs out; two handheld processes contend
on the NFS file as on a local one, and the unlock of the holder's exit is
sent for it; after the peer reboots and notifies the handheld's status
monitor, the lock still held is reclaimed, and a new lock waits out the
peer's grace period; a second reboot reclaims it again, its holder's
unlock then reaches the peer, and no reclaimer is left a zombie. The
reboots (--part reboots) are an entry of their own, with a lab of its own
beside the rest (--part locks).
The peer's log is the judge: the cookies (4 bytes of a counter from
0x1234, kept by re-sent calls), the status-monitor state and the owner
("PID@NODE" with the process id as svid) of every call. Exit 77 when no
lab can be made here.
"""
import argparse
import os
import re
import shutil
import sys
import threading
import time
import types

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import netlab  # noqa: E402
import nfs_lab  # noqa: E402

HOST = nfs_lab.HOST
HANDHELD = "10.99.0.2"
HOST_SVID = 77  # the host process's
SPEED = 32  # emulated seconds a host second: the waits of 30 s are the client's
# A lock that does not wait has it within milliseconds of the answer: four
# emulated seconds of no "locked" show that it waits.
STILL = 4 / SPEED
# Both peers in rpcbind's mount namespace (run_peer.sh), ended together.
PEERS = ('trap \'kill $n $l 2>/dev/null\' TERM; "$0" --root "$1" & n=$!; '
         '"$2" --log "$3" --control "$4" --name ' + HOST + ' --grace 60 & l=$!; wait $l; kill $n')

CALL = re.compile(r"^call (\w+) (.*?) -> (.*)$")


def calls(log):
    """The handheld's calls in the peer's log: (procedure, fields, answer)."""
    out = []
    for line in log.splitlines():
        m = CALL.match(line)
        if m:
            fields = dict(w.split("=", 1) for w in m.group(2).split() if "=" in w)
            if fields.get("from", "").startswith(HANDHELD + ":"):
                out.append((m.group(1), fields, m.group(3)))
    return out


def main():
    ap = argparse.ArgumentParser()
    for option in ("--emu", "--kernel", "--disk", "--peer", "--nlm-peer", "--dir"):
        ap.add_argument(option, required=True)
    ap.add_argument("--part", choices=("locks", "reboots"), default="locks")
    a = ap.parse_args()
    os.makedirs(a.dir, exist_ok=True)
    export = os.path.join(a.dir, "export")
    log_path = os.path.join(a.dir, "nlm.log")
    control = os.path.join(a.dir, "nlm.control")
    klog = os.path.join(a.dir, "nlm.klog")
    if os.path.exists(export):
        shutil.rmtree(export)
    os.makedirs(export)
    with open(os.path.join(export, "f"), "wb") as f:
        f.write(bytes(4096))
    for p in (log_path, control):
        if os.path.exists(p):
            os.remove(p)
    v = netlab.Verdicts()
    node = []  # the handheld's node name

    def log():
        return open(log_path).read() if os.path.exists(log_path) else ""

    def wait_log(pattern, timeout=30, after=0):
        """The first match of pattern in the log past offset `after`."""
        r = re.compile(pattern, re.M)
        return netlab.wait_for(lambda: r.search(log(), after), timeout, 0.01)

    def command(line, answer, timeout=30):
        """A control command to the NLM peer; its answer line's match."""
        at = len(log())
        fd = os.open(control, os.O_WRONLY | os.O_NONBLOCK)
        os.write(fd, (line + "\n").encode())
        os.close(fd)
        return wait_log(answer, timeout, at)

    def body(lab):
        peer = types.SimpleNamespace(emu=a.emu, kernel=a.kernel, disk=a.disk, peer="/bin/sh")
        args = ["-c", PEERS, a.peer, export, a.nlm_peer, log_path, control]
        if nfs_lab.with_peer(lab, peer, v, args, klog, lambda con: session(lab, con), 600, multiple=SPEED):
            return 1
        klog_text = open(klog, errors="replace").read() if os.path.exists(klog) else ""
        v(not re.search(r"Oops|Kernel panic|lockd: failed|unexpected", klog_text),
          "no oops, failed reclaim or unexpected status in the kernel log", klog_text[-3000:])
        judge(log())
        return v.status()

    def session(lab, con):
        v(netlab.wait_for(lambda: "100021" in lab.run("rpcinfo", "-p", "127.0.0.1").stdout, 20, 0.1),
          "the NLM peer is registered with rpcbind")
        cmd = nfs_lab.shell(con, v)
        nfs_lab.ready_for_mounts(cmd)
        node.append(cmd("uname -n").strip())
        cmd(f"mount -t nfs {HOST}:/ /nfs", "", "mount")
        cmd("echo local > /f", "")

        def synced():
            """Waits for the shell's prompt after what a job printed."""
            con.send("echo synced")
            return con.wait(r"\r\nsynced\r?\n\$ $", 20) is not None

        def holder(line):
            """Starts a job holding a lock; its process id, once it holds it."""
            con.send(line + " &")
            m = con.wait(r"\[\d+\] (\d+)\r?\n", 10)
            locked = con.wait(r"locked\r?\n", 20) is not None
            synced()
            return int(m.group(1)) if m and locked else -1

        def quiet(out):
            """A command's output without the shell's notices of ended jobs."""
            return "".join(line for line in out.splitlines(True) if not line.startswith("["))

        def locks():
            """The host process's locks, GRANTED and GRANTED_MSG, a cancel,
            two handheld processes contending."""
            # F_GETLK of a free range, then of one a host process holds
            cmd("lock -t /nfs/f 0 10", "free\n", "F_GETLK of a free range: free")
            first = wait_log(r"^call TEST .* fh=([0-9a-f]{64}) .* -> granted$", 5)
            if not v(bool(first), "... a TEST reached the NLM peer", log()[-2000:]):
                return
            fh = first.group(1)
            v(bool(command(f"hold {fh} 100 10 1 {HOST_SVID}", r"control hold -> held")),
              "the host process holds 100-109")
            cmd("lock -t /nfs/f 95 10", f"held write pid {HOST_SVID} start 100 len 10\n",
                "F_GETLK of an overlapping range names the host process")
            cmd("lock -r /nfs/f 105 1; echo $?", "lock: /nfs/f: Resource temporarily unavailable\n1\n",
                "F_SETLK of a range the host process holds fails with EAGAIN")

            # a signal to a blocked process: its wait runs out, then the
            # request is cancelled at the peer and the signal acts; the
            # cases below run while it waits (its range held by another
            # host process, which their releases leave alone)
            command(f"hold {fh} 400 10 1 {HOST_SVID + 1}", r"control hold -> held")
            waiting_at = len(log())
            con.send("lock -w /nfs/f 400 10 &")
            m = con.wait(r"\[(\d+)\] (\d+)\r?\n", 10)
            waiter, waiter_job = (int(m.group(2)), m.group(1)) if m else (-1, "1")
            v(bool(wait_log(rf"^call LOCK .* svid={waiter} .* offset=400 len=10 .*block=1 .*-> blocked$", 20,
                            waiting_at)), "another F_SETLKW is blocked at the peer")
            synced()
            sent = time.time()
            cmd(f"kill {waiter}")
            cancelled = {}

            def cancel_seen():
                cancelled["line"] = wait_log(rf"^call CANCEL .* svid={waiter} .* offset=400 len=10 .* -> granted "
                                             r"\(was waiting\)$", 40, waiting_at)
                cancelled["after"] = time.time() - sent

            watch = threading.Thread(target=cancel_seen)
            watch.start()

            def woken(callback):
                """An F_SETLKW of the host process's 100-109, blocked, then told
                by `callback` when the host process lets go; the match of the
                peer's line of it (cookie, answer) and where the case began in
                the log."""
                command(f"callback {callback}", rf"control callback -> {callback}")
                at = len(log())
                con.send("lock -w -s 0 -u /nfs/f 100 10")
                v(bool(wait_log(r"^call LOCK .* offset=100 len=10 .*block=1 .*-> blocked$", 20, at)),
                  f"F_SETLKW of the held range is blocked at the peer ({callback})")
                v(con.wait(r"locked", STILL) is None, "... and waits")
                told = command(f"release {HOST_SVID}",
                               rf"^send {callback.upper()} .* cookie=(\w+) .* offset=100 len=10 -> (\w+)$")
                v(con.wait(r"locked\r?\n", 20) is not None and con.wait(r"unlocked\r?\n", 20) is not None,
                  "... and takes the lock when the host process lets go")
                con.wait(r"\$ $", 20)
                return told, at

            told, _ = woken("granted")
            v(bool(told) and told.group(2) == "0", "the peer's GRANTED finds the waiter")
            command(f"hold {fh} 100 10 1 {HOST_SVID}", r"control hold -> held")
            told, at = woken("granted_msg")
            res = rf"^call proc=15 vers=1 from={HANDHELD}:\d+ cookie={told.group(1) if told else '-'} -> status 0$"
            v(bool(told) and bool(wait_log(res, 20, at)),
              "the peer's GRANTED_MSG is answered by a GRANTED_RES of granted")
            command("callback granted", r"control callback -> granted")

            # while the killed one still waits its wait out: two processes
            # of the handheld contend on other ranges, as on a local file; the
            # holders keep their locks until they are killed, which a job
            # started with the waiting F_SETLKW does once it has waited
            # two emulated seconds
            paths = ("/nfs/f", "/f")
            holders = [holder(f"lock {path} 0 10") for path in paths]
            seconds = [quiet(cmd(f"lock {path} 5 1; echo $?")) for path in paths]
            thirds = [quiet(cmd(f'sh -c "sleep 2; kill {pid}" & lock -w -s 0 -u {path} 5 10', timeout=60))
                      for path, pid in zip(paths, holders)]
            first = holders[0]
            on_nfs, on_local = ([holders[k] > 0, seconds[k].replace(paths[k], "FILE"), thirds[k]] for k in (0, 1))
            watch.join()
            waited = cancelled["after"]
            v(bool(cancelled["line"]) and waited > 30 / SPEED / 2,
              f"... a signal cancels it once its wait has run out ({waited:.1f} s)")
            cmd(f"fg %{waiter_job}", timeout=30)  # the job's end, told or waited for
            v("lock -w /nfs/f 400" not in cmd("jobs"), "... and then ends the process")
            command("release", r"control release -> done")
            v(on_nfs == on_local and on_nfs[0] and on_nfs[1] == "lock: FILE: Resource temporarily unavailable\n1\n"
              and on_nfs[2] == "locked\nunlocked\n",
              "two handheld processes contend on the NFS file as on a local one", f"nfs {on_nfs}\nlocal {on_local}")
            v(bool(re.search(rf"^call UNLOCK .* svid={first} .* offset=0 len=10 -> granted$", log(), re.M)),
              "the holder's exit sends its unlock")

        def reboots():
            """A lock held across two reboots of the peer."""
            # the peer reboots: the lock still held is reclaimed
            keeper = holder("lock -s 100000 /nfs/f 200 10")
            v(keeper > 0, "a lock held across the reboot")
            at = len(log())
            command("restart", r"^start .*state=3", 10)
            v(bool(wait_log(rf"^send SM_NOTIFY to={HANDHELD} name={HOST} state=3 -> ok$", 20, at)),
              "the rebooted peer notifies the handheld's status monitor")
            v(bool(wait_log(rf"^call LOCK .* svid={keeper} .* offset=200 len=10 .*reclaim=1 .*-> granted$", 60, at)),
              "the handheld reclaims the lock in the grace period")
            v(bool(command("dump", rf"^table .* svid={keeper} .* start=200 end=209 ")),
              "... and the rebooted peer holds it")
            synced()  # past what the handheld's status monitor said
            at = len(log())
            con.send("lock -s 0 -u /nfs/f 300 10")
            v(bool(wait_log(r"^call LOCK .* offset=300 len=10 .*reclaim=0 .*-> denied_grace_period$", 20, at)),
              "a new lock in the peer's grace period is refused for now")
            v(con.wait(r"locked", STILL) is None, "... and waits")
            command("endgrace", r"control endgrace -> done")
            v(bool(wait_log(r"^call LOCK .* offset=300 len=10 .*reclaim=0 .*-> granted$", 30, at)),
              "... then it is sent again and granted")
            v(con.wait(r"locked\r?\nunlocked\r?\n", 20) is not None and con.wait(r"\$ $", 10) is not None,
              "... and the process has its lock")

            # a second reboot: the lock got back is got back again, and then
            # its holder's unlock reaches the peer
            at = len(log())
            command("restart", r"^start .*state=5", 10)
            v(bool(wait_log(rf"^call LOCK .* svid={keeper} .* offset=200 len=10 .*reclaim=1 .*-> granted$", 20, at)),
              "a second reboot of the peer reclaims the lock again")
            synced()
            command("endgrace", r"control endgrace -> done")
            at = len(log())
            v(quiet(cmd(f"kill {keeper}")) == "", "the lock's holder killed")
            v(bool(wait_log(rf"^call UNLOCK .* svid={keeper} .* offset=200 len=10 -> granted$", 20, at)),
              "... its unlock reaches the peer")
            at = len(log())
            table = command("dump", r"^table locks=\d+ waiters=\d+$")
            v(bool(table) and not re.search(rf"^table .* svid={keeper} ", log()[at:table.end()], re.M),
              "... and the peer holds the lock no more", log()[at:])
            # every reclaimer has ended and been reaped (the killed holder is
            # the shell's to reap)
            procs = quiet(cmd("ps"))
            zombies = [line for line in procs.splitlines()
                       if re.match(r"^\s*(\d+)\s+\d+ Z ", line) and line.split()[0] != str(keeper)]
            v("PID" in procs and not zombies, "no zombie left after two reboot notices", procs)

        {"locks": locks, "reboots": reboots}[a.part]()

    def judge(text):
        client = calls(text)
        v(bool(client) and all(f.get("vers") == "1" for _, f, _ in client),
          f"all {len(client)} calls of the handheld are NLM version 1")
        # cookies: 4 bytes of the counter, a re-sent call keeps its own
        seen, last, bad = {}, None, []
        for proc, f, _ in client:
            c = f.get("cookie", "")
            what = (proc, f.get("svid"), f.get("offset"), f.get("len"))
            if len(c) != 8:
                bad.append(f"{proc} cookie {c}")
                continue
            n = int.from_bytes(bytes.fromhex(c), "little")
            if n in seen:
                if seen[n] != what:
                    bad.append(f"cookie {c} reused by {what} after {seen[n]}")
                continue
            if last is None and n != 0x1234 or last is not None and n <= last:
                bad.append(f"cookie {c} of {what} after {last:#x}" if last else f"first cookie {c}")
            seen[n], last = what, n
        v(not bad, "cookies: from 0x1234 on, one per call, kept by its re-sends", "\n".join(bad))
        states = [f.get("state") for proc, f, _ in client if proc == "LOCK"]
        v(len(states) > 1 and len(set(states[1:])) == 1 and states[1] != "0",
          "every lock after the first carries the status monitor's state", states)
        name = node[0] if node else "?"
        owners = []
        for proc, f, _ in client:
            oh, svid = f.get("oh", ""), f.get("svid")
            if f.get("caller") != name or not oh.endswith("@" + name):
                owners.append(f"{proc} caller {f.get('caller')} oh {oh}")
            elif (oh == f"{svid}@{name}") == (f.get("reclaim") == "1"):
                # a reclaim is sent by the reclaimer, for the lock's process
                owners.append(f"{proc} svid {svid} oh {oh} reclaim {f.get('reclaim')}")
        v(not owners, f"owners are PID@{name} with the process id as svid", "\n".join(owners))

    return netlab.main(body)


if __name__ == "__main__":
    sys.exit(main())
