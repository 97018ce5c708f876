#!/usr/bin/env python3
"""IPv4 end to end with the host's stack as the peer, in a network lab of
this test's own (netlab.py): the test image runs t_inet_lab with the card
on tap0 (10.99.0.1 the host, 10.99.0.2 the handheld) and does what the
host asks in command datagrams.

  check_inet_lab.py --emu EMU --image IMAGE --dir DIR

- the host's ping is answered (56 bytes, 4000 bytes in fragments both
  ways, record route, time stamps);
- the handheld's ping reaches the host, with record route;
- UDP datagrams of 0, 1, 1472, 1473, 8192 and 65507 bytes to the host and
  from it, exactly as sent; the handheld's nc receives what the host's socat sends;
- the handheld joins 239.1.2.3 on eth0: the group is in its device list,
  the host's datagrams to it arrive and those to 239.9.9.9 do not;
- scapy sends ICMP of many types and codes with quoted headers cut short,
  and UDP with lengths and checksums wrong: nothing breaks, the counters
  count, the handheld still answers.
Exits 77 (skipped) where no lab can be made.
"""
import argparse
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import netlab  # noqa: E402

HOST, HANDHELD = "10.99.0.1", "10.99.0.2"
SIZES = [0, 1, 1472, 1473, 8192, 65507]
BURST = 200

ASK = r'''
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("10.99.0.1", 0))
s.settimeout(%(timeout)d)
s.sendto(%(cmd)r.encode(), ("10.99.0.2", 7000))
print(s.recvfrom(2000)[0].decode())
'''

# Sends a command that has no answer ("bye").
TELL = r'''
import socket
socket.socket(socket.AF_INET, socket.SOCK_DGRAM).sendto(%(cmd)r.encode(), ("10.99.0.2", 7000))
'''

# Sends a command while receiving on port 7001; prints the reply, then
# each datagram's length and whether it held its pattern.
RECEIVE = r'''
import socket, time
r = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
r.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 22)
r.bind(("10.99.0.1", 7001))
r.settimeout(5)
c = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
c.bind(("10.99.0.1", 0))
c.settimeout(%(timeout)d)
c.sendto(%(cmd)r.encode(), ("10.99.0.2", 7000))
reply = c.recvfrom(2000)[0].decode()
got = []
try:
    # the handheld sent them all before its reply: all are here or lost
    r.setblocking(False)
    while True:
        d = r.recv(70000)
        ok = all(b == (k * 7 + len(d)) & 0xff for k, b in enumerate(d)) if %(check)s else True
        got.append("%%d%%s" %% (len(d), "" if ok else "!"))
except BlockingIOError:
    pass
print(reply)
print(" ".join(got))
'''

# Sends one datagram at a time, each once the handheld has the one before
# (a burst of fragments overruns the card's receive ring); prints what the
# handheld got.
SEND = r'''
import socket
c = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
c.bind(("10.99.0.1", 0))
c.settimeout(20)
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
got = ["got"]
for n in %(sizes)r:
    c.sendto(b"recv 1", ("10.99.0.2", 7000))
    s.sendto(bytes((k * 7 + n) & 0xff for k in range(n)), ("10.99.0.2", 7002))
    got += c.recvfrom(2000)[0].decode().split()[1:]
print(" ".join(got))
'''

SOCAT = r'''
import socket, subprocess
c = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
c.bind(("10.99.0.1", 0))
c.settimeout(20)
c.sendto(b"nc -u -l -w 3 7006", ("10.99.0.2", 7000))
assert c.recvfrom(2000)[0] == b"listening"
subprocess.run(["socat", "-u", "-", "UDP-SENDTO:10.99.0.2:7006"], input=b"hello from socat\n", check=True)
print(c.recvfrom(2000)[0].decode())
'''

MULTICAST = r'''
import socket, struct
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton("10.99.0.1"))
s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 1)
s.sendto(b"in-group", ("239.1.2.3", 7004))
s.sendto(b"other-group", ("239.9.9.9", 7004))
'''

# ICMP of many types and codes quoting a datagram cut at several lengths,
# then UDP with bad lengths and checksums; prints how many of each. Made
# by scapy while the handheld boots, sent from one raw socket a quarter of a
# millisecond apart (4 ms of the handheld's time at sixteen times the host's
# clock: its ring is not overrun).
FUZZ_SETUP = netlab.PACED + r'''
import socket, time
from scapy.layers.inet import IP, ICMP, UDP
from scapy.packet import Raw
from scapy.config import conf
conf.verb = 0
out = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)
def send(pkts, inter):
    paced(pkts, inter, lambda p: out.sendto(p, ("10.99.0.2", 0)))
    time.sleep(inter)
inner = bytes(IP(src="10.99.0.2", dst="10.99.0.1") / UDP(sport=7002, dport=9) / Raw(b"x" * 20))
pkts = []
for t in list(range(0, 20)) + [40, 255]:
    for code in (0, 3, 4, 5, 15, 16, 20, 255):
        for cut in (0, 4, 19, 20, 27, 28):
            pkts.append(IP(src="10.99.0.1", dst="10.99.0.2") / ICMP(type=t, code=code) / Raw(inner[:cut]))
# quoted headers that claim more than they hold
bad_ihl = bytearray(inner[:28]); bad_ihl[0] = 0x4f
zero_ihl = bytearray(inner[:28]); zero_ihl[0] = 0x40
for q in (bytes(bad_ihl), bytes(zero_ihl)):
    for t in (3, 4, 5, 11, 12):
        pkts.append(IP(src="10.99.0.1", dst="10.99.0.2") / ICMP(type=t, code=3) / Raw(q))
pkts = [bytes(p) for p in pkts]
udp = []
for port in (7002, 7999):
    for ulen in (0, 7, 9, 1000):
        udp.append(IP(src="10.99.0.1", dst="10.99.0.2") / UDP(sport=5555, dport=port, len=ulen) / Raw(b"y" * 8))
    udp.append(IP(src="10.99.0.1", dst="10.99.0.2") / UDP(sport=5555, dport=port, chksum=0x1234) / Raw(b"z" * 8))
udp = [bytes(p) for p in udp]
'''
FUZZ = r'''
send(pkts, inter=0.00025)
send(udp, inter=0.00125)
print("icmp %d udp %d" % (len(pkts), len(udp)))
'''


def two_lines(out):
    lines = out.rstrip("\n").split("\n") + ["", ""]
    return lines[0].strip(), lines[1].strip()


def counters(text, proto):
    """The counters of one line pair of /proc/net/snmp as a dict."""
    lines = [l for l in text.split("\n") if l.startswith(proto + ":")]
    if len(lines) < 2:
        return {}
    return dict(zip(lines[0].split()[1:], map(int, lines[1].split()[1:])))


def body(lab, a):
    lab.host("ip", "link", "set", "tap0", "address", "02:00:00:99:00:01")  # the handheld's ARP entry
    lab.host("ip", "addr", "add", HOST + "/24", "dev", "tap0")
    lab.host("ip", "route", "add", "224.0.0.0/4", "dev", "tap0")
    pcap = os.path.join(a.dir, "inet_lab.pcap")
    fuzz = lab.prepare(FUZZ_SETUP, FUZZ, timeout=200)
    # one interpreter in the namespace for the host's many small programs
    py = lab.python_runner()
    # at sixteen times the host's clock (the host's pings 1.6 s of the
    # handheld's time apart), the boot's free up to 5 s
    # 24 MB, as the test image's own run has: on 16 the programs it carries
    # leave about 300 kB free before the 65507-byte datagrams arrive
    con = lab.boot(a.emu, ["--mem", "24", a.image, "ktest=user_programs", "uprog=t_inet_lab", "uprog_limit=400",
                             "ide0=noprobe", "ide1=noprobe"], dump=pcap, seconds=1200, multiple=16,
                   free_until=netlab.BOOT_SECONDS)
    if not con.wait(r"lab: ready", 90):
        print(con.text()[-3000:])
        print("FAIL: the handheld did not get ready")
        return 1
    fails = []

    def check(ok, what):
        print(("ok   " if ok else "FAIL ") + what)
        if not ok:
            fails.append(what)

    def ask(cmd, timeout=30):
        try:
            return py(ASK % {"cmd": cmd, "timeout": timeout}, timeout=timeout + 10).strip()
        except Exception as e:  # noqa: BLE001 - reported as a failed check
            return f"no answer: {e}"

    def host_ping(*args):
        r = lab.run("ping", "-c", "2", "-i", "0.1", "-W", "3", *args, HANDHELD, timeout=30)
        return r.stdout

    out = host_ping()
    check(" 2 received" in out, "the host's ping is answered")
    if fails:
        print(out)
        lab.host("ip", "neigh", "replace", HANDHELD, "lladdr", "02:00:54:4d:52:01", "dev", "tap0")
        for f in ("/proc/net/dev", "/proc/net/arp", "/proc/net/snmp", "/proc/net/route"):
            print(ask("file " + f, 5))
        print(con.text()[-3000:])
        return 1
    # the other three side by side (each its own identifier)
    pings = [lab.background("ping", "-c", "2", "-i", "0.1", "-W", "3", *args, HANDHELD)
             for args in (("-s", "4000"), ("-R",), ("-T", "tsonly"))]
    big, rr, ts = (p.communicate(timeout=30)[0] for p in pings)
    check(" 2 received" in big and "4008 bytes from" in big, "ping -s 4000: fragments both ways")
    check(" 2 received" in rr and "RR:" in rr, "ping -R: the route recorded")
    check(" 2 received" in ts and "TS:" in ts, "ping -T tsonly: time stamps")

    got = ask("ping -c 3 -i 0.2 " + HOST)
    check(got == "exit 0", f"the handheld's ping reaches the host ({got})")
    got = ask("ping -c 1 -R " + HOST)
    check(got == "exit 0" and con.wait(r"RR:", 5) is not None, f"the handheld's ping -R shows the route ({got})")

    reply, got = two_lines(py(RECEIVE % {"cmd": "send " + " ".join(map(str, SIZES)), "timeout": 30,
                                                 "check": "True"}))
    check(reply == "sent" and got.split() == [str(n) for n in SIZES],
          f"UDP handheld -> host exactly as sent ({got})")
    out = py(SOCAT).strip()
    check(out == "exit 0" and con.wait(r"hello from socat", 5) is not None,
          f"the handheld's nc gets socat's datagram ({out})")

    # Figures in emulated instructions (the clock's own read taken out).
    got = ask("pingcost 20").split()
    check(got[:1] == ["pingcost"] and 0 < int(got[1]) < 200000, f"a ping round trip measured ({got})")
    ping_cost = got[1:2]
    got = ask("udpcost 10").split()
    check(got[:1] == ["udpcost"] and 0 < int(got[1]) < 200000, f"a 1472-byte sendto measured ({got})")
    udp_cost = got[1:2]
    reply, got = two_lines(py(RECEIVE % {"cmd": "burst %d" % BURST, "timeout": 60, "check": "True"}))
    check(reply == "burst 0" and got.split() == ["1472"] * BURST,
          f"{BURST} datagrams of 1472 bytes back to back, each as sent ({reply}; {len(got.split())} came)")

    # Three of the largest: each is rebuilt in the spare buffer, which the
    # next datagram makes again.
    inbound = SIZES + [65507, 65507]
    got = py(SEND % {"sizes": inbound}).strip()
    check(got == "got " + " ".join(map(str, inbound)), f"UDP host -> handheld exactly as sent ({got})")
    check(ask("join 239.1.2.3") == "join 0", "the handheld joins 239.1.2.3 on eth0")
    check("01005e010203" in ask("file /proc/net/dev_mcast"), "the group's address is in eth0's list")
    py(MULTICAST)
    got = ask("groups")
    check(got == "groups in-group", f"only the joined group's datagram arrives ({got})")

    before = ask("file /proc/net/snmp")
    print(fuzz().strip())
    after = ask("file /proc/net/snmp")
    ib, ia = counters(before, "Icmp"), counters(after, "Icmp")
    ub, ua = counters(before, "Udp"), counters(after, "Udp")
    check(ia.get("InMsgs", 0) > ib.get("InMsgs", 0) and ia.get("InErrors", 0) > ib.get("InErrors", 0),
          f"ICMP counted: InMsgs {ib.get('InMsgs')} -> {ia.get('InMsgs')}, InErrors {ib.get('InErrors')} -> "
          f"{ia.get('InErrors')}")
    check(ua.get("InErrors", 0) - ub.get("InErrors", 0) >= 8,
          f"UDP errors counted: {ub.get('InErrors')} -> {ua.get('InErrors')}")
    check(" 2 received" in host_ping(), "the handheld still answers")

    py(TELL % {"cmd": "bye"})  # no answer: the program's verdict follows
    check(con.wait(r"ktest: t_inet_lab ok", 30) is not None, "the handheld's program passed")
    if con.wait(r"powered off", 30) is not None:
        # the burst's frames: the last BURST of 1472 bytes to port 7001
        frames = "ip.src == %s && udp.dstport == 7001 && udp.length == 1480" % HANDHELD
        out = lab.run("tshark", "-r", pcap, "-Y", frames, "-T", "fields", "-e", "frame.time_epoch",
                      netns=False, timeout=60).stdout.split()
        times = [float(t) for t in out if re.fullmatch(r"[0-9]+\.[0-9]+", t)][-BURST:]
        if len(times) == BURST and times[-1] > times[0]:
            rate = (BURST - 1) / (times[-1] - times[0])
            print(f"figure: UDP handheld -> host, 1472-byte datagrams back to back: {rate:.0f} a second, "
                  f"{rate * 1472 / 1024:.0f} KB/s (emulated time, the dump's stamps); one sendto "
                  f"{udp_cost[0] if udp_cost else '?'} instructions with the card idle")
    print(f"figure: ping round trip over the tap, handheld side: {ping_cost[0] if ping_cost else '?'} instructions")
    text = con.text()
    for bad in ("Oops", "KERNEL: assertion", "Kernel panic", "kernel BUG"):
        check(bad not in text, f"no '{bad}' on the console")
    if fails:
        print(text[-4000:])
    return 1 if fails else 0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--emu", required=True)
    ap.add_argument("--image", required=True)
    ap.add_argument("--dir", required=True)
    a = ap.parse_args()
    os.makedirs(a.dir, exist_ok=True)
    def guarded(lab):
        try:
            return body(lab, a)
        except Exception:
            for c in lab.consoles:
                print(c.text()[-4000:])
            raise
    return netlab.main(guarded, modules=("pexpect", "scapy"))


if __name__ == "__main__":
    sys.exit(main())
