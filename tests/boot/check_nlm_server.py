#!/usr/bin/env python3
"""The handheld's lock manager as a remote client sees it, on a tap in a
network namespace of the test's own (netlab.py):

  check_nlm_server.py --emu EMU --kernel KERNEL --disk ROOT_IMAGE --peer NFS_PEER --client NLM_CLIENT --dir DIR

The product image mounts the NFS test peer's export, which starts its
lockd; the host finds lockd's port through the handheld's portmapper and
calls it with nlm_client (rpcgen's routines of nlm_prot.x on libtirpc):
NULL; TEST and LOCK answered with the grace period during it, a reclaiming
LOCK with "no locks"; LOCK_MSG answered empty and then by a LOCK_RES call
to the host's own NLM listener (registered with the lab's rpcbind) that
carries the cookie and the status; after the grace period "no locks" for
everything, as the handheld serves no files; GRANTED for a lock nobody
waits on denied; a 9-byte cookie and a 64-byte handle refused as garbage
arguments; the status monitor's notification refused from the host.
Exit 77 when no lab can be made here.
"""
import argparse
import os
import re
import shutil
import sys
import types

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import netlab  # noqa: E402
import nfs_lab  # noqa: E402

HOST = nfs_lab.HOST
HANDHELD = "10.99.0.2"
# clnt_stat values of the failed calls
RPC_PROCUNAVAIL, RPC_CANTDECODEARGS, RPC_SYSTEMERROR = 10, 11, 12
GRANTED, DENIED, NOLOCKS, BLOCKED, GRACE = range(5)
# emulated seconds a host second: lockd's grace period of 10 s is waited
# out in 0.6, with room for the calls made in it (two host programs, done
# some 30 ms after the mount's prompt)
SPEED = 16

# The listener beside the NFS peer in run_peer.sh's mount namespace, so
# that it registers with the lab's rpcbind; it ends with the peer.
PEERS = '"$0" listen "$1" "$2" & shift 2; exec "$@"'


def main():
    ap = argparse.ArgumentParser()
    for opt in ("--emu", "--kernel", "--disk", "--peer", "--client", "--dir"):
        ap.add_argument(opt, required=True)
    a = ap.parse_args()
    os.makedirs(a.dir, exist_ok=True)
    export = os.path.join(a.dir, "export")
    res_log = os.path.join(a.dir, "res.log")
    klog = os.path.join(a.dir, "nlm.klog")
    if os.path.exists(export):
        shutil.rmtree(export)
    os.makedirs(export)
    for f in (res_log, klog):
        if os.path.exists(f):
            os.remove(f)
    check = netlab.Verdicts()

    def body(lab):
        peer = types.SimpleNamespace(emu=a.emu, kernel=a.kernel, disk=a.disk, peer="sh")
        peer_args = ["-c", PEERS, a.client, res_log, "240", a.peer, "--root", export]
        if nfs_lab.with_peer(lab, peer, check, peer_args, klog,
                             lambda con: session(lab, con, check, a.client, res_log), 240, multiple=SPEED):
            return 1
        log = open(klog, errors="replace").read() if os.path.exists(klog) else ""
        check("lockd: bad cookie size 9 (only cookies under 8 bytes are supported.)" in log,
              "the 9-byte cookie is reported", log[-2000:])
        check("lockd: bad fhandle size 40 (should be 32)" in log, "the 64-byte handle is reported", log[-2000:])
        check(re.search(r"lockd: rejected NSM callback from 0a630001:\d+", log) is not None,
              "the notification from the host is reported", log[-2000:])
        check("Oops" not in log and "Kernel panic" not in log, "no oops in the kernel log", log[-3000:])
        return check.status()

    return netlab.main(body)


def session(lab, con, check, client, res_log):
    cmd = nfs_lab.shell(con, check)

    def res_lines():
        return open(res_log).read().splitlines() if os.path.exists(res_log) else []

    registered = netlab.wait_for(lambda: any(ln.startswith("listening") for ln in res_lines()), 20, 0.02)
    check(bool(registered), "the host's NLM listener is registered", "\n".join(res_lines()))

    nfs_lab.ready_for_mounts(cmd)
    # the mount starts lockd, and its grace period with it
    cmd(f"mount -t nfs {HOST}:/ /nfs", "", "the mount starts lockd")
    port = None
    out = lab.run("rpcinfo", "-p", HANDHELD).stdout
    m = re.search(r"^\s*100021\s+1\s+udp\s+(\d+)", out, re.M)
    check(m is not None, "lockd is registered with the handheld's portmapper", out)
    if not m:
        return
    port = m.group(1)

    def calls(*whats):
        r = lab.run(client, "call", HANDHELD, port, *whats, timeout=60)
        got = dict(ln.split(" ", 1) for ln in r.stdout.splitlines() if " " in ln)
        return {w: got.get(w, "missing: " + r.stdout.strip()) for w in whats}

    def expect(answers, wants, when):
        for w, want in wants.items():
            check(answers[w].split(" ")[0] == str(want), f"{when}: {w} answers {want}", f"  got {answers[w]!r}")

    # in the grace period (the first 10 s of lockd)
    got = calls("null", "test", "lock", "lock-reclaim", "lock-msg")
    expect(got, {"null": "void", "test": GRACE, "lock": GRACE, "lock-reclaim": NOLOCKS, "lock-msg": "void"},
           "in the grace period")
    cookie = got["lock-msg"].split(" ")[1] if got["lock-msg"].startswith("void ") else "?"
    res = netlab.wait_for(lambda: [ln for ln in res_lines() if ln.startswith(f"res 12 {cookie} ")], 20, 0.02)
    check(res == [f"res 12 {cookie} {GRACE}"], "LOCK_MSG is answered by a LOCK_RES carrying its cookie and status",
          "\n".join(res_lines()))

    # the grace period ends by itself
    over = netlab.wait_for(lambda: calls("test")["test"] == str(NOLOCKS), 40, 0.05)
    check(bool(over), "TEST answers no locks once the grace period is over")
    got = calls("test", "lock", "lock-reclaim", "lock-msg", "granted", "cookie9", "fh64", "notify", "share")
    expect(got, {"test": NOLOCKS, "lock": NOLOCKS, "lock-reclaim": NOLOCKS, "lock-msg": "void",
                 "granted": DENIED, "cookie9": f"rpc:{RPC_CANTDECODEARGS}", "fh64": f"rpc:{RPC_CANTDECODEARGS}",
                 "notify": f"rpc:{RPC_SYSTEMERROR}", "share": f"rpc:{RPC_PROCUNAVAIL}"},
           "after the grace period")
    cookie = got["lock-msg"].split(" ")[1] if got["lock-msg"].startswith("void ") else "?"
    res = netlab.wait_for(lambda: [ln for ln in res_lines() if ln.startswith(f"res 12 {cookie} ")], 20, 0.02)
    check(res == [f"res 12 {cookie} {NOLOCKS}"], "... and the LOCK_RES then says no locks", "\n".join(res_lines()))
    check(calls("null")["null"] == "void", "lockd still answers after the refusals")
    cmd("umount /nfs", "", "umount")


if __name__ == "__main__":
    sys.exit(main())
