#!/usr/bin/env python3
"""TCP between the handheld and the host's stack on a tap (netlab.py):

  check_tcp_httpd.py --emu EMU --kernel KERNEL --disk ROOT_IMAGE --dir DIR

The product image's shell sets eth0 up and starts `httpd -p 8080 -n N
/bin`; the host's curl fetches /bin/sh and /bin/cat 100 times in all, each
byte for byte against the file debugfs reads from the root image, then a
missing file (404) and a path leaving the directory (400). Afterwards
/proc/net/tcp holds no connection but TIME-WAIT records, and those go.
From the emulator's pcap dump, by tshark: the handheld's SYN-ACK carries
MSS 1460, then SACK permitted with timestamps, then window scaling, as
laid out in the system's own order; every later segment of the handheld
on those connections carries timestamps. Exit 77 when no lab can be made
here.

A SYN flood from 400 ports of an address that never answers fills the
listener's request table to its limit and no further, makes no socks, and
once the requests are given up the listener serves again.

The handheld's nc connects to a server of the host's and gets its words
back in capitals; its SYN carries the same options in the same order.

A failed run keeps what it leaves in DIR/failed-TIME-PID: the kernel log,
the pcap dump, the console and, taken at the first failure while the
machine still runs, its processes and network counters by its shell and the
card's registers and the kernel's soft-interrupt and backlog words by the
emulator's monitor.
"""
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import netlab  # noqa: E402

FETCHES = 100
FILES = ("sh", "cat")

# A SYN flood from many ports of an address that never answers (so the
# requests stay): 400 SYNs, three times the listener's request limit.
# Half a millisecond apart: 8 ms of the handheld's time at sixteen times the
# host's clock (each on its own deadline from one raw socket: scapy's send
# with inter took 2.4 ms a SYN).
FLOOD_SETUP = """
import random
import socket
import time
from scapy.layers.inet import IP, TCP
random.seed(7)
syns = [bytes(IP(src="10.99.0.77", dst="10.99.0.2") / TCP(sport=20000 + i, dport=8080, flags="S",
        seq=random.getrandbits(32))) for i in range(400)]
out = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)
"""
FLOOD = netlab.PACED + """
took = paced(syns, 0.0005, lambda syn: out.sendto(syn, ("10.99.0.2", 0)))
print("flood seconds %.3f" % took)
"""

# The host's end of the handheld's connection: reads to the end, answers
# in capitals, closes.
SERVER = """
import socket
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("10.99.0.1", 9000))
s.listen(1)
s.settimeout(30)
c, _ = s.accept()
c.settimeout(30)
data = b""
while True:
    d = c.recv(4096)
    if not d:
        break
    data += d
c.sendall(data.upper())
c.close()
"""


def image_file(disk, path, out):
    """A file of the root image's first partition, by debugfs."""
    table = json.loads(subprocess.run(["sfdisk", "-J", disk], stdout=subprocess.PIPE, text=True,
                                      check=True).stdout)
    start = table["partitiontable"]["partitions"][0]["start"] * 512
    subprocess.run(["debugfs", "-R", f"dump {path} {out}", f"{disk}?offset={start}"],
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    return open(out, "rb").read()


# Kernel words a dead network may show in: soft interrupts held off or
# never raised, the receive backlog and its throttle, the interrupt depth.
WORDS = ("local_bh_count", "local_irq_count", "softirq_state", "softnet", "rx_stats", "jiffies")
SHELL_EVIDENCE = ("ps", "cat /proc/net/dev", "cat /proc/interrupts", "cat /proc/net/softnet_stat", "cat /proc/net/arp",
                  "cat /proc/net/snmp", "cat /proc/net/netstat",
                  "cat /proc/net/sockstat", "cat /proc/meminfo", "cat /proc/net/tcp")


def evidence(con):
    """What a live machine shows after a failure: the shell's view, then
    the monitor's (the machine paused meanwhile)."""
    out = []
    for c in SHELL_EVIDENCE:
        out.append(f"$ {c}\n{con.command(c, timeout=5)}")
    con.p.send("\x01c")
    if con.wait(r"\(tamro\) ", 10):
        for c in ["info cards", "units icu", "units giu", "units pcic"] + [f"x/8x {w}" for w in WORDS]:
            con.p.send(c + "\r")
            got = con.wait(r"\(tamro\) ", 10)
            out.append(f"(tamro) {c}\n{con.p.before if got else '(no answer)'}")
        con.p.send("c\r")
    else:
        out.append("(no monitor prompt)")
    return "\n".join(out) + "\n"


def main():
    a = netlab.product_options()
    klog = os.path.join(a.dir, "tcp_httpd.klog")
    pcap = os.path.join(a.dir, "tcp_httpd.pcap")
    fails = []
    live = {}  # the console while the machine runs, for the evidence

    def check(ok, what, detail=""):
        print(("ok: " if ok else "FAIL: ") + what + ("" if ok or not detail else "\n" + str(detail)[-3000:]))
        if not ok:
            if not fails and live.get("con"):
                live["evidence"] = evidence(live["con"])
            fails.append(what)

    def keep():
        """A failed run's traces, in a directory of its own."""
        d = os.path.join(a.dir, time.strftime("failed-%Y%m%d-%H%M%S-") + str(os.getpid()))
        os.makedirs(d, exist_ok=True)
        for f in (klog, pcap):
            if os.path.exists(f):
                shutil.copy(f, d)
        with open(os.path.join(d, "evidence.txt"), "w") as f:
            f.write("\n".join(fails) + "\n\n" + live.get("evidence", ""))
        if live.get("text"):
            with open(os.path.join(d, "console.txt"), "w") as f:
                f.write(live["text"])
        print(f"kept in {d}")

    want = {f: image_file(a.disk, f"/bin/{f}", os.path.join(a.dir, f"want_{f}")) for f in FILES}

    def body(lab):
        flood = lab.prepare(FLOOD_SETUP, FLOOD)  # scapy's start during the boot
        # at sixteen times the host's clock: the SYN-ACK timer's sweep of the
        # flood's requests and TIME-WAIT's minute are the handheld's (at
        # eight the sweep was half the run; the host's curl and stack still
        # answer within the handheld's timeouts: a few retransmissions in
        # a run, under load as well, where eight took longer)
        con = lab.boot_to_shell(a, klog, dump=pcap, seconds=560, multiple=16)
        if not con:
            return 1
        live["con"] = con
        try:
            return run(lab, con, flood)
        finally:
            live["con"] = None
            live["text"] = con.text()
            if fails:
                keep()

    def run(lab, con, flood):
        check(con.command("ifconfig eth0 10.99.0.2 netmask 255.255.255.0 up") == "", "eth0 up")
        con.send(f"httpd -p 8080 -n {FETCHES + 3} /bin &")
        check(con.wait(r"httpd: serving /bin on port 8080", 20) is not None, "httpd starts")
        # One curl for all the fetches, one after another (httpd closes each
        # connection after its answer): no process start between them.
        fetches = []
        for i in range(FETCHES):
            out = os.path.join(a.dir, f"got.{i}")
            if os.path.exists(out):
                os.remove(out)
            fetches += ["-o", out, f"http://10.99.0.2:8080/{FILES[i % len(FILES)]}"]
        r = lab.run("curl", "-s", "-S", "--max-time", "30", "-w", "%{http_code}\n", *fetches, timeout=300)
        codes = r.stdout.split()
        got_all = True
        for i in range(FETCHES):
            name, out = FILES[i % len(FILES)], os.path.join(a.dir, f"got.{i}")
            got = open(out, "rb").read() if os.path.exists(out) else b""
            if i >= len(codes) or codes[i] != "200" or got != want[name]:
                check(False, f"fetch {i + 1} of /{name} byte for byte",
                      f"curl {r.returncode} {codes[i:i + 1]}; {len(got)} bytes, sha256 {hashlib.sha256(got).hexdigest()}")
                got_all = False
                break
        if got_all:
            check(r.returncode == 0, f"{FETCHES} fetches byte for byte", f"curl {r.returncode}")
        r = lab.run("curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "http://10.99.0.2:8080/nosuch")
        check(r.stdout == "404", "a missing file is 404", r.stdout)
        r = lab.run("curl", "-s", "--path-as-is", "-o", "/dev/null", "-w", "%{http_code}",
                    "http://10.99.0.2:8080/../etc/passwd")
        check(r.stdout == "400", "a path out of the directory is 400", r.stdout)

        # The SYN flood: the request table stops at its limit, the handheld
        # keeps working, and once the timer gave the requests up the
        # listener serves again.
        def requests():
            # the records in SYN-RECV (03 after both addresses), counted
            # by the handheld: the table's text is 20 kB of serial line
            out = con.command("grep -c ':.... ........:.... 03 ' /proc/net/tcp") or ""
            return int(out.strip()) if out.strip().isdigit() else -1
        def socks():
            out = con.command("cat /proc/net/sockstat") or ""
            m = re.search(r"sockets: used (\d+)\nTCP: inuse (\d+)", out)
            return m.groups() if m else out
        def uptime():
            m = re.match(r"\s*([\d.]+) ", con.command("cat /proc/uptime") or "")
            return float(m.group(1)) if m else None
        def free_kb():
            m = re.search(r"MemFree:\s+(\d+) kB", con.command("cat /proc/meminfo") or "")
            return int(m.group(1)) if m else -1
        used = socks()
        free = free_kb()
        flood()
        held = requests()
        check(0 < held <= 128, f"a SYN flood fills the request table to its limit only ({held} of 400)", held)
        check(socks() == used, "the flood makes no socks", used)
        # 128 requests of well under a kilobyte each, and the SYNs' buffers back
        cost = free - free_kb()
        check(free > 0 and cost < 64, f"the flood's memory is bounded ({cost} kB of free memory)", free)
        # The SYN-ACK timer sweeps a few slots a run: the first go within a
        # minute or so of the handheld's time. Judged on its clock, well
        # inside the emulator's run: a wait in host time could outlast it
        # and fail every later step for a network that was never dead.
        # (a look each second of the handheld's: back to back they were
        # hundreds of commands)
        def given_up():
            start = uptime()
            for _ in range(120):
                out = con.command("sleep 1; cat /proc/uptime; grep -c ':.... ........:.... 03 ' /proc/net/tcp") or ""
                m = re.match(r"\s*([\d.]+) [\d.]+\n(\d+)\s*$", out)
                if m and int(m.group(2)) < held:
                    return True
                if start is None or not m or float(m.group(1)) - start > 100:
                    return False
            return False
        check(held > 0 and given_up(), "the flood's requests are given up", f"{held} held")
        r = lab.run("curl", "-s", "--max-time", "30", "-o", os.path.join(a.dir, "got"), "-w", "%{http_code}",
                    "http://10.99.0.2:8080/cat", timeout=60)
        check(r.stdout == "200" and open(os.path.join(a.dir, "got"), "rb").read() == want["cat"],
              "after the flood the listener serves again", r.stdout)

        # The handheld opens a connection: data both ways, and its SYN below.
        server = lab.background(sys.executable, "-c", SERVER)
        netlab.wait_for(lambda: ":9000" in lab.run("ss", "-ltn").stdout, 10)
        out = con.command("echo hello handheld | nc 10.99.0.1 9000", timeout=40)
        # (the shell may first report httpd's job done)
        check("HELLO HANDHELD" in (out or "").split("\n"), "nc from the handheld: data both ways to the end",
              repr(out))
        server.wait(10)

        # httpd has served its count and gone: only TIME-WAIT records
        # remain, and they go (beside the listener of the portmapper that
        # init starts, on port 111).
        def left():
            out = con.command("cat /proc/net/tcp") or ""
            return [l for l in out.split("\n")[1:] if l.strip() and not l.split()[1].endswith(":006F")]
        netlab.wait_for(lambda: not any(l.split()[3] == "0A" for l in left()), 20, step=0.2)
        lines = left()
        check(all(l.split()[3] == "06" for l in lines), "only TIME-WAIT records left", "\n".join(lines))
        gone = netlab.wait_for(lambda: not left(), 70, step=0.5)
        check(gone, "the TIME-WAIT records expire")
        con.send("poweroff")
        live["con"] = None
        con.end(30)
        log = open(klog, errors="replace").read() if os.path.exists(klog) else ""
        check("Oops" not in log and "Kernel panic" not in log, "no oops in the kernel log")

        # The wire, by tshark: one run (its start is most of a run's cost),
        # its rows told apart here; each row ends in its frame number, so
        # that a row of empty fields stays.
        rows = netlab.tshark_fields(pcap, [
            ("tcp && (ip.src==10.99.0.2 && (tcp.flags.syn==1 || tcp.srcport==8080) || "
             "ip.src==10.99.0.1 && tcp.options.timestamp.tsval)",
             ["ip.src", "tcp.srcport", "tcp.flags.syn", "tcp.flags.ack", "tcp.options", "tcp.options.timestamp.tsval",
              "frame.number"])])[0]
        rows = [r + [""] * (7 - len(r)) for r in rows]
        hh = [r for r in rows if r[0] == "10.99.0.2"]
        synacks = [[r[4], r[6]] for r in hh if r[2] == "1" and r[3] == "1"]
        syns = [[r[4], r[6]] for r in hh if r[2] == "1" and r[3] == "0"]
        host_ts = [[r[5]] for r in rows if r[0] == "10.99.0.1" and r[5]]
        plain = [[r[5], r[6]] for r in hh if r[2] == "0" and r[1] == "8080"]
        check(len(synacks) >= FETCHES, "a SYN-ACK for every connection", len(synacks))
        if synacks:
            opt = next((x[0] for x in synacks if x[0]), "").replace(":", "")
            check(re.fullmatch(r"020405b40402080a[0-9a-f]{16}010303[0-9a-f]{2}", opt) is not None,
                  "SYN-ACK options: MSS 1460, SACK permitted and timestamps, window scale", opt)
        opt = syns[0][0].replace(":", "") if syns else ""
        # The echo is 0, or the host's last timestamp when the handheld
        # remembers it from a TIME-WAIT record of the last 60 s (whether one
        # has been handed to the peer record by then is timing)
        m = re.fullmatch(r"020405b40402080a[0-9a-f]{8}([0-9a-f]{8})010303[0-9a-f]{2}", opt)
        host_ts = {int(t[0]) for t in host_ts if t[0]}
        check(m is not None and (int(m.group(1), 16) == 0 or int(m.group(1), 16) in host_ts),
              "the handheld's SYN: MSS 1460, SACK permitted and timestamps (echo 0 or the host's "
              "remembered one), window scale", opt)
        check(plain and all(p[0] for p in plain), "timestamps on every later segment of the handheld",
              [p for p in plain if not p[0]][:5])
        return 1 if fails else 0

    return netlab.main(body, modules=("pexpect", "scapy"))


if __name__ == "__main__":
    sys.exit(main())
