#!/usr/bin/env python3
"""The route cache and ARP of the test image against the host's stack on a
tap (netlab.py), the in-kernel case routelab_host_peer playing the
handheld's part:

  check_route_lab.py --emu EMU --image TEST_IMAGE --dir DIR

The host's arping is answered by 10.99.0.2, and for 10.98.0.7 (a network
behind another device) by proxy ARP; ARP packets with bad lengths, types,
operations and addresses get no answer; a flood of requests from 1500
addresses leaves the neighbour table within its limit and memory as it
was. The handheld then resolves: three broadcast requests a second apart
for a silent address, unicast probes to the host after the 5 s delay.
Last a redirect from the gateway moves the cached route to 10.50.0.9 onto
10.99.0.3 and a fragmentation-needed message lowers its path MTU to 576.
tshark judges the emulator's dump. Exit 77 when no lab can be made here.
"""
import argparse
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import netlab  # noqa: E402

HANDHELD_MAC = "02:00:54:4d:52:01"
FLOOD = 1500

# (scapy's layers by name: a third of the start-up of scapy.all)
BAD_AND_FLOOD_SETUP = """
import threading
import time
from scapy.layers.l2 import Ether, ARP
from scapy.packet import Raw
from scapy.arch import get_if_hwaddr
from scapy.sendrecv import AsyncSniffer
from scapy.config import conf
me = get_if_hwaddr("tap0")
out = conf.L2socket(iface="tap0")
def sendp(p, iface=None, verbose=None):
    out.send(p)
def req(psrc, pdst="10.99.0.2", **kw):
    kw.setdefault("op", 1)
    return Ether(dst="ff:ff:ff:ff:ff:ff", src=me) / ARP(hwsrc=me, psrc=psrc, pdst=pdst, **kw)
bad = [
    Ether(dst="ff:ff:ff:ff:ff:ff", src=me, type=0x0806) / Raw(bytes(req("10.99.1.1")[ARP])[:20]),  # cut short
    req("10.99.1.2", hwlen=5), req("10.99.1.3", plen=6), req("10.99.1.4", hwtype=6),
    req("10.99.1.5", ptype=0x86dd), req("10.99.1.6", op=3), req("10.99.1.7", op=0),
    req("10.99.1.8", pdst="127.0.0.1"), req("10.99.1.9", pdst="224.0.0.1"),
    req("127.0.0.1"), req("224.1.1.1"),
]
# made before (one request's bytes with each sender's address put in:
# scapy's 1500 builds took most of a second), sent from one socket a
# quarter of a millisecond apart, each on its deadline (4 ms of the
# handheld's time at sixteen times the host's clock)
import socket
one = bytes(req("0.0.0.0"))
flood = [one[:28] + socket.inet_aton("10.99.%d.%d" % (16 + i // 250, 1 + i % 250)) + one[32:] for i in range({flood})]
""".replace("{flood}", str(FLOOD))

BAD_AND_FLOOD = netlab.PACED + """
print("flood seconds %.2f" % paced(flood, 0.00025, out.send))
time.sleep(0.075)
heard = []
listening = threading.Event()
sn = AsyncSniffer(iface="tap0", filter="arp and ether src {mac}", prn=heard.append, store=False,
                  started_callback=listening.set)
sn.start()
listening.wait(5)
for p in bad:  # 16 ms of the handheld's time apart
    sendp(p, iface="tap0", verbose=False)
    time.sleep(0.001)
# A good request last: the handheld answers in arrival order, so once its
# answer is back an answer to a bad one would be too.
sendp(req("10.99.2.1"), iface="tap0", verbose=False)
end = time.time() + 4
while time.time() < end and not [p for p in list(heard) if ARP in p and p[ARP].op == 2 and p[ARP].pdst == "10.99.2.1"]:
    time.sleep(0.02)
sn.stop()
answered = [p for p in heard if p[ARP].op == 2 and p[ARP].pdst.startswith("10.99.1.")]
print("bad answered", len(answered))
""".replace("{mac}", HANDHELD_MAC)

SIGNAL = """
sendp(Ether(dst="ff:ff:ff:ff:ff:ff", src=me) / ARP(op=1, hwsrc=me, psrc="{src}", pdst="10.99.0.2"), iface="tap0",
      verbose=False)
"""

# (after BAD_AND_FLOOD_SETUP, whose socket, sendp and names it uses)
FEEDBACK_SETUP = """
from scapy.layers.inet import IP, ICMP, UDP
"""
FEEDBACK = """
hh = "{mac}"
quoted = IP(src="10.99.0.2", dst="10.50.0.9", len=1500, proto=17, flags="DF") / UDP(sport=1024, dport=9)
redirect = Ether(dst=hh, src=me) / IP(src="10.99.0.1", dst="10.99.0.2") / ICMP(type=5, code=1, gw="10.99.0.3") / bytes(quoted)[:28]
# 400 ms of the handheld's time apart
for i in range(2):  # the first sets the new gateway resolving (the host answers at once)
    sendp(redirect, iface="tap0", verbose=False)
    time.sleep(0.025)
frag = Ether(dst=hh, src=me) / IP(src="10.99.0.1", dst="10.99.0.2") / ICMP(type=3, code=4, nexthopmtu=576) / bytes(quoted)[:28]
sendp(frag, iface="tap0", verbose=False)
time.sleep(0.025)
sendp(Ether(dst="ff:ff:ff:ff:ff:ff", src=me) / ARP(op=1, hwsrc=me, psrc="10.99.0.251", pdst="10.99.0.2"), iface="tap0", verbose=False)
""".replace("{mac}", HANDHELD_MAC)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--emu", required=True)
    ap.add_argument("--image", required=True)
    ap.add_argument("--dir", required=True)
    a = ap.parse_args()
    os.makedirs(a.dir, exist_ok=True)
    pcap = os.path.join(a.dir, "route_lab.pcap")
    check = netlab.Verdicts()

    def body(lab):
        lab.host("ip", "addr", "add", "10.99.0.1/24", "dev", "tap0")
        lab.host("ip", "addr", "add", "10.99.0.3/24", "dev", "tap0")
        host_mac = re.search(r"link/ether ([0-9a-f:]+)", lab.host("ip", "link", "show", "tap0")).group(1)
        # the host's program starts while the handheld boots (scapy's
        # imports and the flood's packets take a second and more); its
        # three steps in one interpreter, one scapy start
        bad_and_flood, signal, feedback = lab.prepare_steps(
            BAD_AND_FLOOD_SETUP + FEEDBACK_SETUP, [BAD_AND_FLOOD, SIGNAL.replace("{src}", "10.99.0.250"), FEEDBACK])
        # the boot waits on no peer: its clock runs free
        con = lab.boot(a.emu, [a.image, "ktest=routelab", "routelab", "ide0=noprobe", "ide1=noprobe"], dump=pcap,
                       seconds=300, multiple=16, free_until=netlab.BOOT_SECONDS)
        if not con.wait(r"routelab: ready", 90):
            print(con.text()[-3000:])
            print("FAIL: the handheld never got ready")
            return 1
        # the flood first: its collection would take the host's entry with it
        out = bad_and_flood()
        check("bad answered 0" in out, "malformed and foreign ARP packets get no answer", out)
        # both arpings at once: each counts the answers for its own address
        arpings = [lab.background("arping", "-c", "3", "-W", "0.05", "-w", "6", "-I", "tap0", ip)
                   for ip in ("10.98.0.7", "10.99.0.2")]
        proxy_out, direct_out = (p.communicate(timeout=20)[0] for p in arpings)
        got = re.findall(r"from ([0-9a-f:]+) \(10\.98\.0\.7\)", proxy_out)
        check(len(got) >= 2 and set(got) == {HANDHELD_MAC}, "arping 10.98.0.7: proxy answers from the handheld",
              proxy_out)
        got = re.findall(r"from ([0-9a-f:]+) \(10\.99\.0\.2\)", direct_out)
        check(len(got) == 3 and set(got) == {HANDHELD_MAC}, "arping 10.99.0.2: three answers from the handheld",
              direct_out)
        # the host asks no more: its own requests would refresh the handheld's
        # entry of it (STALE again) before the delay runs out
        lab.host("ip", "neigh", "replace", "10.99.0.2", "lladdr", HANDHELD_MAC, "nud", "permanent", "dev", "tap0")
        signal()
        m = con.wait(r"routelab: flood: most entries (\d+) \(limit (\d+)\), free pages (\d+) before, (\d+) after", 90)
        if m:
            most, limit, before, after = map(int, m.groups())
            print(f"flood: at most {most} entries (limit {limit}); free pages {before} -> {after}")
            check(most <= limit + 1, "the neighbour table holds its limit under the flood")
            check(before - after < 200, "memory is bounded under the flood", f"{before} -> {after}")
        else:
            check(False, "the handheld's flood report")
        if not con.wait(r"routelab: waiting for feedback", 60):
            check(False, "the handheld's sends")
        else:
            feedback()
        m = con.wait(r"routelab: route to 10\.50\.0\.9 via (\S+) flags ([0-9a-f]+) pmtu (\d+)", 60)
        check(bool(m) and m.group(1) == "10.99.0.3", "the redirect moved the cached route onto 10.99.0.3",
              m.group(0) if m else "")
        check(bool(m) and m.group(3) == "576", "fragmentation needed lowered the path MTU to 576")
        verdict = con.wait(r"ktest: routelab_host_peer (ok|FAILED)", 60)
        check(bool(verdict) and verdict.group(1) == "ok", "the handheld's own checks", con.text()[-3000:])
        con.end(30)

        # the dump: three broadcasts a second apart for the silent address,
        # a unicast probe to the host after the delay
        # (one tshark run for the four questions: its start is most of its cost)
        rows = netlab.tshark_fields(pcap, [(f"eth.src == {HANDHELD_MAC} && (arp || udp.dstport == 9)",
                                            ["frame.time_relative", "eth.dst", "arp.opcode", "arp.src.proto_ipv4",
                                             "arp.dst.proto_ipv4", "arp.src.hw_mac", "ip.dst", "udp.dstport"])])[0]
        rows = [r + [""] * (8 - len(r)) for r in rows]
        silent = [[t, d] for t, d, op, _, dst, _, _, _ in rows if op == "1" and dst == "10.99.0.77"]
        first = [[t] for t, _, _, _, _, _, ip, port in rows if port == "9" and ip == "10.99.0.1"]
        probes = [[t, d] for t, d, op, _, dst, _, _, _ in rows if op == "1" and dst == "10.99.0.1"]
        proxied = [[mac] for _, _, op, src, _, mac, _, _ in rows if op == "2" and src == "10.98.0.7"]
        times = [float(t) for t, d in silent]
        gaps = [round(b - a, 2) for a, b in zip(times, times[1:])]
        check(len(silent) == 3 and all(d == "ff:ff:ff:ff:ff:ff" for _, d in silent) and
              all(0.9 <= g <= 1.1 for g in gaps), "three broadcast requests a second apart for a silent address",
              f"{silent} gaps {gaps}")
        if first:
            t0 = float(first[0][0])
            later = [(float(t), d) for t, d in probes if float(t) > t0]
            check(bool(later) and later[0][1] == host_mac and 4.9 <= later[0][0] - t0 <= 5.3,
                  "a unicast probe to the host 5 s after the first datagram", f"{later} after {t0}")
        else:
            check(False, "the datagram to the host is in the dump")
        check(len(proxied) >= 2, "proxy replies in the dump", proxied)
        return check.status()

    return netlab.main(body, modules=("pexpect", "scapy"))


if __name__ == "__main__":
    sys.exit(main())
