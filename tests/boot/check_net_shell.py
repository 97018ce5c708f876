#!/usr/bin/env python3
"""IPv4 addressing, routes and ARP from the product image's shell, with the
host's stack on a tap as the peer (netlab.py):

  check_net_shell.py --emu EMU --kernel KERNEL --disk ROOT_IMAGE --dir DIR

`ifconfig eth0 10.99.0.2 netmask 255.255.255.0 up` and `route add default
gw 10.99.0.1` as a user types them; ifconfig's and route's answers and
/proc/net/route line by line; the host's arping answered by the handheld's
address; the host learned in /proc/net/arp and arp's table; arp -s and -d;
the tools' refusals (a bad address, a non-contiguous mask, a route through
an absent device, the delete of an absent route). Exit 77 when no lab can be
made here.
"""
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import netlab  # noqa: E402

HANDHELD_MAC = "02:00:54:4D:52:01"


def main():
    a = netlab.product_options()
    klog = os.path.join(a.dir, "net_shell.klog")
    check = netlab.Verdicts()

    def body(lab):
        # at eight times the host's clock: no host timer is in the picture,
        # and at the host's clock each command's instructions took 20 ms
        con = lab.boot_to_shell(a, klog, dump=os.path.join(a.dir, "net_shell.pcap"), seconds=150, multiple=8)
        if not con:
            return 1
        host_mac = re.search(r"link/ether ([0-9a-f:]+)", lab.host("ip", "link", "show", "tap0")).group(1).upper()

        def cmd(line, want=None, what=None):
            out = con.command(line)
            if want is not None:
                check(out == want, what or line, f"  expected {want!r}\n  got      {out!r}")
            return out

        cmd("ifconfig eth0 10.99.0.2 netmask 255.255.255.0 up", "", "ifconfig sets the address, mask and up")
        out = cmd("ifconfig eth0")
        check(f"eth0      Link encap:Ethernet  HWaddr {HANDHELD_MAC}\n"
              "          inet addr:10.99.0.2  Bcast:10.99.0.255  Mask:255.255.255.0\n"
              "          UP BROADCAST RUNNING MULTICAST  MTU:1500\n" in (out or ""), "ifconfig shows eth0", out)
        cmd("route add default gw 10.99.0.1", "", "route adds the default gateway")
        cmd("route add -net 10.50.0.0 netmask 255.255.0.0 gw 10.99.0.254 metric 3", "", "route adds a network route")
        cmd("route add -host 10.60.0.1 dev eth0", "", "route adds a host route")
        cmd("route", "Kernel IP routing table\n"
            "Destination     Gateway         Genmask         Flags Metric Ref    Use Iface\n"
            "10.60.0.1       0.0.0.0         255.255.255.255 UH    0      0        0 eth0\n"
            "10.99.0.0       0.0.0.0         255.255.255.0   U     0      0        0 eth0\n"
            "10.50.0.0       10.99.0.254     255.255.0.0     UG    3      0        0 eth0\n"
            "0.0.0.0         10.99.0.1       0.0.0.0         UG    0      0        0 eth0\n", "route shows the table")
        want = ["Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT",
                "eth0\t01003C0A\t00000000\t0005\t0\t0\t0\tFFFFFFFF\t40\t0\t0",
                "eth0\t0000630A\t00000000\t0001\t0\t0\t0\t00FFFFFF\t40\t0\t0",
                "eth0\t0000320A\tFE00630A\t0003\t0\t0\t3\t0000FFFF\t40\t0\t0",
                "eth0\t00000000\t0100630A\t0003\t0\t0\t0\t00000000\t40\t0\t0"]
        out = cmd("cat /proc/net/route") or ""
        lines = out.split("\n")[:-1]
        check([l.rstrip(" ") for l in lines] == want and all(len(l) == 127 for l in lines),
              "/proc/net/route: the kernel-derived and added routes, 128-byte lines", out)
        for line, err in (("ifconfig eth0 10.99.0.300", "ifconfig: 10.99.0.300: not an address\n"),
                          ("ifconfig eth0 netmask 255.0.255.0", "ifconfig: eth0 255.0.255.0: Invalid argument\n"),
                          ("route add -net 10.70.0.0 netmask 255.255.0.0 dev nosuch0", "route: No such device\n"),
                          ("route del -net 10.71.0.0 netmask 255.255.0.0", "route: No such process\n"),
                          ("arp -d 10.99.0.99", "arp: 10.99.0.99: No such device or address\n")):
            cmd(line, err, f"refused: {line}")

        # 0.4 s of the handheld's time apart
        r = lab.run("arping", "-c", "3", "-W", "0.05", "-w", "6", "-I", "tap0", "10.99.0.2")
        got = re.findall(r"from ([0-9a-f:]+) \(10\.99\.0\.2\)", r.stdout)
        check(len(got) == 3 and all(m.upper() == HANDHELD_MAC for m in got),
              "the host's arping is answered by the handheld's address", r.stdout)
        out = cmd("cat /proc/net/arp") or ""
        check(out == "IP address       HW type     Flags       HW address            Mask     Device\n"
              f"10.99.0.1        0x1         0x2         {host_mac}     *                 eth0\n",
              "/proc/net/arp lists the host that asked", out)
        cmd("arp -s 10.99.0.50 02:11:22:33:44:55", "", "arp -s sets a permanent entry")
        cmd("arp", "Address          HWtype  HWaddress           Flags Mask            Iface\n"
            f"10.99.0.1        ether   {host_mac}   C                     eth0\n"
            "10.99.0.50       ether   02:11:22:33:44:55   CM                    eth0\n", "arp shows the table")
        cmd("arp -d 10.99.0.50", "", "arp -d deletes it")
        out = cmd("arp") or ""
        check(re.search(r"^10\.99\.0\.50 +\(incomplete\) +eth0$", out, re.M) is not None,
              "the deleted entry waits for collection", out)
        con.send("poweroff")
        con.end(30)
        log = open(klog, errors="replace").read() if os.path.exists(klog) else ""
        check("Oops" not in log and "Kernel panic" not in log, "no oops in the kernel log")
        return check.status()

    return netlab.main(body)


if __name__ == "__main__":
    sys.exit(main())
