#!/usr/bin/env python3
"""The figure of a lock's round trip over the tap: F_SETLK of a write lock
and its unlock on an NFS file, each an NLM call to the NLM test peer
(nlm_peer, beside the NFS test peer on rpcbind) on a tap in a network
namespace of the test's own (netlab.py):

  check_nlm_round.py --emu EMU --kernel KERNEL --disk ROOT_IMAGE --peer NFS_PEER --nlm-peer NLM_PEER --dir DIR

lock_round runs PAIRS pairs, and once with none; the monitor's `stats`
around each run gives the handheld's emulated instructions and seconds, and
the run with none (the program's start and end, and the reading of the
counts) is taken from the other. Each pair is a LOCK and an UNLOCK in the
peer's log. Exit 77 when no lab can be made here.
"""
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import netlab  # noqa: E402
import nfs_lab  # noqa: E402

HOST = nfs_lab.HOST
HANDHELD = "10.99.0.2"
PAIRS = 50
# Both peers in rpcbind's mount namespace (run_peer.sh), ended together.
PEERS = ('trap \'kill $n $l 2>/dev/null\' TERM; "$0" --root "$1" & n=$!; '
         '"$2" --log "$3" --name ' + HOST + ' & l=$!; wait $l; kill $n')


def main():
    t = nfs_lab.BesidePeer("--nlm-peer", "nlm.log", "round.klog")
    with open(os.path.join(t.export, "f"), "wb") as f:
        f.write(bytes(4096))
    v = netlab.Verdicts()

    def calls():
        text = t.log()
        return len(re.findall(rf"^call (?:LOCK|UNLOCK) vers=1 from={re.escape(HANDHELD)}:", text, re.M))

    def session(lab, con):
        v(netlab.wait_for(lambda: "100021" in lab.run("rpcinfo", "-p", "127.0.0.1").stdout, 20, 0.1),
          "the NLM peer is registered with rpcbind")
        cmd = nfs_lab.shell(con, v)
        nfs_lab.ready_for_mounts(cmd)
        cmd(f"mount -t nfs {HOST}:/ /nfs", "", "mount")
        # the first lock binds to the peer's lock manager and has it watched
        cmd("/usr/tests/lock_round /nfs/f 1", "1 pairs\n", "a first pair")
        runs = {}
        for n in (0, PAIRS):
            before = calls()
            t0 = nfs_lab.monitor_stats(con)
            out = cmd(f"/usr/tests/lock_round /nfs/f {n}")
            t1 = nfs_lab.monitor_stats(con)
            v(out == f"{n} pairs\n" and calls() - before == 2 * n, f"{n} pairs, each a LOCK and an UNLOCK",
              f"{out!r}, {calls() - before} calls")
            if t0 and t1:
                runs[n] = (t1[0] - t0[0], t1[1] - t0[1])
        v(len(runs) == 2, "the monitor gives the counts")
        if len(runs) == 2:
            ins = (runs[PAIRS][0] - runs[0][0]) / PAIRS
            secs = (runs[PAIRS][1] - runs[0][1]) / PAIRS
            print(f"figure: F_SETLK + unlock on an NFS file over the tap: {ins:.0f} instructions and "
                  f"{secs * 1000:.2f} emulated ms a pair (a run of {PAIRS} less a run of none; idle while waiting included)")
        cmd("umount /nfs", "", "umount")

    return t.run(PEERS, v, session, 300)


if __name__ == "__main__":
    sys.exit(main())
