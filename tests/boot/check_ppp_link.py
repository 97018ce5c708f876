#!/usr/bin/env python3
"""PPP over the emulated serial line, with this script as the peer.

  check_ppp_link.py --emu EMU --kernel KERNEL --disk DISK --dir DIR

Boots the root disk with the PPP lab as init and the serial line's far end
on a loopback TCP port, and plays the other end of the link: asynchronous
HDLC-like framing (escapes, FCS-16), LCP (asking the handheld to escape
0x11 and 0x13 only) and IPCP (both sides asking for header compression),
an ICMP echo responder and a TCP echo service on port 7, with the VJ
receiver of its own. Midway it sends a burst of bad frames. It judges: the
link comes up, every frame of the handheld has a good FCS and escapes what
was agreed (all control characters before LCP ends), pings are answered,
the TCP bytes come back whole (the handheld's verdict arrives over the
link), compressed TCP frames are seen and tshark rebuilds from them the
same sequence numbers, the bad frames change nothing, and the kernel log
has no oops. It prints the transfer's bytes per second and the line's
limit.
"""
import argparse
import os
import re
import socket
import struct
import subprocess
import sys
import threading
import time

try:
    # (scapy's layers by name: a third of the start-up of scapy.all)
    from scapy.layers.inet import IP, ICMP, TCP
    from scapy.compat import raw
except ImportError:
    if sys.executable != "/usr/bin/python3" and os.path.exists("/usr/bin/python3"):
        os.execv("/usr/bin/python3", ["/usr/bin/python3"] + sys.argv)
    print("SKIP: python3-scapy missing")
    sys.exit(77)

PEER, GUEST = "10.9.0.1", "10.9.0.2"
PEER_ACCM = 0x000A0000  # the peer wants 0x11 and 0x13 escaped

FCSTAB = []
for i in range(256):
    v = i
    for _ in range(8):
        v = (v >> 1) ^ 0x8408 if v & 1 else v >> 1
    FCSTAB.append(v)


def fcs16(data, fcs=0xFFFF):
    for c in data:
        fcs = (fcs >> 8) ^ FCSTAB[(fcs ^ c) & 0xFF]
    return fcs


def escape(data, accm):
    out = bytearray()
    for c in data:
        if c in (0x7D, 0x7E) or (c < 0x20 and accm >> c & 1):
            out += bytes([0x7D, c ^ 0x20])
        else:
            out.append(c)
    return bytes(out)


def hdlc(proto, payload, accm=0xFFFFFFFF):
    body = b"\xff\x03" + struct.pack(">H", proto) + payload
    f = (~fcs16(body)) & 0xFFFF
    return b"\x7e" + escape(body + struct.pack("<H", f), accm) + b"\x7e"


class Vj:
    """The receiving half of TCP/IP header compression."""

    def __init__(self):
        self.slots = {}
        self.last = None

    def remember(self, pkt):
        pkt = bytearray(pkt)
        slot = pkt[9]
        pkt[9] = 6
        ihl = (pkt[0] & 15) * 4
        thl = (pkt[ihl + 12] >> 4) * 4
        self.slots[slot] = bytearray(pkt[:ihl + thl])
        self.last = slot
        return bytes(pkt)

    def uncompress(self, d):
        i = 0
        ch = d[i]; i += 1
        if ch & 0x40:
            self.last = d[i]; i += 1
        h = self.slots[self.last]
        ihl = (h[0] & 15) * 4
        th = ihl
        thl = (h[th + 12] >> 4) * 4
        h[th + 16:th + 18] = d[i:i + 2]; i += 2

        def delta():
            nonlocal i
            if d[i] == 0:
                v = d[i + 1] << 8 | d[i + 2]; i += 3
            else:
                v = d[i]; i += 1
            return v
        seq, ack = struct.unpack(">II", h[th + 4:th + 12])
        win, = struct.unpack(">H", h[th + 14:th + 16])
        prev = struct.unpack(">H", h[2:4])[0] - ihl - thl
        h[th + 13] = (h[th + 13] | 0x08) if ch & 0x10 else (h[th + 13] & ~0x08)
        sp = ch & 0x0F
        if sp == 0x0B:
            seq += prev; ack += prev
        elif sp == 0x0F:
            seq += prev
        else:
            if ch & 1:
                h[th + 13] |= 0x20
                h[th + 18:th + 20] = struct.pack(">H", delta())
            else:
                h[th + 13] &= ~0x20
            if ch & 2:
                win = (win + delta()) & 0xFFFF
            if ch & 4:
                ack += delta()
            if ch & 8:
                seq += delta()
        ipid, = struct.unpack(">H", h[4:6])
        ipid = (ipid + (delta() if ch & 0x20 else 1)) & 0xFFFF
        h[4:6] = struct.pack(">H", ipid)
        h[th + 4:th + 12] = struct.pack(">II", seq & 0xFFFFFFFF, ack & 0xFFFFFFFF)
        h[th + 14:th + 16] = struct.pack(">H", win)
        data = d[i:]
        h[2:4] = struct.pack(">H", len(h) + len(data))
        h[10:12] = b"\0\0"
        s = sum(struct.unpack(">%dH" % (ihl // 2), bytes(h[:ihl])))
        while s >> 16:
            s = (s & 0xFFFF) + (s >> 16)
        h[10:12] = struct.pack(">H", ~s & 0xFFFF)
        return bytes(h) + bytes(data)


class Peer:
    def __init__(self, conn, pcap):
        self.c = conn
        self.buf = bytearray()
        self.raw = bytearray()
        self.accm_out = 0xFFFFFFFF
        self.lcp_open = False
        self.frames = []  # (direction, raw bytes on the wire, frame without FCS)
        self.bad_fcs = 0
        self.bad_escape = []
        self.lcp_escaped_ok = None
        self.vj = Vj()
        self.forms = {0x21: 0, 0x2D: 0, 0x2F: 0}
        self.pings = 0
        self.tcp_rx = bytearray()
        self.tcp = None
        self.verdict = None
        self.tcp_bad_csum = 0
        self.vj_seqs = []  # (frame index, seq) of compressed frames, as decoded here
        self.ipcp_done = False
        self.lcp_acked = self.lcp_ack_sent = False
        self.ipcp_acked = self.ipcp_ack_sent = False
        self.pcap = pcap
        self.burst_sent = False
        self.lock = threading.Lock()

    # ---- the wire ----
    def send(self, proto, payload):
        f = hdlc(proto, payload, self.accm_out)
        self.record(1, f, b"\xff\x03" + struct.pack(">H", proto) + payload)
        self.c.sendall(f)

    def record(self, direction, wire, frame):
        self.frames.append((direction, bytes(wire), bytes(frame)))

    def feed(self, data):
        self.buf += data
        while True:
            try:
                end = self.buf.index(0x7E)
            except ValueError:
                return
            wire = bytes(self.buf[:end])
            del self.buf[:end + 1]
            if wire:
                self.on_wire(wire)

    def on_wire(self, wire):
        out = bytearray()
        esc = False
        escaped = set()
        for c in wire:
            if esc:
                out.append(c ^ 0x20)
                escaped.add(c ^ 0x20)
                esc = False
            elif c == 0x7D:
                esc = True
            else:
                out.append(c)
        if len(out) < 4 or fcs16(out) != 0xF0B8:
            self.bad_fcs += 1
            return
        frame = bytes(out[:-2])
        idx = len(self.frames)
        self.record(0, wire, frame)
        if frame[:2] == b"\xff\x03":
            frame = frame[2:]
        if frame[0] & 1:
            proto, payload = frame[0], frame[1:]
        else:
            proto, payload = struct.unpack(">H", frame[:2])[0], frame[2:]
        if proto == 0xC021 and payload[0] == 1 and self.lcp_escaped_ok is None:
            self.lcp_escaped_ok = all(c >= 0x20 for c in wire)
        if self.lcp_open and self.lcp_ack_sent and proto != 0xC021:
            allowed = {0x11, 0x13, 0x7D, 0x7E}
            if not escaped <= allowed or any(c in (0x11, 0x13) for c in wire):
                self.bad_escape.append(wire[:40].hex())
        self.on_frame(proto, payload, idx)

    # ---- control protocols ----
    def ctl(self, proto, code, ident, data):
        self.send(proto, struct.pack(">BBH", code, ident, len(data) + 4) + data)

    def on_frame(self, proto, p, idx):
        if proto in (0xC021, 0x8021):
            code, ident, length = struct.unpack(">BBH", p[:4])
            opts = p[4:length]
            lcp = proto == 0xC021
            if code == 1:
                self.ctl(proto, 2, ident, opts)
                if lcp:
                    self.lcp_ack_sent = True
                    if not self.lcp_acked:
                        self.lcp_request()  # the handheld is up: ours at once
                else:
                    self.ipcp_ack_sent = True
            elif code == 2:
                if lcp:
                    self.lcp_acked = True
                else:
                    self.ipcp_acked = True
            elif code == 9 and lcp:
                self.ctl(proto, 10, ident, b"\0\0\0\0" + opts[4:])
            if lcp and self.lcp_acked and self.lcp_ack_sent and not self.lcp_open:
                self.lcp_open = True
                self.accm_out = 0  # the handheld asked for nothing escaped
                self.ipcp_request()
            if not lcp and self.ipcp_acked and self.ipcp_ack_sent:
                self.ipcp_done = True
            return
        if proto in (0x21, 0x2D, 0x2F):
            self.forms[proto] += 1
            if proto == 0x2F:
                pkt = self.vj.remember(p)
            elif proto == 0x2D:
                pkt = self.vj.uncompress(p)
                self.vj_seqs.append((idx, struct.unpack(">I", pkt[24:28])[0]))
            else:
                pkt = bytes(p)
            self.on_ip(IP(pkt))

    def lcp_request(self):
        self.ctl(0xC021, 1, 1, bytes([2, 6]) + struct.pack(">I", PEER_ACCM))

    def ipcp_request(self):
        self.ctl(0x8021, 1, 1, bytes([3, 6]) + socket.inet_aton(PEER) + bytes([2, 6, 0, 0x2D, 15, 1]))

    # ---- IP ----
    def send_ip(self, pkt):
        self.send(0x21, raw(pkt))

    def on_ip(self, ip):
        if ICMP in ip and ip[ICMP].type == 8:
            self.pings += 1
            if self.pings == 1 and not self.burst_sent:
                self.burst()
            self.send_ip(IP(src=PEER, dst=ip.src) / ICMP(type=0, id=ip[ICMP].id, seq=ip[ICMP].seq) /
                         raw(ip[ICMP].payload))
        elif TCP in ip:
            t = ip[TCP]
            check = IP(raw(ip))
            c2 = check.copy()
            del c2[TCP].chksum
            if IP(raw(c2))[TCP].chksum != t.chksum:
                self.tcp_bad_csum += 1
            self.on_tcp(ip, t)

    def seg(self, flags, data=b""):
        s = self.tcp
        p = IP(src=PEER, dst=GUEST) / TCP(sport=7, dport=s["port"], seq=s["snd"], ack=s["rcv"], flags=flags,
                                         window=16384) / data
        s["snd"] += len(data) + (1 if "S" in flags or "F" in flags else 0)
        self.send_ip(p)

    def on_tcp(self, ip, t):
        data = raw(t.payload)
        if t.flags & 0x02:
            self.tcp = {"port": t.sport, "snd": 7000, "rcv": t.seq + 1, "una": 7000, "wnd": 0, "out": bytearray()}
            self.seg("SA")
            return
        s = self.tcp
        if not s:
            return
        if t.flags & 0x10:
            s["una"], s["wnd"] = t.ack, t.window
        if data and t.seq == s["rcv"]:
            s["rcv"] += len(data)
            self.tcp_rx += data
            m = re.search(rb"VERDICT [^\n]*\n", bytes(self.tcp_rx))
            if m:
                self.verdict = m.group(0).decode().strip()
            else:
                s["out"] += data
        sent = False
        # Echo within the window the handheld offers.
        while s["out"] and (s["snd"] - s["una"]) + min(512, len(s["out"])) <= s["wnd"]:
            chunk = bytes(s["out"][:512])
            del s["out"][:512]
            self.seg("PA", chunk)
            sent = True
        if t.flags & 0x01:
            s["rcv"] += 1
            self.seg("FA")
        elif data and not sent:
            self.seg("A")  # what came is acknowledged even while the echo waits for window

    # ---- bad input ----
    def burst(self):
        self.burst_sent = True
        good_body = b"\xff\x03\x00\x21" + raw(IP(src=PEER, dst=GUEST) / ICMP(type=0, id=99, seq=99))
        bad = bytearray(hdlc(0x21, good_body[4:], 0))
        bad[-3] ^= 0x55
        ip_hdr = bytearray(raw(IP(src=PEER, dst=GUEST, proto=6)))[:20]
        ip_hdr[9] = 0
        rows = [
            bytes(bad),                                            # bad FCS
            b"\x7e\x41\x7e",                                       # runt
            hdlc(0x21, b"\x45" + b"\x55" * 1700, 0),               # past the MRU
            b"\x7e\xff\x03\x00\x21\x7d\x7e",                       # escape at the frame's end
            b"\x7e\xff\x7d\x7e\x7d\x7e",                           # flags inside escapes
            b"garbage between frames \x01\x02\x03",                 # no flags at all
            b"\x7e",
            hdlc(0x2D, bytes([0x48, 200, 0, 0, 5]), 0),            # VJ: an unknown slot
            hdlc(0x2D, bytes([0x48, 0, 0x12, 0x34, 0]), 0),        # VJ: a delta cut short
            hdlc(0x2D, bytes([0x40]), 0),                          # VJ: two bytes in all
            hdlc(0x2F, bytes(ip_hdr), 0),                          # VJ uncompressed: no TCP header
            hdlc(0xC021, bytes([2, 77, 0, 12, 1, 0, 2, 6, 0, 0, 0, 0]), 0),   # ack: zero-length option
            hdlc(0xC021, bytes([2, 78, 0, 10, 2, 40, 0, 0, 0, 0]), 0),        # ack: overlong option
        ]
        for r in rows:
            self.record(1, r, b"")
            self.c.sendall(r)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--emu", required=True)
    ap.add_argument("--kernel", required=True)
    ap.add_argument("--disk", required=True)
    ap.add_argument("--dir", required=True)
    a = ap.parse_args()
    os.makedirs(a.dir, exist_ok=True)
    pcap = os.path.join(a.dir, "ppp_link.pcap")
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    # At the host's clock: at four, under load this peer's answers come late
    # enough in the handheld's time for its TCP to send segments again, and
    # tshark (4.0) rebuilds a compressed frame that says "sequence advanced
    # by the last segment's data" after an uncompressed one (the resync a
    # retransmission brings) 20 bytes too far: it counts that segment's TCP
    # header as data. This peer's rebuild is right (its TCP checksum holds)
    # and the comparison would fail (1 of 4 loaded runs at four, 1 of 24
    # here at four with the boot's clock free).
    # (the boot waits on no peer: its clock runs free to just before the
    # lab's daemon sends its first byte, at 5.76 emulated seconds)
    cmd = [a.emu, "--realtime", "--realtime-from", "5.7", "--max-seconds", "150", "--serial", f"tcp:{port}",
           "--snapshot", "--disk", a.disk, a.kernel, "root=/dev/hda1", "init=/usr/tests/ppp_lab"]
    emu = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                           text=True, errors="replace")
    log = []
    threading.Thread(target=lambda: [log.append(l.rstrip("\n")) for l in emu.stdout], daemon=True).start()
    conn = None
    for _ in range(200):
        try:
            conn = socket.create_connection(("127.0.0.1", port), timeout=1)
            break
        except OSError:
            time.sleep(0.05)
    if conn is None:
        print("FAIL: no serial listener")
        emu.kill()
        return 1
    peer = Peer(conn, pcap)
    conn.settimeout(0.5)
    deadline = time.time() + 140
    next_req = 0
    try:
        while time.time() < deadline and emu.poll() is None:
            if not peer.lcp_acked and time.time() > next_req:
                peer.lcp_request()
                next_req = time.time() + 1.5
            try:
                data = conn.recv(4096)
            except socket.timeout:
                continue
            except OSError:
                break
            if not data:
                break
            peer.feed(data)
        emu.wait(20)
    except subprocess.TimeoutExpired:
        pass
    finally:
        if emu.poll() is None:
            emu.kill()
        conn.close()

    # The frames both ways for tshark, with their directions.
    with open(pcap, "wb") as f:
        f.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 204))
        for i, (d, _, fr) in enumerate(peer.frames):
            if not fr:
                continue
            rec = bytes([d]) + fr
            f.write(struct.pack("<IIII", i, 0, len(rec), len(rec)) + rec)
    ok = True

    def check(cond, what, detail=""):
        nonlocal ok
        print(("ok  " if cond else "FAIL") + " " + what + (f" ({detail})" if detail and not cond else ""))
        ok = ok and cond

    klog = "\n".join(log)
    check(peer.lcp_open and peer.ipcp_done, "LCP and IPCP agreed")
    check(peer.lcp_escaped_ok is True, "LCP requests escape every control character")
    check(peer.bad_fcs == 0, "every frame's FCS is good", f"{peer.bad_fcs} bad")
    check(not peer.bad_escape, "after LCP only the agreed characters are escaped", str(peer.bad_escape[:3]))
    check(peer.pings >= 3, "pings reach the peer", f"{peer.pings}")
    check(peer.burst_sent, "the bad frames were sent")
    v = peer.verdict or ""
    check(v.startswith("VERDICT up=0 ping=0 tcp=ok"), "the handheld: link up, pings answered, TCP bytes whole", v)
    check(peer.forms[0x2D] > 0 and peer.forms[0x2F] > 0, "compressed and uncompressed TCP frames on the wire",
          str(peer.forms))
    check(peer.tcp_bad_csum == 0, "every rebuilt TCP header checks", f"{peer.tcp_bad_csum}")
    check("Oops" not in klog and "Kernel panic" not in klog, "no oops in the kernel log")
    try:
        out = subprocess.run(["tshark", "-r", pcap, "-Y", "vjc.compressed == 1", "-T", "fields",
                              "-e", "frame.number", "-e", "tcp.seq_raw"], capture_output=True, text=True,
                             timeout=60).stdout
        rows = [l.split("\t") for l in out.splitlines() if l.strip()]
        # frame.number counts from 1 over the written records (frames that carried something).
        written = [i for i, (_, _, fr) in enumerate(peer.frames) if fr]
        ours = {written.index(i) + 1: s for i, s in peer.vj_seqs if i in written}
        theirs = {int(r[0]): int(r[1]) for r in rows if len(r) > 1 and r[1]}
        same = [n for n in theirs if ours.get(n) == theirs[n]]
        check(len(theirs) > 0 and len(same) == len(theirs), "tshark rebuilds the compressed frames' sequence numbers",
              f"tshark {len(theirs)}, agreeing {len(same)}; first other: "
              + str([(n, theirs[n], ours.get(n)) for n in theirs if ours.get(n) != theirs[n]][:3]))
    except (OSError, subprocess.TimeoutExpired) as e:
        check(False, "tshark ran", str(e))
    m = re.search(r"usec=(\d+)", v)
    if m and int(m.group(1)) > 0:
        bps = 16384 / (int(m.group(1)) / 1e6)
        print(f"figure: TCP echo of 16384 bytes over ppp0: {bps:.0f} bytes/s each way; "
              f"the line's limit at 115200 bit/s is 11520 bytes/s")
    if not ok:
        print("\n".join(log[-40:]))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
