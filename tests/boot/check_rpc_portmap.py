#!/usr/bin/env python3
"""The RPC client against Debian's rpcbind on the host, in a network
namespace of the test's own.

  check_rpc_portmap.py --emu EMU --image IMAGE

The host side: tap0 with 10.99.0.1/24, rpcbind (in a mount namespace of
its own, so that its socket files are the lab's), program 300001 version 1
registered for UDP port 4242, and a small server there that answers NULL
calls. The handheld's test image (ktest=rpc_lab, rpc_server=10.99.0.1)
asks the portmapper for four mappings over UDP and two over TCP, and
then calls program 300001 through a client that looks its port up. The ports the handheld got must
be those `rpcinfo -p` shows; the call must arrive from a reserved port
with the handheld's UNIX credential; both cases must pass. Exits 77 when
no lab can be made.
"""
import argparse
import os
import re
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import netlab  # noqa: E402

HOST = "10.99.0.1"
# The test image reaches rpc_lab at about 6.9 emulated seconds, having
# sent nothing; its clock runs free up to here.
FREE_UNTIL = 6
# From there the clock runs at eight times the host's: rpcbind and the
# responder answer within a few of the handheld's milliseconds.
MULTIPLE = 8
HANDHELD_MAC = bytes.fromhex("0200544d5201")  # the card's address by default

# Binds UDP port 4242, registers program 300001 version 1 there with
# rpcbind (from a reserved port) and says so, then answers every call to
# 300001 with an accepted, successful empty reply and prints each call:
# source port and bytes. Ends after 90 s.
RESPONDER = r"""
import socket, struct, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("%s", 4242))
r = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
r.bind(("127.0.0.1", 700))
r.settimeout(5)
call = struct.pack(">6I", 0x5151, 0, 2, 100000, 2, 1) + bytes(16) + struct.pack(">4I", 300001, 1, 17, 4242)
r.sendto(call, ("127.0.0.1", 111))
reply = r.recv(100)
print("registered" if reply[-4:] == struct.pack(">I", 1) else "refused", flush=True)
s.settimeout(1)
end = time.time() + 90
while time.time() < end:
    try:
        data, peer = s.recvfrom(2000)
    except socket.timeout:
        continue
    print("call", peer[1], data.hex(), flush=True)
    s.sendto(data[:4] + struct.pack(">5I", 1, 0, 0, 0, 0), peer)
""" % HOST


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--emu", required=True)
    ap.add_argument("--image", required=True)
    a = ap.parse_args()

    def body(lab):
        lab.host("ip", "addr", "add", HOST + "/24", "dev", "tap0")
        lab.background("unshare", "-m", "sh", "-c",
                       "mount -t tmpfs tmpfs /run && mkdir -p /run/rpcbind && exec rpcbind -f -w")
        if not netlab.wait_for(lambda: lab.run("rpcinfo", "-p", "127.0.0.1").returncode == 0, 10, 0.01):
            print("FAIL: rpcbind did not come up")
            return 1
        # the handheld calls within a few host tenths of its boot: the
        # responder has bound its port before it registers
        responder = lab.background(sys.executable, "-c", RESPONDER)
        first = responder.stdout.readline()
        if not first.startswith("registered"):
            # a refusal, or the program's end and what it said
            print("FAIL: rpcbind refused the registration\n" + first + ("" if first.startswith("refused") else
                                                                        responder.stdout.read()))
            return 1
        table = lab.host("rpcinfo", "-p", "127.0.0.1")
        host_ports = {}
        for line in table.splitlines()[1:]:
            f = line.split()
            if len(f) >= 4:
                host_ports[(f[0], f[1], f[2])] = f[3]

        dump = os.path.join(tmp, "rpc.pcap")
        con = lab.boot(a.emu, [a.image, "ktest=rpc_lab", "rpc_server=" + HOST], seconds=100, dump=dump,
                       multiple=MULTIPLE, free_until=FREE_UNTIL)
        done = con.wait(r"(\d+) passed, (\d+) failed", 90)
        text = con.text()
        con.end(10)
        responder.kill()
        calls = [l.split() for l in responder.communicate()[0].splitlines() if l.startswith("call ")]
        print(text[-3000:])
        ok = True
        sent = [t for t, f in netlab.pcap_records(dump) if f[6:12] == HANDHELD_MAC]
        if not sent or sent[0] < FREE_UNTIL:
            print(f"FAIL: the handheld sent its first frame at {sent[:1]} s, before its clock followed the host's")
            ok = False
        if not done:
            print("FAIL: the test image did not finish")
            return 1
        for case in ("rpc_lab_portmapper_getport", "rpc_lab_portmapper_over_tcp",
                     "rpc_lab_call_through_a_looked_up_port"):
            if f"ktest: {case} ok" not in text:
                print(f"FAIL: {case} did not pass")
                ok = False
        got = re.findall(r"rpc: getport (\d+) (\d+) (udp|tcp) = (\d+) \(status 0", text)
        if len(got) != 4:
            print(f"FAIL: {len(got)} of 4 answers")
            ok = False
        for prog, vers, proto, port in got:
            want = host_ports.get((prog, vers, proto), "0")
            print(f"getport {prog} {vers} {proto}: handheld {port}, rpcinfo {want}")
            if port != want:
                ok = False
        tcp = re.findall(r"rpc: tcp getport (\d+) (\d+) udp = (\d+) \(status 0", text)
        if len(tcp) != 2:
            print(f"FAIL: {len(tcp)} of 2 answers over TCP")
            ok = False
        for prog, vers, port in tcp:
            want = host_ports.get((prog, vers, "udp"), "0")
            print(f"tcp getport {prog} {vers} udp: handheld {port}, rpcinfo {want}")
            if port != want:
                ok = False
        if not calls:
            print("FAIL: no call reached the program's port")
            ok = False
        for _, sport, data in calls[:1]:
            b = bytes.fromhex(data)
            words = [int.from_bytes(b[i:i + 4], "big") for i in range(0, min(len(b), 40), 4)]
            print(f"call from port {sport}: {words}")
            if int(sport) >= 1024:
                print("FAIL: the root caller's transport is not on a reserved port")
                ok = False
            if words[1:6] != [0, 2, 300001, 1, 0] or words[6] != 1:
                print("FAIL: not a call of 300001.1.0 with a UNIX credential")
                ok = False
        return 0 if ok else 1

    with tempfile.TemporaryDirectory(prefix="rpc-portmap-") as tmp:
        return netlab.main(body)


if __name__ == "__main__":
    sys.exit(main())
