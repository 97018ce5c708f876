#!/usr/bin/env python3
"""IPv4 datagrams against the host's stack, on a tap in a network namespace
of the test's own (netlab.py): the product image booted from its root disk,
eth0 given an address from its shell.

  check_ipv4_lab.py --emu EMU --kernel KERNEL --disk ROOT_IMAGE --dir DIR --part cases|flood

Each part boots a handheld of its own, so the two run side by side, at
eight times the host's clock (the boot in an eighth of the time; every
case is judged by its order against a barrier, not by a time).
The host pings the handheld plainly, with 4000 bytes (fragments both ways),
with record route (-R) and with timestamps (-T tsonly). Then scapy sends
every header field wrong in turn (version, IHL below 5 and past the frame,
checksum, total length below the header and past the frame): none is
answered and InHdrErrors counts each; a total length shorter than the frame
(padding) and TTL 0 and 1 are answered; options of zero and overlong length
draw a parameter problem; loose and strict source routes are refused
(silent); echo requests in reordered, overlapping and
duplicated fragments are answered; a fragment past 64 KB and a datagram
with MF on its last piece are not (part "cases"); a flood of 2000 incomplete datagrams
leaves the handheld answering, the reassembly counters counting and the
kernel log without an oops (part "flood"). A case is silent when a plain
echo sent after it is answered first (the handheld answers in order). Exit 77 when no lab can be made here.
"""
import argparse
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import netlab  # noqa: E402

HOST, HANDHELD = "10.99.4.1", "10.99.4.2"
MAC = "02:00:54:4d:52:44"
FLOOD = 2000

# What scapy sends; it prints one line per case: NAME answered|silent.
SCAPY = netlab.PACED + r'''
import sys
import time
from scapy.layers.l2 import Ether
from scapy.layers.inet import IP, ICMP, ICMPerror
from scapy.packet import Raw
from scapy.sendrecv import AsyncSniffer
from scapy.arch import get_if_hwaddr
from scapy.config import conf
conf.verb = 0
HOST, HANDHELD, MAC, FLOOD, PART = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5]
hostmac = get_if_hwaddr("tap0")

def frame(raw):
    return Ether(dst=MAC, src=hostmac, type=0x0800) / Raw(raw)

def echo(ident, seq, payload=b"tamro-ipv4", **ip):
    return IP(src=HOST, dst=HANDHELD, **ip) / ICMP(type=8, id=ident, seq=seq) / payload

# One sniffer for the whole run. Each case is followed by a plain echo
# request (the barrier): the handheld answers in arrival order, so once the
# barrier's reply is back an answer to the case would be back too.
heard = []
sniffer = AsyncSniffer(iface="tap0", filter="ip and src host " + HANDHELD, prn=heard.append, store=False)
sniffer.start()
while not getattr(sniffer, "running", False):
    time.sleep(0.01)
time.sleep(0.1)

# one socket for every frame
out = conf.L2socket(iface="tap0")

def ask(name, frames, ident, want, timeout=4):
    """Sends frames and the barrier; whether an answer matching want(pkt)
    came before the barrier's reply."""
    del heard[:]
    bar = 30000 + ident
    for f in frames:
        out.send(f)
        time.sleep(0.005)  # 40 ms of the handheld's time
    out.send(frame(raw_ip(echo(bar, 1))))
    end = time.time() + timeout
    while time.time() < end and not any(reply(p, bar) for p in list(heard)):
        time.sleep(0.005)
    got = [p for p in list(heard) if want(p, ident)]
    print(name, "answered" if got else "silent", flush=True)
    return got

def reply(p, ident):
    return ICMP in p and p[ICMP].type == 0 and p[ICMP].id == ident

def param_problem(p, ident):
    return ICMP in p and p[ICMP].type == 12 and ICMPerror in p and p[ICMPerror].id == ident

def raw_ip(pkt):
    return bytes(pkt)

ident = 100
def nid():
    global ident
    ident += 1
    return ident

if PART == "flood":
    # A flood of incomplete datagrams (1400 bytes each, distinct identifications),
    # made while the handheld boots: one frame's bytes with each
    # identification and its header checksum put in (scapy's 2000 builds
    # took a second)
    import struct
    one = bytes(frame(raw_ip(IP(src=HOST, dst=HANDHELD, id=0, proto=1, flags="MF") / Raw(b"f" * 1400))))
    def with_id(k):
        h = bytearray(one[14:34])
        h[4:6] = struct.pack(">H", k)
        h[10:12] = b"\0\0"
        c = sum(struct.unpack(">10H", bytes(h)))
        c = (c & 0xFFFF) + (c >> 16)
        c = (c & 0xFFFF) + (c >> 16)
        h[10:12] = struct.pack(">H", ~c & 0xFFFF)
        return one[:14] + bytes(h) + one[34:]
    flood = [with_id(5000 + k) for k in range(FLOOD)]
# (what comes before runs while the handheld boots; the rest on a line of input)
#GO
if PART == "cases":
    # Header fields wrong in turn: raw bytes, the checksum fixed after the change
    # unless the checksum is the field.
    def mangled(field):
        i = nid()
        b = bytearray(raw_ip(echo(i, 1)))
        def fix():
            b[10:12] = b"\0\0"
            s = sum(int.from_bytes(b[k:k + 2], "big") for k in range(0, (b[0] & 15) * 4, 2))
            while s >> 16:
                s = (s & 0xffff) + (s >> 16)
            b[10:12] = (~s & 0xffff).to_bytes(2, "big")
        if field == "version":
            b[0] = 0x65
            fix()
        elif field == "ihl4":
            b[0] = 0x44
            fix()
        elif field == "ihl_past_frame":
            b = b[:20]
            b[0] = 0x4f
            b[2:4] = (20).to_bytes(2, "big")
        elif field == "checksum":
            b[10] ^= 0x55
        elif field == "tot_len_short":
            b[2:4] = (16).to_bytes(2, "big")
            fix()
        elif field == "tot_len_long":
            b[2:4] = (len(b) + 100).to_bytes(2, "big")
            fix()
        return i, frame(bytes(b))

    for field in ["version", "ihl4", "ihl_past_frame", "checksum", "tot_len_short", "tot_len_long"]:
        i, f = mangled(field)
        ask("bad_" + field, [f], i, reply)

    i = nid()
    ask("padded", [frame(raw_ip(echo(i, 1)) + b"\0" * 40)], i, reply)
    for ttl in (0, 1):
        i = nid()
        ask("ttl%d" % ttl, [frame(raw_ip(echo(i, 1, ttl=ttl)))], i, reply)

    # Options spliced in by hand (scapy will not build broken ones): a zero
    # length and an overlong one draw a parameter problem, record route an
    # answer.
    def with_options(ident, opts):
        b = bytearray(raw_ip(echo(ident, 1)))
        b[20:20] = opts
        b[0] = 0x40 | (5 + len(opts) // 4)
        b[2:4] = len(b).to_bytes(2, "big")
        b[10:12] = b"\0\0"
        s = sum(int.from_bytes(b[k:k + 2], "big") for k in range(0, (b[0] & 15) * 4, 2))
        while s >> 16:
            s = (s & 0xffff) + (s >> 16)
        b[10:12] = (~s & 0xffff).to_bytes(2, "big")
        return frame(bytes(b))

    i = nid()
    ask("opt_zero_len", [with_options(i, b"\x07\x00\x04\x00")], i, param_problem)
    i = nid()
    ask("opt_overlong", [with_options(i, b"\x07\x28\x04\x00")], i, param_problem)
    i = nid()
    ask("opt_lone_type_byte", [with_options(i, b"\x01\x01\x01\x07")], i, param_problem)
    i = nid()
    ask("opt_rr", [with_options(i, b"\x07\x0f\x04" + b"\0" * 13)], i, reply)
    # Source routes are refused unless the host accepts them (it does not).
    hop = bytes(int(x) for x in HANDHELD.split("."))
    i = nid()
    ask("opt_lsrr", [with_options(i, b"\x83\x07\x08" + hop + b"\x01")], i, reply)
    i = nid()
    ask("opt_ssrr", [with_options(i, b"\x89\x07\x04" + hop + b"\x01")], i, reply)

    # Fragments: an echo request of 1200 bytes cut three ways.
    def cut(pkt, pieces):
        """pieces: (offset in 8-byte units, length in bytes, more)."""
        b = raw_ip(pkt)
        hdr, body = IP(b), b[20:]
        out = []
        for off, ln, more in pieces:
            p = IP(src=hdr.src, dst=hdr.dst, id=hdr.id, proto=1, flags="MF" if more else 0, frag=off)
            out.append(frame(raw_ip(p / Raw(body[off * 8:off * 8 + ln]))))
        return out

    big = b"0123456789abcdef" * 75  # 1200 bytes, 1208 with the ICMP header
    i = nid()
    ask("frag_reordered", cut(echo(i, 1, big, id=i), [(100, 408, False), (0, 400, True), (50, 400, True)])[::1],
        i, reply)
    i = nid()
    ask("frag_overlapping", cut(echo(i, 1, big, id=i), [(0, 600, True), (50, 400, True), (60, 728, False)]), i,
        reply)
    i = nid()
    ask("frag_duplicated", cut(echo(i, 1, big, id=i), [(0, 600, True), (0, 600, True), (75, 608, False),
                                                        (75, 608, False)]), i, reply)
    # Past 64 KB: never answered.
    i = nid()
    ask("frag_past_64k", cut(echo(i, 1, big, id=i), [(0, 600, True)]) +
        [frame(raw_ip(IP(src=HOST, dst=HANDHELD, id=i, proto=1, frag=8190) / Raw(b"x" * 200)))], i, reply)
    # MF on the last: never complete.
    i = nid()
    ask("frag_mf_on_last", cut(echo(i, 1, big, id=i), [(0, 600, True), (75, 608, True)]), i, reply)

if PART == "flood":
    # sent from one socket a quarter of a millisecond apart: at eight times
    # the host's clock 2 ms of the handheld's time, as before at one
    paced(flood, 0.00025, out.send)
    print("flood sent", len(flood), flush=True)
    i = nid()
    ask("after_flood", [frame(raw_ip(echo(i, 1)))], i, reply)
'''

EXPECT = {
    "bad_version": "silent", "bad_ihl4": "silent", "bad_ihl_past_frame": "silent", "bad_checksum": "silent",
    "bad_tot_len_short": "silent", "bad_tot_len_long": "silent",
    "padded": "answered", "ttl0": "answered", "ttl1": "answered",
    "opt_zero_len": "answered", "opt_overlong": "answered", "opt_lone_type_byte": "answered",
    "opt_rr": "answered", "opt_lsrr": "silent", "opt_ssrr": "silent",
    "frag_reordered": "answered", "frag_overlapping": "answered", "frag_duplicated": "answered",
    "frag_past_64k": "silent", "frag_mf_on_last": "silent",
}
FLOOD_EXPECT = {"after_flood": "answered"}


def ip_counters(con):
    out = con.command("cat /proc/net/snmp") or ""
    lines = [l for l in out.splitlines() if l.startswith("Ip:")]
    if len(lines) < 2:
        return None
    return dict(zip(lines[0].split()[1:], (int(v) for v in lines[1].split()[1:])))


def mem_free(con):
    m = re.search(r"MemFree:\s+(\d+) kB", con.command("cat /proc/meminfo") or "")
    return int(m.group(1)) if m else None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--emu", required=True)
    ap.add_argument("--kernel", required=True)
    ap.add_argument("--disk", required=True)
    ap.add_argument("--dir", required=True)
    ap.add_argument("--part", choices=("cases", "flood"), required=True)
    a = ap.parse_args()
    os.makedirs(a.dir, exist_ok=True)
    klog = os.path.join(a.dir, f"ipv4_lab_{a.part}.klog")
    script = os.path.join(a.dir, f"ipv4_lab_{a.part}_scapy.py")
    with open(script, "w") as f:
        f.write(SCAPY)
    check = netlab.Verdicts()

    def body(lab):
        lab.host("ip", "addr", "add", HOST + "/24", "dev", "tap0")
        setup, run = SCAPY.split("#GO\n")
        peer = lab.prepare(f"import sys; sys.argv = ['x', {HOST!r}, {HANDHELD!r}, {MAC!r}, '{FLOOD}', {a.part!r}]\n" +
                           setup, run, timeout=300)
        # eight times the host's clock, the boot's free to the prompt
        con = lab.boot(a.emu, ["--klog", f"file:{klog}", "--snapshot", "--disk", a.disk, a.kernel, "root=/dev/hda1",
                                 "hdb=noprobe", "ide1=noprobe"],
                       dump=os.path.join(a.dir, f"ipv4_lab_{a.part}.pcap"), seconds=2240, mac=MAC,
                       multiple=8, free_until=netlab.PROMPT_SECONDS)
        if not con.wait(r"\$ $", 90):
            print(con.text()[-2000:])
            print("FAIL: no shell prompt")
            return 1
        out = con.command(f"ifconfig eth0 {HANDHELD} netmask 255.255.255.0 up")
        check(out == "", "eth0 configured", repr(out))

        if a.part == "cases":
            pings = (("ping", ["-c", "3"], None), ("ping -s 4000", ["-c", "2", "-s", "4000"], None),
                     ("ping -R", ["-c", "2", "-R"], "RR:"), ("ping -T tsonly", ["-c", "2", "-T", "tsonly"], "TS:"))
            # the four side by side (each its own identification), 0.8 s of
            # the handheld's time apart
            runs = [lab.background("ping", "-n", "-i", "0.1", "-W", "5", *args, HANDHELD) for _, args, _ in pings]
            for (what, _, need), p in zip(pings, runs):
                stdout = p.communicate(timeout=60)[0]
                ok = p.returncode == 0 and (need is None or need in stdout)
                if what == "ping -R":
                    rr = stdout.split("RR:", 1)[1] if "RR:" in stdout else ""
                    ok = ok and HANDHELD in rr and HOST in rr
                check(ok, f"the host's {what} is answered", stdout)

        before = ip_counters(con)
        free_before = mem_free(con)
        out = peer()
        print(out)
        got = {}
        for line in out.splitlines():
            parts = line.split()
            if len(parts) == 2:
                got[parts[0]] = parts[1]
        for name, want in (EXPECT if a.part == "cases" else FLOOD_EXPECT).items():
            check(got.get(name) == want, f"{name}: {want}", f"  got {got.get(name)}")
        after = ip_counters(con)
        free_after = mem_free(con)
        if a.part == "flood":
            if free_before is not None and free_after is not None:
                print(f"MemFree {free_before} kB before the flood, {free_after} kB after")
                # incomplete datagrams are held up to 256 KB (and their records)
                check(free_before - free_after < 600, "the flood holds a bounded amount of memory",
                      f"MemFree {free_before} kB before, {free_after} kB after")
            else:
                check(False, "/proc/meminfo read before and after")
        check(before is not None and after is not None, "/proc/net/snmp read before and after")
        if before and after:
            d = {k: after[k] - before[k] for k in after}
            print("counter changes:", d)
            if a.part == "cases":
                check(d["InHdrErrors"] >= 6, "InHdrErrors counts every bad header", str(d["InHdrErrors"]))
                check(d["ReasmOKs"] >= 3, "ReasmOKs counts the rebuilt echoes", str(d["ReasmOKs"]))
                check(d["ReasmFails"] >= 1, "ReasmFails counts the fragment past 64 KB", str(d["ReasmFails"]))
            else:
                check(d["ReasmReqds"] >= FLOOD, "ReasmReqds counts the flood", str(d["ReasmReqds"]))
        con.send("poweroff")
        con.end(30)
        log = open(klog, errors="replace").read() if os.path.exists(klog) else ""
        check("Oops" not in log and "Kernel panic" not in log, "no oops in the kernel log")
        if a.part == "cases":
            check("Oversized packet received from 10.99.4.1" in log, "the fragment past 64 KB is logged")
        return check.status()

    return netlab.main(body, modules=("pexpect", "scapy"))


if __name__ == "__main__":
    sys.exit(main())
