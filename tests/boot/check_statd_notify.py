#!/usr/bin/env python3
"""The status monitor's reboot notices, from the product image's shell,
against a status monitor of the host's (sm_listener, registered with
rpcbind beside the NFS test peer) on a tap in a network namespace of the
test's own (netlab.py):

  check_statd_notify.py --emu EMU --kernel KERNEL --disk ROOT_IMAGE --peer NFS_PEER --listener SM_LISTENER --dir DIR

The monitor keeps the peers it watches (SM_MON through statd_probe) in
/etc/statd.peers; a monitor started anew sends each of them an SM_NOTIFY
with the handheld's node name and its new state, from a privileged port,
to the port the peer's portmapper names (a peer with no monitor costs
bounded retries and does not keep the others from being told), then
forgets them: the file is empty and a further start tells nobody. Exit 77
when no lab can be made here.
"""
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import netlab  # noqa: E402
import nfs_lab  # noqa: E402

HOST = nfs_lab.HOST
HANDHELD = "10.99.0.2"
NOBODY = "10.99.0.3"  # no machine answers there
# Both in rpcbind's mount namespace (run_peer.sh), ended together.
PEERS = ('trap \'kill $n $l 2>/dev/null\' TERM; "$0" --root "$1" & n=$!; '
         '"$2" "$3" 600 & l=$!; wait $l; kill $n')
NOTIFY = re.compile(r"^notify (\S+) (\d+) from ([\d.]+):(\d+)$", re.M)
STATD = r"^\s*(\d+)\s+\d+\s+\S\s+/bin/statd$"


def main():
    t = nfs_lab.BesidePeer("--listener", "sm.log", "statd.klog")
    v = netlab.Verdicts()
    log = t.log

    def session(lab, con):
        v(netlab.wait_for(lambda: "ready" in log(), 20, 0.01), "the host's status monitor is registered")
        cmd = nfs_lab.shell(con, v)
        nfs_lab.ready_for_mounts(cmd)
        node = (cmd("uname -n") or "").strip()
        v(HOST not in (cmd("cat /etc/statd.peers") or ""), "no peers kept before a watch")
        for peer in (NOBODY, HOST):
            out = cmd(f"/usr/tests/statd_probe {peer}") or ""
            m = re.search(r"^SM_MON stat 0 state (\d+)$", out, re.M)
            v(m is not None, f"the monitor watches {peer}", out)
        state = int(m.group(1)) if m else 0
        cmd("cat /etc/statd.peers", f"{NOBODY}\n{HOST}\n", "the watched peers are kept, each once")

        def restart():
            pid = re.search(STATD, cmd("ps") or "", re.M)
            v(pid is not None, "the monitor runs")
            if pid:
                cmd(f"kill {pid.group(1)}")
            con.send("/bin/statd &")

        restart()
        told = netlab.wait_for(lambda: NOTIFY.search(log()), 60, 0.01)
        v(bool(told), "the host's monitor gets an SM_NOTIFY after the restart", log())
        if told:
            name, new_state, addr, port = told.groups()
            v(name == node and int(new_state) == state + 2,
              f"it names the handheld ({name}, {node}) and its new state ({new_state}, {state + 2})")
            v(addr == HANDHELD and int(port) < 1024, f"from the handheld's privileged port ({addr}:{port})")
        v(con.wait(rf"statd: {re.escape(NOBODY)} has no status monitor that answers: not told of the reboot", 30)
          is not None, "a peer without a monitor is given up after bounded retries", con.text()[-800:])
        v(con.wait(rf"statd: told {re.escape(HOST)} of the reboot \(state {state + 2}\)", 30) is not None,
          "the monitor says whom it told", con.text()[-800:])
        con.send("")
        con.wait(r"\$ $", 10)
        cmd("cat /etc/statd.peers", "", "then it forgets them")

        restart()
        out = ""
        for _ in range(10):
            out = cmd(f"/usr/tests/statd_probe {HOST}") or ""
            if "SM_STAT" in out:
                break
        v(f"SM_STAT stat 0 state {state + 4}\n" in out, "a further start serves with the next state", out)
        v(len(NOTIFY.findall(log())) == 1, "and tells nobody", log())

    # at eight times the host's clock: the tries of a second each at the
    # peer that has no monitor are emulated time, and the three tries of a
    # call to the host's rpcbind or monitor still a third of a host second
    return t.run(PEERS, v, session, 300, multiple=8)


if __name__ == "__main__":
    sys.exit(main())
