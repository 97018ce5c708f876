"""What the NFS boot tests share: the NFS test peer (nfs_peer) started on
the lab's tap with rpcbind, the product image booted against it up to its
shell prompt, the session run, and the peer ended again."""
import os
import subprocess

import netlab

HOST = "10.99.0.1"
RUN_PEER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "nfs_peer", "run_peer.sh")


def with_peer(lab, a, check, peer_args, klog, session, seconds, dump=None):
    """Runs session(con) against the peer; 1 when it could not start."""
    lab.host("ip", "addr", "add", HOST + "/24", "dev", "tap0")
    peer = lab.background(RUN_PEER, a.peer, *peer_args)
    try:
        registered = netlab.wait_for(lambda: "100003" in lab.run("rpcinfo", "-p", "127.0.0.1").stdout, 20, 0.1)
        check(bool(registered), "the peer is registered with rpcbind")
        if not registered:
            return 1
        # four times host speed: the client's retries, the flush daemon and
        # the shell's sleeps are emulated time
        con = lab.boot(a.emu, ["--klog", f"file:{klog}", "--snapshot", "--disk", a.disk, a.kernel, "root=/dev/hda1",
                               "hdb=noprobe", "ide1=noprobe"], dump=dump, seconds=seconds, multiple=4)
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
