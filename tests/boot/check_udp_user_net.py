#!/usr/bin/env python3
"""UDP on the user-mode network (libslirp) with the product image:

  check_udp_user_net.py --emu EMU --kernel KERNEL --disk ROOT_IMAGE --dir DIR

The card is on net=user with hostfwd=udp:H-:7000 (H a free loopback port).
From the shell, with eth0 10.0.2.15: the handheld's `nc -u` reaches a UDP
server of the host's on 127.0.0.1 through the NAT (as 10.0.2.2) and gets
its words back in capitals; then, for each size, the host sends one
datagram of random bytes through the forward to the handheld's
`nc -u -l 7000`, which keeps it in a file, and the handheld's `nc -u` sends
the file back through the NAT: the host's server must get the same bytes
in one datagram. Nothing leaves the host: the library sends from and
listens on 127.0.0.1 only.
"""
import argparse
import os
import re
import socket
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import netlab  # noqa: E402
from check_tcp_user_net import free_port  # noqa: E402

# 8192 and 65507 bytes come in pieces through the NAT both ways.
SIZES = [1, 1472, 8192, 65507]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--emu", required=True)
    ap.add_argument("--kernel", required=True)
    ap.add_argument("--disk", required=True)
    ap.add_argument("--dir", required=True)
    a = ap.parse_args()
    netlab._modules_or_reexec(["pexpect"])
    os.makedirs(a.dir, exist_ok=True)
    klog = os.path.join(a.dir, "udp_user_net.klog")
    v = netlab.Verdicts()

    # the host's server: each datagram kept; words answered in capitals,
    # the test's datagrams (a zero byte first) with their length
    srv = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
    srv.bind(("127.0.0.1", 0))
    srv.settimeout(0.5)
    got, stop = [], threading.Event()

    def serve():
        while not stop.is_set():
            try:
                d, peer = srv.recvfrom(70000)
            except socket.timeout:
                continue
            except OSError:
                return
            got.append(d)
            srv.sendto(b"got %d\n" % len(d) if d[:1] == b"\0" else d.upper(), peer)
    t = threading.Thread(target=serve, daemon=True)
    t.start()
    port = srv.getsockname()[1]

    fwd = free_port()
    # eight times host speed: nc's waits are emulated seconds (its 2 s for
    # an answer a quarter of a host second, the host's server answering at
    # once); the boot waits on no peer, its clock runs free
    cmd = [a.emu, "--realtime=8", "--realtime-from", str(netlab.PROMPT_SECONDS), "--max-seconds", "600", "--card", f"0:ne2000,net=user,hostfwd=udp:{fwd}-:7000",
           "--klog", f"file:{klog}", "--net-dump", os.path.join(a.dir, "udp_user_net.pcap"), "--snapshot",
           "--disk", a.disk, a.kernel, "root=/dev/hda1", "rw", "hdb=noprobe", "ide1=noprobe"]
    con = netlab.spawn_console(cmd)
    try:
        if not con.wait(r"\$ $", 90):
            print(con.text()[-2000:])
            return v(False, "a shell prompt") and 1
        v(con.command("ifconfig eth0 10.0.2.15 netmask 255.255.255.0 up") == "", "eth0 up as 10.0.2.15")
        out = con.command(f"echo through the nat | nc -u -w 2 10.0.2.2 {port}", timeout=40)
        v("THROUGH THE NAT" in (out or "").split("\n") and got[:1] == [b"through the nat\n"],
          "the handheld's nc -u reaches the host's server and gets its answer", repr((out, got[:1])))

        host = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        host.bind(("127.0.0.1", 0))
        for n in SIZES:
            data = b"\0" + os.urandom(n - 1)
            del got[:]
            con.command("rm -f /tmp/dgram")
            con.command("nc -u -l -w 3 7000 < /dev/null > /tmp/dgram &")
            # the listener is bound once /proc/net/udp shows its port
            bound = any("00000000:1B58" in (con.command("grep :1B58 /proc/net/udp") or "")
                        for _ in range(50))
            if not v(bound, f"{n} bytes: the handheld's nc -u -l is bound"):
                break
            host.sendto(data, ("127.0.0.1", fwd))
            # nc writes a datagram whole: once the file has all of it, it goes
            # back while the listener waits out its 3 s (the two waits side
            # by side)
            whole = any((con.command("wc < /tmp/dgram") or "").split()[2:] == [str(n)] for _ in range(100))
            back = con.command(f"nc -u -w 2 10.0.2.2 {port} < /tmp/dgram", timeout=40) if whole else None
            # the listener has done its part: it goes now, not at the end of
            # its 3 s (fg waits until it is gone and its port free)
            con.command("kill %1; fg", timeout=40)
            out = con.command("wc < /tmp/dgram")  # lines, words, bytes (after a job's notice, if any)
            counts = [l.split() for l in (out or "").split("\n") if re.fullmatch(r"\s*\d+\s+\d+\s+\d+\s*", l)]
            v(whole and bool(counts) and counts[-1][2] == str(n),
              f"{n} bytes: one datagram in through the forward", repr(out))
            v(len(got) == 1 and got[0] == data and f"got {n}" in (back or "").split("\n"),
              f"{n} bytes: back out through the NAT byte for byte",
              repr((back, [len(d) for d in got])))
        host.close()
        con.send("poweroff")
        con.end(30)
    finally:
        if con.p.isalive():
            con.p.terminate(force=True)
        stop.set()
        t.join(5)
        srv.close()
    text = open(klog, errors="replace").read() if os.path.exists(klog) else ""
    v("Oops" not in text and "Kernel panic" not in text, "no oops in the kernel log")
    return v.status()


if __name__ == "__main__":
    sys.exit(main())
