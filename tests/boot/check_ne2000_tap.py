#!/usr/bin/env python3
"""The NE2000 card on a tap in a network namespace of this test's own, the
host's stack as the peer.

  check_ne2000_tap.py --emu EMU --image IMAGE --dir DIR

Makes namespace tamro-nd-PID with tap0 (10.99.0.1/24) in it and boots the
test image inside it with the card on that tap (boot word ne2000_wait keeps
the handheld listening). While it listens: arping broadcasts and raw frames
from scapy, each carrying its own length and a pattern, sent slowly (every
one must arrive, intact); a runt and an oversized frame; a flood of
full-size frames that overruns the card's ring (the card brings them at
wire speed, so the handheld holds off the card's interrupt for 200 ms once
the flood begins); then slow frames again
(the device must still work); last an end frame, after which the handheld
stops listening as soon as its own frames are out (ne2000_wait is only the
bound). The handheld's report must count every slow
frame and broadcast, no corrupt frame, at least one overrun and one length
error; the frames the handheld sent (its ARP requests) must reach the host
intact, field by field by tshark on the emulator's pcap dump and byte for
byte against what the host captured on the tap. Exits 77 (skipped) when
namespaces or taps cannot be made here. Everything is removed afterwards.
"""
import argparse
import os
import re
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import netlab  # noqa: E402

SKIP = 77
SLOW_ID = 0x10     # pattern seeds below 0x80 count as slow frames in the handheld
FLOOD_ID = 0x90
ETH_TYPE = 0x88b5


def run(*cmd, check=True, **kw):
    return subprocess.run(list(cmd), check=check, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, **kw)


def tshark(*args):
    return subprocess.run(["tshark"] + list(args), stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                          text=True).stdout


def pattern_frame(src, seed, size):
    # payload: its own length (2 bytes), the seed, a spare byte, then i ^ seed
    from scapy.layers.l2 import Ether
    from scapy.packet import Raw
    n = size - 14
    body = bytes([n >> 8, n & 0xff, seed, 0]) + bytes((i ^ seed) & 0xff for i in range(4, n))
    return Ether(dst="ff:ff:ff:ff:ff:ff", src=src, type=ETH_TYPE) / Raw(body)


def pcap_frames(path):
    """The frames of a pcap file, read directly (scapy's reader takes
    seconds over the flood's two thousand)."""
    import struct
    data = open(path, "rb").read()
    order = "<" if data[:4] == b"\xd4\xc3\xb2\xa1" else ">"
    frames, at = [], 24
    while at + 16 <= len(data):
        n = struct.unpack(order + "I", data[at + 8:at + 12])[0]
        frames.append(data[at + 16:at + 16 + n])
        at += 16 + n
    return frames


# The host's side of the lab (in its namespace), given its directory, the
# pattern seeds and where its capture goes; it starts on a line of input.
HOST = """
import time, sys
sys.path.insert(0, %(dir)r)
from check_ne2000_tap import pattern_frame
from scapy.layers.l2 import Ether
from scapy.packet import Raw
from scapy.sendrecv import AsyncSniffer
from scapy.arch import get_if_hwaddr
from scapy.utils import wrpcap
from scapy.config import conf
src = get_if_hwaddr("tap0")
out = conf.L2socket(iface="tap0")
# a quarter of a millisecond apart, each on its deadline: 4 ms of the
# handheld's time (at four, scapy's own pace was about 4.6): the tap's queue
# takes all
flood = [bytes(pattern_frame(src, %(flood)d + (i %% 64), 1514)) for i in range(64)]
sys.stdin.readline()  # the handheld listens
caught = []
import threading
listening = threading.Event()
sniff = AsyncSniffer(iface="tap0", filter="ether src 02:00:54:4d:52:01", prn=caught.append,
                     started_callback=listening.set)
sniff.start()
listening.wait(5)
import subprocess
# the broadcasts go among the slow frames, all of them before the flood
arping = subprocess.Popen(["arping", "-b", "-c", "5", "-W", "0.05", "-w", "8", "-I", "tap0", "10.99.0.2"],
                          stdout=subprocess.DEVNULL)
slow = 0
for i in range(30):
    out.send(pattern_frame(src, %(slow)d + (i %% 16), 60 + i * 47))
    slow += 1
    time.sleep(0.005)
arping.wait()
out.send(Ether(dst="ff:ff:ff:ff:ff:ff", src=src, type=0x88b6) / Raw(b"runt"))
out.send(pattern_frame(src, %(slow)d, 2000))   # oversized: a length error
time.sleep(0.05)
took = paced((flood[k %% len(flood)] for k in range(30 * len(flood))), 0.00025, out.send)
time.sleep(0.125)
for i in range(10):
    out.send(pattern_frame(src, %(slow)d + i, 100 + i))
    slow += 1
    time.sleep(0.005)
# the last frame: the handheld stops listening once its own five are out
out.send(Ether(dst="ff:ff:ff:ff:ff:ff", src=src, type=0x88b7) / Raw(b"end"))
end = time.time() + 10
while len(caught) < 5 and time.time() < end:
    time.sleep(0.05)
time.sleep(0.1)
sniff.stop()
wrpcap(%(host_pcap)r, sniff.results)
print("host: slow", slow, "flood", 64 * 30, "flood seconds %%.3f" %% took)
"""


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--emu", required=True)
    ap.add_argument("--image", required=True)
    ap.add_argument("--dir", required=True)
    a = ap.parse_args()
    if os.geteuid() != 0:
        print("skipped: network namespaces need root")
        return SKIP
    try:
        import scapy  # noqa: F401  (the package: scapy.all's start is the host program's)
    except ImportError:
        # Debian's python3-scapy lives with the system's interpreter
        if sys.executable != "/usr/bin/python3" and os.path.exists("/usr/bin/python3"):
            os.execv("/usr/bin/python3", ["/usr/bin/python3"] + sys.argv)
        print("skipped: python3-scapy is not installed")
        return SKIP
    ns = f"tamro-nd-{os.getpid()}"
    if run("ip", "netns", "add", ns, check=False).returncode != 0:
        print("skipped: cannot make a network namespace here")
        return SKIP
    emu = host = None
    try:
        for cmd in (["ip", "tuntap", "add", "dev", "tap0", "mode", "tap"],
                    ["ip", "link", "set", "lo", "up"],
                    ["ip", "addr", "add", "10.99.0.1/24", "dev", "tap0"],
                    ["ip", "link", "set", "tap0", "mtu", "4000"],  # room for the oversized frame
                    ["ip", "link", "set", "tap0", "up"]):
            if run("ip", "netns", "exec", ns, *cmd, check=False).returncode != 0:
                print(f"skipped: cannot set up the tap in the namespace ({' '.join(cmd)})")
                return SKIP
        os.makedirs(a.dir, exist_ok=True)
        pcap = os.path.join(a.dir, "ne2000_tap.pcap")
        host_pcap = os.path.join(a.dir, "ne2000_tap_host.pcap")
        for f in (pcap, host_pcap):
            if os.path.exists(f):
                os.remove(f)
        # sixteen times the host's clock: the card services' settling waits
        # and the handheld's schedule go by in a sixteenth of the time, the
        # host's frames still come in their order, each intact (the host's
        # waits below are quarters of those at four: the same in the
        # handheld's time; the handheld stays away from the card until the
        # ring overruns, however late a loaded host's flood comes). The
        # cases before the listening one wait on no peer: the clock runs
        # free to 6 s (it listens at about 7).
        cmd = ["ip", "netns", "exec", ns, a.emu, "--realtime=16", "--realtime-from", "6", "--max-seconds", "560",
               "--card", "0:ne2000,net=tap:tap0", "--net-dump", pcap, a.image, "ktest=ne2000", "ne2000_wait=96",
               # no disk here: the IDE interfaces are not probed (1.2 s of real time)
               "ide0=noprobe", "ide1=noprobe"]
        # The host side, inside the namespace: a small scapy program, its
        # imports and frames made while the handheld boots, the rest once it
        # listens.
        host = subprocess.Popen(["ip", "netns", "exec", ns, sys.executable, "-c", (netlab.PACED + HOST) % {
            "dir": os.path.dirname(os.path.abspath(__file__)), "slow": SLOW_ID, "flood": FLOOD_ID,
            "host_pcap": host_pcap}], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        emu = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                               text=True, errors="replace")
        lines = []
        listening = threading.Event()

        def reader():
            for line in emu.stdout:
                lines.append(line.rstrip("\n"))
                if "ne2000: listening" in line:
                    listening.set()
        t = threading.Thread(target=reader, daemon=True)
        t.start()
        if not listening.wait(60):
            print("\n".join(lines[-40:]))
            print("FAIL: the handheld never started listening")
            return 1
        try:
            host_out = host.communicate("go\n", timeout=120)[0]
        except subprocess.TimeoutExpired:
            host.kill()
            host_out = host.communicate()[0]
        print(host_out.strip()[-3000:])
        emu.wait(90)
        t.join(5)
        out = "\n".join(lines)
        m = re.search(r"host: slow (\d+) flood (\d+) flood seconds ([\d.]+)", host_out)
        rep = re.search(r"ne2000: received (\d+) frames (\d+) bytes, tap (\d+) frames, corrupt (\d+), overruns (\d+), "
                        r"errors (\d+), length errors (\d+), missed (\d+)", out)
        slow_seen = re.search(r"ne2000: slow frames (\d+), broadcasts (\d+)", out)
        for line in lines:
            if line.startswith("ne2000:") or "NE2000" in line or line.startswith("ktest: ne2000"):
                print(line)
        if not (m and rep and slow_seen):
            print("\n".join(lines[-40:]))
            print("FAIL: no report from the host or the handheld")
            return 1
        slow, flood, secs = int(m.group(1)), int(m.group(2)), float(m.group(3))
        rx, rxb, tapn, bad, over, errs, lenerr, missed = map(int, rep.groups())
        got_slow, bcasts = map(int, slow_seen.groups())
        fails = []
        if got_slow != slow:
            fails.append(f"{got_slow} of {slow} slow frames arrived")
        if bcasts < 5:
            fails.append(f"{bcasts} of 5 arping broadcasts arrived")
        if bad:
            fails.append(f"{bad} corrupt frames handed up")
        if over < 1:
            fails.append("the flood never overran the ring")
        if lenerr < 1:
            fails.append("the oversized frame was not counted as a length error")
        if "ktest: ne2000_host_traffic_report ok" not in out or " 0 failed" not in out:
            fails.append("the handheld's cases did not all pass")
        # handheld -> host: its ARP requests, field by field from the dump, and
        # byte for byte what the host captured (the figures' counts are the
        # dumps' own: a tshark run each cost 0.35 s of processor time)
        fields = tshark("-r", pcap, "-Y", "arp.opcode == 1 && eth.src == 02:00:54:4d:52:01", "-T", "fields",
                        "-e", "frame.len", "-e", "eth.dst", "-e", "eth.type", "-e", "arp.src.hw_mac", "-e",
                        "arp.src.proto_ipv4", "-e", "arp.dst.proto_ipv4", "-e", "eth.padding")
        fields = fields.split("\n")
        reqs = [f.split("\t") for f in fields if f.strip()]
        if not reqs:
            fails.append("no ARP request of the handheld in the dump")
        for r in reqs:
            want = ["60", "ff:ff:ff:ff:ff:ff", "0x0806", "02:00:54:4d:52:01", "10.0.2.15", "10.0.2.2"]
            if r[:6] != want or (len(r) > 6 and r[6].replace(":", "").strip("0")):
                fails.append(f"ARP request fields {r}")
                break
        mine = bytes.fromhex("0200544d5201")
        sent_frames = [f for f in pcap_frames(pcap) if f[6:12] == mine]
        host_frames = pcap_frames(host_pcap) if os.path.exists(host_pcap) else []
        if not host_frames:
            fails.append("the host saw no frame of the handheld")
        elif not all(f in sent_frames for f in host_frames):
            fails.append("a frame the host saw differs from every frame the card sent")
        print(f"figures: {rx} frames received in all ({rxb} bytes), {over} overruns, {missed} missed; "
              f"flood of {flood} frames in {secs:.2f} s host time; {len(sent_frames)} frames sent by the handheld, "
              f"{len(host_frames)} seen on the host")
        if fails:
            print("\n".join(lines[-30:]))
            for f in fails:
                print("FAIL:", f)
            return 1
        print("ok")
        return 0
    finally:
        for p in (emu, host):
            if p and p.poll() is None:
                p.kill()
                p.wait()
        run("ip", "netns", "del", ns, check=False)


if __name__ == "__main__":
    sys.exit(main())
