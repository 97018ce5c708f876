#!/usr/bin/env python3
"""TCP segments crafted by scapy against the handheld's listening nc, with
the host on a tap (netlab.py) playing a peer at 10.99.0.3 that the host's
own stack does not answer for:

  check_tcp_segments.py --emu EMU --kernel KERNEL --disk ROOT_IMAGE --dir DIR

On one connection: data in order is acknowledged; data beyond the window
gets a bare ACK and is dropped; data with a timestamp older than the last
one (PAWS) gets an ACK and is dropped, while the same bytes with a fresh
timestamp are taken; a RST outside the window changes nothing; an
overlapping retransmission adds only its new bytes and a wholly old one
gets an ACK; a SYN inside the window resets the connection. On another,
the peer holds a zero window: the handheld probes below the window
(sequence snd_una - 1, no data) at growing intervals and sends its data
once the window opens. On a third, nothing is acknowledged: the first
segment is sent again at doubling intervals. A connect that is never
answered sends its SYN again 3, 9 and 21 s after the first. The
handheld's counters show the PAWS drop and the out-of-window ACKs. Exit 77
when no lab can be made here.
"""
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import netlab  # noqa: E402

PEER_MAC = "02:00:00:00:00:03"
HANDHELD_MAC = "02:00:54:4d:52:01"

SCAPY = r'''
import sys, threading, time
from scapy.layers.l2 import Ether
from scapy.layers.inet import IP, TCP
from scapy.packet import Raw
from scapy.sendrecv import AsyncSniffer
from scapy.config import conf
conf.verb = 0
IFACE, HH, ME, MAC = "tap0", "10.99.0.2", "10.99.0.3", "%(mac)s"
hh_mac = "%(hh_mac)s"  # a broadcast frame would not be for the handheld's TCP
results = []
# One socket for every frame and a short poll: the handheld's round-trip
# estimate (and so its retransmission and probe intervals) is the peer's
# answering delay.
out = conf.L2socket(iface=IFACE)
# The unanswered connect's SYNs, counted so the run lasts until the fourth.
syns = []
def sniffing(**kw):
    """An AsyncSniffer started, once it listens."""
    listening = threading.Event()
    sn = AsyncSniffer(iface=IFACE, store=False, started_callback=listening.set, **kw)
    sn.start()
    listening.wait(5)
    return sn
syn_sniffer = sniffing(prn=syns.append,
                       lfilter=lambda p: TCP in p and p[IP].src == HH and p[TCP].dport == 6000 and p[TCP].flags == 0x02)
print("ready", flush=True)
sys.stdin.readline()  # the connect is under way
def check(ok, what):
    results.append(ok)
    print(("ok: " if ok else "FAIL: ") + what, flush=True)

class Conn:
    def __init__(self, dport, sport, window=65535):
        self.dport, self.sport, self.seq, self.ts = dport, sport, 1000, 100
        self.window, self.peer_ts = window, 0
        self.pkts = []
        self.sn = sniffing(prn=self.pkts.append, lfilter=lambda p: TCP in p and p[IP].src == HH and p[TCP].dport == sport)
        self.seen = 0

    def frames(self, wait, until=None):
        """Segments from the handheld since the last call, after waiting."""
        end = time.time() + wait
        while time.time() < end:
            got = self.pkts[self.seen:]
            if until and any(until(p) for p in got):
                break
            time.sleep(0.002)
        got = self.pkts[self.seen:]
        self.seen = len(self.pkts)
        for p in got:
            for o in p[TCP].options:
                if o[0] == "Timestamp":
                    self.peer_ts = o[1][0]
        return [p[TCP] for p in got]

    def send(self, flags, seq=None, data=b"", ts=None, window=None, syn_opts=False):
        opts = ([("MSS", 1460), ("SAckOK", b""), ("Timestamp", (self.ts, 0)), ("NOP", None), ("WScale", 0)]
                if syn_opts else [("NOP", None), ("NOP", None),
                                  ("Timestamp", (self.ts if ts is None else ts, self.peer_ts))])
        t = TCP(sport=self.sport, dport=self.dport, flags=flags, seq=self.seq if seq is None else seq,
                ack=getattr(self, "rcv", 0), window=self.window if window is None else window, options=opts)
        p = Ether(src=MAC, dst=hh_mac) / IP(src=ME, dst=HH) / t
        if data:
            p = p / Raw(data)
        out.send(p)

    def open(self, window=None):
        self.send("S", syn_opts=True)
        self.seq += 1
        got = self.frames(5, lambda p: p[TCP].flags & 0x12 == 0x12)
        sa = [t for t in got if t.flags & 0x12 == 0x12]
        if not sa:
            return False
        self.rcv = sa[0].seq + 1
        self.ts += 1
        self.send("A", window=window)
        return True

    def close(self):
        self.sn.stop()

def acks(frames, ack):
    return [t for t in frames if t.flags & 0x10 and t.ack == ack and not t.flags & 0x04]

# ---- one connection, crafted segments ----
c = Conn(5000, 40000)
check(c.open(), "the handshake with options completes")
time.sleep(0.15)
c.frames(0)
c.ts += 1
c.send("PA", data=b"hello")
f = c.frames(5, lambda p: p[TCP].ack == 1006)
check(bool(acks(f, 1006)), "data in order is acknowledged")
c.seq = 1006

c.ts += 1
c.send("PA", seq=1006 + 10000000, data=b"far")
f = c.frames(5, lambda p: p[TCP].ack == 1006)
check(bool(acks(f, 1006)) and not acks(f, 1006 + 10000003), "data beyond the window gets a bare ACK of rcv_nxt")

c.send("PA", seq=1006, data=b"stale", ts=50)
f = c.frames(5, lambda p: p[TCP].ack == 1006)
check(bool(acks(f, 1006)) and not acks(f, 1011), "an old timestamp is refused (PAWS) with an ACK")
c.ts += 1
c.send("PA", seq=1006, data=b"fresh")
f = c.frames(5, lambda p: p[TCP].ack == 1011)
check(bool(acks(f, 1011)), "the same bytes with a fresh timestamp are taken")
c.seq = 1011

c.send("R", seq=1011 + 50000000)
time.sleep(0.25)  # 2 s of the handheld's time
c.ts += 1
c.send("PA", seq=1011, data=b"alive")
f = c.frames(5, lambda p: p[TCP].ack == 1016)
check(bool(acks(f, 1016)) and not [t for t in f if t.flags & 0x04],
      "a RST with a sequence outside the window is ignored")
c.seq = 1016

c.ts += 1
c.send("PA", seq=1016, data=b"0123456789")
f = c.frames(5, lambda p: p[TCP].ack == 1026)
c.ts += 1
c.send("PA", seq=1021, data=b"56789ABCDE")  # half of it again
f += c.frames(5, lambda p: p[TCP].ack == 1031)
check(bool(acks(f, 1026)) and bool(acks(f, 1031)), "an overlapping retransmission adds only its new bytes")
c.ts += 1
c.send("PA", seq=1016, data=b"0123456789")  # wholly old
f = c.frames(5, lambda p: p[TCP].ack == 1031)
check(bool(acks(f, 1031)), "a wholly old segment gets an ACK of rcv_nxt")

c.ts += 1
c.send("S", seq=1031 + 100)
f = c.frames(5, lambda p: p[TCP].flags & 0x04)
check(bool([t for t in f if t.flags & 0x04]), "a SYN inside the window resets the connection")
c.ts += 1
c.send("PA", seq=1031, data=b"late")
f = c.frames(5, lambda p: p[TCP].flags & 0x04)
check(bool([t for t in f if t.flags & 0x04]) and not acks(f, 1035), "after it the connection is gone")
c.close()

# ---- a zero window held ----
z = Conn(5001, 40001, window=0)
check(z.open(window=0), "a second connection opens with a zero window")
una = z.rcv
print("UNA 5001 %%d" %% una, flush=True)
probes = []
end = time.time() + 40
while time.time() < end and len(probes) < 5:
    for t in z.frames(0.005):
        if t.flags & 0x04:
            break
        if len(t.payload) == 0 and t.seq == (una - 1) & 0xffffffff:
            probes.append(time.time())
            z.ts += 1
            z.send("A", window=0)  # the window stays shut
        elif len(t.payload):
            check(False, "no data while the window is shut")
check(len(probes) >= 4, "probes below the window while it is shut (%%d)" %% len(probes))
z.ts += 1
z.send("A", window=4096)
f = z.frames(5, lambda p: len(p[TCP].payload) > 0)
data = [t for t in f if len(t.payload)]
# every byte inside the window: a loaded host may see the first segment's
# copy from the retransmission timer as well (its bytes again, not more)
check(bool(data) and data[0].seq == una and
      all(((t.seq - una) & 0xffffffff) + len(t.payload) <= 4096 for t in data),
      "the data goes once the window opens, within it")
z.close()

# ---- data never acknowledged: the retransmission timer backs off ----
r = Conn(5002, 40002)
check(r.open(), "a third connection opens")
una = r.rcv
print("UNA 5002 %%d" %% una, flush=True)
sent = []
end = time.time() + 40
while time.time() < end and len(sent) < 6:
    for t in r.frames(0.005):
        if t.seq == una and len(t.payload):
            sent.append(time.time())
check(len(sent) >= 5, "the first segment is sent again while unacknowledged (%%d times)" %% len(sent))
r.send("R")
r.close()
end = time.time() + 60
while time.time() < end and len(syns) < 4:
    time.sleep(0.01)
syn_sniffer.stop()
sys.exit(0 if all(results) else 1)
'''


def timing(dump, out):
    """The probe and retransmission intervals in the emulator's own time
    (its dump's stamps): each about twice the one before. A probe's timer
    starts at the peer's answer to the one before, so its wait is judged
    from there: from probe to probe the peer's answering delay is in it too,
    eight times over, and a loaded host's 11 ms made one wait 0.81 s where
    the timer's was 0.8 after 0.4 (0.49 from probe to probe)."""
    from scapy.utils import rdpcap
    from scapy.layers.inet import IP, TCP
    una = dict((int(m.group(1)), int(m.group(2))) for m in re.finditer(r"UNA (\d+) (\d+)", out))
    probes, resent, syns, answers = [], [], [], []
    for p in rdpcap(dump):
        if TCP in p and p[IP].src == "10.99.0.3" and p[TCP].dport == 5001:
            answers.append(float(p.time))
        if TCP not in p or p[IP].src != "10.99.0.2":
            continue
        t = p[TCP]
        if t.dport == 6000 and t.flags == 0x02:
            syns.append(float(p.time))
        if t.sport == 5001 and t.seq == (una.get(5001, 0) - 1) & 0xffffffff and not len(t.payload) and t.flags == 0x10:
            probes.append(float(p.time))
        if t.sport == 5002 and t.seq == una.get(5002) and len(t.payload):
            resent.append(float(p.time))
    good = True
    waits = [t - max((u for u in answers if u < t), default=float("nan")) for t in probes]
    resent_gaps = [b - a for a, b in zip(resent[1:], resent[2:])]
    for name, gaps in (("probe (from the peer's answer before it)", waits), ("retransmission", resent_gaps)):
        ok = len(gaps) >= 3 and all(1.7 <= b / a <= 2.3 for a, b in zip(gaps, gaps[1:]))
        print(("ok: " if ok else "FAIL: ") + f"each {name} waits twice the one before, in emulated time: " +
              " ".join("%.2f" % g for g in gaps))
        good = good and ok
    gaps = [b - a for a, b in zip(syns, syns[1:])]
    ok = len(gaps) >= 3 and all(abs(g - w) < 0.1 for g, w in zip(gaps, (3, 6, 12, 24, 48)))
    print(("ok: " if ok else "FAIL: ") + "an unanswered SYN is sent again 3, 9, 21 s after the first, in emulated time: " +
          " ".join("%.2f" % g for g in gaps))
    return good and ok


def main():
    a = netlab.product_options()
    klog = os.path.join(a.dir, "tcp_segments.klog")
    dump = os.path.join(a.dir, "tcp_segments.pcap")

    def body(lab):
        # the peer's scapy starts while the handheld boots
        peer = subprocess.Popen(["ip", "netns", "exec", lab.ns, sys.executable, "-c",
                                 SCAPY % {"mac": PEER_MAC, "hh_mac": HANDHELD_MAC}],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        lab._bg = getattr(lab, "_bg", []) + [peer]
        # at eight times the host's clock: the peer's answering delays are
        # the handheld's round trip, eight times over; the intervals are
        # judged in emulated time
        con = lab.boot_to_shell(a, klog, dump=dump, seconds=600, multiple=8)
        if not con:
            return 1
        for line in ["ifconfig eth0 10.99.0.2 netmask 255.255.255.0 up", f"arp -s 10.99.0.3 {PEER_MAC}",
                     "sleep 1000 | nc -l 5000 > /dev/null &", "cat /bin/sh /bin/sh | nc -l 5001 > /dev/null &",
                     "cat /bin/sh | nc -l 5002 > /dev/null &"]:
            if con.command(line) is None:
                print(f"FAIL: no prompt after {line!r}")
                return 1
        try:
            first = peer.stdout.readline()
            # The connect to 6000 is never answered: its SYNs run through
            # the retry schedule (watched from the start) while the rest
            # goes on.
            line = "sleep 1000 | nc 10.99.0.3 6000 > /dev/null &"
            if first.strip() != "ready" or con.command(line) is None:
                print(first + (peer.stdout.read() if first.strip() != "ready" else ""))
                print(f"FAIL: no prompt after {line!r}" if first.strip() == "ready" else "FAIL: the peer did not start")
                return 1
            peer.stdin.write("go\n")
            peer.stdin.flush()
            out = peer.communicate(timeout=120)[0]
            ok = peer.returncode == 0
        finally:
            if peer.poll() is None:
                peer.kill()
                peer.wait()
        print(out)
        netstat = con.command("cat /proc/net/netstat") or ""
        lines = [l for l in netstat.split("\n") if l.startswith("TcpExt:")]  # job notices may come first
        counts = {}
        if len(lines) == 2:
            counts = dict(zip(lines[0].split()[1:], (int(v) for v in lines[1].split()[1:])))
        paws = counts.get("PAWSEstab", -1)
        print(("ok: " if paws == 1 else "FAIL: ") + f"PAWSEstab counts the one stale segment ({paws})")
        lost = counts.get("DelayedACKLost", -1)
        print(("ok: " if lost >= 1 else "FAIL: ") + f"DelayedACKLost counts the out-of-window ACKs ({lost})")
        con.send("poweroff")
        con.end(30)
        timed = timing(dump, out) if ok else False
        return 0 if ok and timed and paws == 1 and lost >= 1 else 1

    return netlab.main(body, modules=("pexpect", "scapy"))


if __name__ == "__main__":
    sys.exit(main())
