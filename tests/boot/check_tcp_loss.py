#!/usr/bin/env python3
"""Bulk TCP from the handheld to the host's stack over a lossy, slow link:

  check_tcp_loss.py --emu EMU --kernel KERNEL --disk ROOT_IMAGE --dir DIR
                    --loss PERCENT --delay MS --bytes N

In a namespace of the test's own (netlab.py) the emulator's tap is bridged
to a vde_switch, and wirefilter joins the switch to the host's tap,
delaying each frame by MS of the handheld's time (the host's delay is MS
over the clock's multiple) and, once the host has the connection, losing
PERCENT of the frames each way. The handheld's
second disk holds N random bytes; `nc 10.99.0.1 9000 < /dev/hdb` sends
them to a server of the host's, which must get exactly those bytes (SHA-256
of both). From the emulator's pcap dump (tshark): the handheld's
retransmissions, and where one segment was lost more than twice, the waits
between its copies growing about twofold. Prints the rate in bytes per
emulated second (the dump's stamps, SYN to FIN) and per host second.
Exit 77 when no lab or no vde2 can be had here.
"""
import argparse
import hashlib
import json
import os
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import netlab  # noqa: E402

# The host's end: takes one connection, reads it to the end, reports.
SERVER = """
import hashlib, json, socket, sys, time
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("10.99.0.1", 9000))
s.listen(1)
s.settimeout(%(wait)d)
c, _ = s.accept()
# the link loses frames from here on: wirefilter's console takes the rate
m = socket.socket(socket.AF_UNIX)
m.settimeout(10)
m.connect(%(mgmt)r)
m.sendall(b"loss %(loss)g\\n")
got = b""
while b"1000 Success" not in got:
    d = m.recv(4096)
    if not d:
        sys.exit("wirefilter's console closed: " + got.decode(errors="replace"))
    got += d
m.close()
# the sender's timer may wait a minute and more between copies at high loss
c.settimeout(%(limit)d)
t0 = time.time()
h, n = hashlib.sha256(), 0
while True:
    d = c.recv(65536)
    if not d:
        break
    h.update(d)
    n += len(d)
c.close()
print(json.dumps({"bytes": n, "sha256": h.hexdigest(), "seconds": time.time() - t0}), flush=True)
"""


# the retransmission timeout's ceiling, in seconds
RTO_MAX = 120.0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--emu", required=True)
    ap.add_argument("--kernel", required=True)
    ap.add_argument("--disk", required=True)
    ap.add_argument("--dir", required=True)
    ap.add_argument("--loss", type=float, required=True)
    ap.add_argument("--delay", type=float, required=True, help="each way, in the handheld's milliseconds")
    ap.add_argument("--bytes", type=int, required=True)
    ap.add_argument("--seconds", type=int, default=240, help="the transfer's limit")
    ap.add_argument("--multiple", type=int, default=1,
                    help="emulated time's pace against the host's (1 for the rates of docs/network.md)")
    a = ap.parse_args()
    for tool in ("vde_switch", "wirefilter"):
        if not shutil.which(tool):
            print(f"skipped: {tool} is missing (Debian's vde2, scripts/install-deps.sh)")
            return netlab.SKIP
    name = f"loss{a.loss:g}"
    os.makedirs(a.dir, exist_ok=True)
    klog = os.path.join(a.dir, f"{name}.klog")
    pcap = os.path.join(a.dir, f"{name}.pcap")
    data_disk = os.path.join(a.dir, f"{name}.disk")
    data = os.urandom(a.bytes - a.bytes % 512)
    open(data_disk, "wb").write(data)
    want = hashlib.sha256(data).hexdigest()
    v = netlab.Verdicts()
    tapb_mac = [None]

    def body(lab):
        vde = os.path.join(a.dir, f"{name}.vde")
        shutil.rmtree(vde, ignore_errors=True)
        # tap0 (the emulator's) and tapa (the switch's) on one bridge; tapb,
        # the host's address, behind wirefilter.
        for cmd in (["ip", "link", "add", "br0", "type", "bridge"], ["ip", "link", "set", "br0", "up"],
                    ["ip", "link", "set", "tap0", "master", "br0"],
                    ["ip", "tuntap", "add", "dev", "tapa", "mode", "tap"],
                    ["ip", "link", "set", "tapa", "master", "br0"], ["ip", "link", "set", "tapa", "up"],
                    ["ip", "tuntap", "add", "dev", "tapb", "mode", "tap"], ["ip", "link", "set", "tapb", "up"],
                    ["ip", "addr", "add", "10.99.0.1/24", "dev", "tapb"],
                    # br0 is an interface of the host's too, and by default
                    # answers ARP for tapb's address: when the handheld's
                    # unicast probes are lost and it broadcasts, br0's reply
                    # comes first and the transfer goes around wirefilter
                    ["sysctl", "-qw", "net.ipv4.conf.br0.arp_ignore=8"]):
            lab.host(*cmd)
        if a.multiple > 1:
            # the host acknowledges at once: its delayed acknowledgement
            # (40 ms and more) would be that many times over in the
            # handheld's time, past the handheld's retransmission timeout
            lab.host("ip", "route", "replace", "10.99.0.0/24", "dev", "tapb", "src", "10.99.0.1", "quickack", "1")
        tapb_mac[0] = lab.host("cat", "/sys/class/net/tapb/address").strip()
        log = open(os.path.join(a.dir, f"{name}.vde.log"), "w")
        procs = []

        def start(*cmd):
            # stdin stays open: both tools read commands from it and stop at its end
            p = subprocess.Popen(["ip", "netns", "exec", lab.ns] + list(cmd), stdin=subprocess.PIPE,
                                 stdout=log, stderr=subprocess.STDOUT)
            procs.append(p)
            return p
        try:
            start("vde_switch", "--hub", "--tap", "tapa", "--sock", vde)
            if not netlab.wait_for(lambda: os.path.exists(os.path.join(vde, "ctl")), 10):
                raise netlab.Skip("vde_switch did not start here")
            # the delay is the handheld's: at a multiple of the host's clock
            # wirefilter's share of it shrinks alike
            # The handshake crosses a clean link: the host's SYN-ACK timer
            # runs on the host's clock, so at the clock's multiple a lost
            # SYN-ACK is that many seconds late in the handheld's time, and
            # the handheld's first round-trip sample (its timeout for the
            # rest of the transfer, the back-off on top) follows it. The
            # server sets the loss once it has the connection.
            mgmt = os.path.join(a.dir, f"{name}.wf")
            if os.path.exists(mgmt):
                os.unlink(mgmt)
            start("wirefilter", "-v", f"{vde}:tap://tapb", "-l", "0", "-d", f"{a.delay / a.multiple:g}", "-M", mgmt)
            if not netlab.wait_for(lambda: os.path.exists(mgmt), 10):
                raise netlab.Skip("wirefilter did not start here")
            return transfer(lab, mgmt)
        finally:
            for p in procs:
                if p.poll() is None:
                    p.kill()
                p.wait()
            log.close()
            shutil.rmtree(vde, ignore_errors=True)

    def transfer(lab, mgmt):
        # At a multiple of the host's clock the link's delay is the same in
        # the handheld's time (wirefilter's is cut alike) and the transfer
        # takes that much less host time; the host's own latencies (its
        # delayed acknowledgements, its scheduling) grow by the multiple in
        # the handheld's time. The boot waits on no peer: its clock runs free.
        con = lab.boot(a.emu, ["--klog", f"file:{klog}", "--snapshot", "--disk", a.disk, "--disk", data_disk,
                               a.kernel, "root=/dev/hda1", "ide1=noprobe"], dump=pcap,
                       seconds=netlab.PROMPT_SECONDS + a.multiple * (a.seconds + 120), multiple=a.multiple,
                       free_until=netlab.PROMPT_SECONDS)
        if not con.wait(r"\$ $", 90):
            print(con.text()[-2000:])
            return v(False, "a shell prompt") and 1
        v(con.command("ifconfig eth0 10.99.0.2 netmask 255.255.255.0 up") == "", "eth0 up")
        # a ping or two settles the neighbour both ways before the count
        # starts (two answers, however many it takes)
        r = lab.run("ping", "-c", "2", "-i", "0.05", "-w", "10", "10.99.0.2", timeout=20)
        print("ping:", r.stdout.strip().splitlines()[-1])
        server = lab.background(sys.executable, "-c", SERVER % {"wait": 60, "limit": a.seconds + 10,
                                                                "mgmt": mgmt, "loss": a.loss})
        netlab.wait_for(lambda: ":9000" in lab.run("ss", "-ltn").stdout, 10)
        t0 = time.time()
        out = con.command("nc 10.99.0.1 9000 < /dev/hdb; echo nc=$?", timeout=a.seconds)
        host_s = time.time() - t0
        v(out is not None and "nc=0" in out, f"nc ends in {a.seconds} s with status 0", repr(out))
        try:
            got = json.loads(server.communicate(timeout=30)[0].strip().splitlines()[-1])
        except (subprocess.TimeoutExpired, ValueError, IndexError):
            got = {}
        v(got.get("bytes") == len(data) and got.get("sha256") == want,
          f"{len(data)} bytes arrive, SHA-256 {want[:16]}... on both sides", got)
        con.send("poweroff")
        con.end(30)
        text = open(klog, errors="replace").read() if os.path.exists(klog) else ""
        v("Oops" not in text and "Kernel panic" not in text, "no oops in the kernel log")
        wire(host_s)
        return v.status()

    def wire(host_s):
        # one tshark run for both ways (a run's start and its pass over the
        # dump are most of its cost), the rows told apart by their source
        r = subprocess.run(["tshark", "-r", pcap, "-Y", "ip.src==10.99.0.2 && tcp.dstport==9000 || "
                            "ip.dst==10.99.0.2 && tcp.srcport==9000", "-T", "fields", "-e", "ip.src",
                            "-e", "frame.time_epoch", "-e", "tcp.seq_raw", "-e", "tcp.len", "-e", "tcp.flags",
                            "-e", "tcp.analysis.fast_retransmission", "-e", "eth.dst", "-e", "tcp.ack_raw"],
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        both = [l.split("\t") for l in r.stdout.splitlines() if l.count("\t") == 7]
        rows = [f[1:7] for f in both if f[0] == "10.99.0.2"]
        back = [[f[1], f[7]] for f in both if f[0] != "10.99.0.2"]
        to = {r.pop() for r in rows}
        v(to <= {tapb_mac[0]}, f"the handheld's segments all go to tapb ({tapb_mac[0]}), behind wirefilter", to)
        fast = {float(t) for t, _, _, _, f in rows if f}
        if not v(bool(rows), "the handheld's segments are in the dump"):
            return
        times = [float(t) for t, _, _, _, _ in rows]
        # the FIN's last copy: its first may go out long before the data's last
        fin = max((float(t) for t, _, _, f, _ in rows if int(f, 16) & 1), default=times[-1])
        emu_s = fin - times[0]
        sent = {}
        for t, seq, ln, _, _ in rows:
            if int(ln):
                sent.setdefault(int(seq), []).append(float(t))
        again = {s: ts for s, ts in sent.items() if len(ts) > 1}
        v(a.loss == 0 or len(again) > 0, f"lost segments are sent again ({len(again)} of {len(sent)})")
        # a segment lost again and again: its timer's waits double. A timer
        # wait is at least the 200 ms floor of the timeout (the first copy
        # may have been a fast retransmission, a round trip after the last),
        # and two waits are one timer's back-off only when no acknowledgement
        # moved the left edge between them: new data acknowledged restarts
        # the timer with its back-off undone, and the next copy of a segment
        # further on comes one fresh timeout later, not twice the last. A
        # copy tshark finds a fast retransmission (after three duplicate
        # acknowledgements), or one that follows a segment from the host at
        # once, ends no timer wait.
        acks, arrivals, una = [], [], None
        for f in back:
            if len(f) == 2 and f[0]:
                arrivals.append(float(f[0]))
            if len(f) == 2 and f[1]:
                ack = int(f[1])
                if una is None or (ack - una) % (1 << 32) < (1 << 31) and ack != una:
                    acks.append(float(f[0]))  # the left edge moved
                    una = ack
        def still(t0, t1):
            return not any(t0 < t < t1 for t in acks)

        # a copy sent within 10 ms of a segment from the host answers that
        # segment (a recovery on a duplicate acknowledgement), not the timer
        def clocked(t):
            return any(t - 0.01 < u <= t for u in arrivals)
        backed = chances = 0
        for ts in again.values():
            gaps = [b - a for a, b in zip(ts, ts[1:])]
            pairs = [(g, b) for k, (g, b) in enumerate(zip(gaps, gaps[1:]))
                     if g >= 0.18 and b >= 0.18 and still(ts[k], ts[k + 2])
                     and not any(ts[j] in fast or clocked(ts[j]) for j in (k + 1, k + 2))]
            chances += len(pairs)
            # twice the last wait, or the timeout's 120 s ceiling
            backed += sum(1 for g, b in pairs if 0.8 <= b / min(2 * g, RTO_MAX) <= 1.2)
        if a.loss >= 20:
            # Whether a segment is lost to the timer twice running is chance;
            # when one is, its second wait must show the doubling.
            if chances:
                v(backed > 0, f"the retransmission timer backs off ({backed} of {chances} timer waits "
                              f"after a timer wait doubled, or held at {RTO_MAX:g} s)")
            else:
                print("note: no segment went to the timer twice running in this run "
                      "(the back-off on the wire is judged by tcp_crafted_segments_with_host_peer)")
        n = len(data)
        print(f"figure: {a.loss:g}% loss, {a.delay:g} ms, clock x{a.multiple}: {n} bytes in {emu_s:.1f} emulated s "
              f"({n / emu_s:.0f} B/s), {host_s:.1f} host s ({n / host_s:.0f} B/s); "
              f"{sum(len(t) - 1 for t in again.values())} retransmissions")

    return netlab.main(body, modules=("pexpect",))


if __name__ == "__main__":
    sys.exit(main())
