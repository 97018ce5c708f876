#!/usr/bin/env python3
"""The user-mode network's host forward: a TCP connection to 127.0.0.1:PORT
on the host must come out of the card as a SYN to the handheld's port 80.

  check_hostfwd.py --emu EMU --image IMAGE --dir DIR

Boots the test image with the card on net=user,hostfwd=tcp:PORT-:80 (a
free loopback port), connects once the handheld listens, and asks tshark
whether the emulator's dump holds a SYN from the gateway 10.0.2.2 to
10.0.2.15:80. Nothing leaves the host: the forward listens on 127.0.0.1.
"""
import argparse
import os
import socket
import subprocess
import sys
import threading


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--emu", required=True)
    ap.add_argument("--image", required=True)
    ap.add_argument("--dir", required=True)
    a = ap.parse_args()
    os.makedirs(a.dir, exist_ok=True)
    pcap = os.path.join(a.dir, "ne2000_hostfwd.pcap")
    if os.path.exists(pcap):
        os.remove(pcap)
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    # sixteen times host speed: the listening window is emulated time (the
    # forward's connection comes within milliseconds of the host's); the
    # cases before it wait on no peer, so the clock runs free to 6 s
    cmd = [a.emu, "--realtime=16", "--realtime-from", "6", "--max-seconds", "80", "--card", f"0:ne2000,net=user,hostfwd=tcp:{port}-:80",
           "--net-dump", pcap, a.image, "ktest=ne2000", "ne2000_wait=6", "ide0=noprobe", "ide1=noprobe"]
    emu = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                           text=True, errors="replace")
    lines, listening = [], threading.Event()

    def reader():
        for line in emu.stdout:
            lines.append(line.rstrip("\n"))
            if "ne2000: listening" in line:
                listening.set()
    t = threading.Thread(target=reader, daemon=True)
    t.start()
    try:
        if not listening.wait(60):
            print("\n".join(lines[-30:]))
            print("FAIL: the handheld never started listening")
            return 1
        try:
            c = socket.create_connection(("127.0.0.1", port), timeout=5)
            c.close()
        except OSError as e:
            print(f"FAIL: connecting to the forwarded port {port}: {e}")
            return 1
        emu.wait(60)
    finally:
        if emu.poll() is None:
            emu.kill()
            emu.wait()
    t.join(5)
    out = subprocess.run(["tshark", "-r", pcap, "-Y",
                          "tcp.flags.syn == 1 && tcp.flags.ack == 0 && ip.src == 10.0.2.2 && ip.dst == 10.0.2.15 "
                          "&& tcp.dstport == 80 && eth.dst == 02:00:54:4d:52:01", "-T", "fields", "-e", "frame.number"],
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True).stdout.split()
    if not out:
        print("\n".join(lines[-20:]))
        print(f"FAIL: no SYN to 10.0.2.15:80 in {pcap}")
        return 1
    if " 0 failed" not in "\n".join(lines):
        print("\n".join(lines[-20:]))
        print("FAIL: the handheld's cases did not all pass")
        return 1
    print(f"ok: host port {port} reached the handheld as {len(out)} SYN(s) to port 80")
    return 0


if __name__ == "__main__":
    sys.exit(main())
