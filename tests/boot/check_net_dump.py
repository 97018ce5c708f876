#!/usr/bin/env python3
"""Judges the frames of an NE2000 run on the user-mode network with tshark.

  check_net_dump.py PCAP

Every ARP request the handheld sent must be, field by field: 60 bytes
(42 of frame, 18 of zero padding: nothing of an earlier frame), to the
broadcast address, from the card's address, type ARP, asking for 10.0.2.2
from 10.0.2.15 with the card's address as sender; and the network's
replies must be in the dump too.
"""
import subprocess
import sys

CARD = "02:00:54:4d:52:01"


def fields(pcap, flt, names):
    out = subprocess.run(["tshark", "-r", pcap, "-Y", flt, "-T", "fields"] + sum((["-e", n] for n in names), []),
                         check=True, stdout=subprocess.PIPE, text=True).stdout
    return [l.split("\t") for l in out.splitlines() if l.strip()]


def main():
    pcap = sys.argv[1]
    names = ["frame.len", "eth.dst", "eth.src", "eth.type", "arp.opcode", "arp.src.hw_mac", "arp.src.proto_ipv4",
             "arp.dst.proto_ipv4", "eth.padding"]
    reqs = fields(pcap, f"arp.opcode == 1 && eth.src == {CARD}", names)
    replies = fields(pcap, f"arp.opcode == 2 && eth.dst == {CARD}", ["arp.src.proto_ipv4"])
    bad = []
    for r in reqs:
        want = ["60", "ff:ff:ff:ff:ff:ff", CARD, "0x0806", "1", CARD, "10.0.2.15", "10.0.2.2"]
        pad = r[8].replace(":", "") if len(r) > 8 else ""
        if r[:8] != want or len(pad) != 36 or pad.strip("0"):
            bad.append(r)
    print(f"{len(reqs)} ARP requests of the handheld, {len(replies)} replies of the network")
    if not reqs or bad or not replies or any(r != ["10.0.2.2"] for r in replies):
        for r in bad:
            print("bad request:", r)
        print("FAIL")
        return 1
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
