#!/usr/bin/env python3
"""An unanswered connect to the end, in emulated time:

  check_tcp_syn_retry.py --emu EMU --kernel KERNEL --disk ROOT_IMAGE --dir DIR

The emulator runs on a tap of the test's own namespace (netlab.py) without
--realtime: the peer (a static neighbour entry nobody owns) drops every
SYN, so nothing the host sends matters and the idle machine's clock races
through the wait. The product image's nc connects; from the emulator's
pcap dump (its own clock), the SYN goes out again 3, 9, 21, 45 and 93 s
after the first, and by /proc/uptime around the command the connect fails
with ETIMEDOUT 189 s after it began. Exit 77 when no lab can be made.
"""
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import netlab  # noqa: E402

PEER_MAC = "02:00:00:00:00:03"
SCHEDULE = (3, 9, 21, 45, 93)
GIVE_UP = 189


def main():
    a = netlab.product_options()
    klog = os.path.join(a.dir, "syn_retry.klog")
    pcap = os.path.join(a.dir, "syn_retry.pcap")
    v = netlab.Verdicts()

    def body(lab):
        con = lab.boot_to_shell(a, klog, dump=pcap, seconds=600, multiple=0)
        if not con:
            return 1
        for line in ("ifconfig eth0 10.99.0.2 netmask 255.255.255.0 up", f"arp -s 10.99.0.3 {PEER_MAC}"):
            v(con.command(line) == "", line)
        # one line: the shell reads no input between the stamps, so the idle
        # clock's races while typing stay outside them
        out = con.command("cat /proc/uptime; nc 10.99.0.3 6000 < /dev/null; echo nc=$?; cat /proc/uptime",
                          timeout=120) or ""
        up = [float(m.group(1)) for m in re.finditer(r"^(\d+\.\d+) ", out, re.M)]
        v("nc=1" in out and "nc: connect: Connection timed out" in out is not None, "the connect fails with ETIMEDOUT",
          out)
        took = up[1] - up[0] if len(up) == 2 else -1
        v(GIVE_UP <= took < GIVE_UP + 1.5, f"it gives up {GIVE_UP} s after it began, in emulated time ({took:.2f} s)")
        con.send("poweroff")
        con.end(30)
        r = subprocess.run(["tshark", "-r", pcap, "-Y", "ip.src==10.99.0.2 && tcp.dstport==6000 && tcp.flags==0x002",
                            "-T", "fields", "-e", "frame.time_epoch"], stdout=subprocess.PIPE,
                           stderr=subprocess.DEVNULL, text=True)
        syns = [float(t) for t in r.stdout.split()]
        after = [t - syns[0] for t in syns[1:]]
        v(len(after) == len(SCHEDULE) and all(abs(t - w) < 0.1 for t, w in zip(after, SCHEDULE)),
          "the SYN goes again " + ", ".join(map(str, SCHEDULE)) + " s after the first: " +
          " ".join("%.2f" % t for t in after))
        text = open(klog, errors="replace").read() if os.path.exists(klog) else ""
        v("Oops" not in text and "Kernel panic" not in text, "no oops in the kernel log")
        return v.status()

    return netlab.main(body)


if __name__ == "__main__":
    sys.exit(main())
