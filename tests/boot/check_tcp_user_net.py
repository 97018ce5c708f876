#!/usr/bin/env python3
"""The product image on the user-mode network (libslirp):

  check_tcp_user_net.py --emu EMU --kernel KERNEL --disk ROOT_IMAGE --dir DIR

The card is on net=user with hostfwd=tcp:H-:8080 (H a free loopback port).
From the shell: eth0 10.0.2.15 with the default route through 10.0.2.2;
the handheld's nc reaches a server of the host's on 127.0.0.1 through the
NAT (as 10.0.2.2) and gets its words back in capitals; then the host's
curl fetches /bin/sh from the handheld's httpd through the forward, byte
for byte against the root image's file. Nothing leaves the host: the
library connects to and listens on 127.0.0.1 only.
"""
import os
import socket
import subprocess
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import netlab  # noqa: E402
from check_tcp_httpd import image_file  # noqa: E402


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def main():
    a = netlab.product_options()
    netlab._modules_or_reexec(["pexpect"])
    klog = os.path.join(a.dir, "user_net.klog")
    want = image_file(a.disk, "/bin/sh", os.path.join(a.dir, "want_sh"))
    v = netlab.Verdicts()

    # the host's server: one connection, its words back in capitals
    srv = socket.socket()
    srv.bind(("127.0.0.1", 0))
    srv.listen(1)
    srv.settimeout(60)
    served = []

    def serve():
        try:
            c, _ = srv.accept()
            c.settimeout(30)
            data = b""
            while (d := c.recv(4096)):
                data += d
            c.sendall(data.upper())
            c.close()
            served.append(data)
        except OSError as e:
            served.append(e)
    t = threading.Thread(target=serve, daemon=True)
    t.start()

    fwd = free_port()
    # the boot waits on no peer: its clock runs free to the prompt (the
    # absent IDE drives unprobed)
    cmd = [a.emu, "--realtime", "--realtime-from", str(netlab.PROMPT_SECONDS), "--max-seconds", "120",
           "--card", f"0:ne2000,net=user,hostfwd=tcp:{fwd}-:8080", "--klog", f"file:{klog}", "--snapshot",
           "--disk", a.disk, a.kernel, "root=/dev/hda1", "hdb=noprobe", "ide1=noprobe"]
    con = netlab.spawn_console(cmd)
    try:
        if not con.wait(r"\$ $", 90):
            print(con.text()[-2000:])
            return v(False, "a shell prompt") and 1
        for line in ("ifconfig eth0 10.0.2.15 netmask 255.255.255.0 up", "route add default gw 10.0.2.2"):
            v(con.command(line) == "", line)
        port = srv.getsockname()[1]
        out = con.command(f"echo through the nat | nc 10.0.2.2 {port}", timeout=40)
        v("THROUGH THE NAT" in (out or "").split("\n"), "the handheld's nc reaches the host's server", repr(out))
        t.join(10)
        con.send("httpd -p 8080 -n 1 /bin &")
        v(con.wait(r"httpd: serving /bin on port 8080", 20) is not None, "httpd starts")
        got = os.path.join(a.dir, "got_sh")
        r = subprocess.run(["curl", "-s", "-S", "--max-time", "30", "-o", got, "-w", "%{http_code}",
                            f"http://127.0.0.1:{fwd}/sh"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                           text=True, timeout=60)
        v(r.stdout == "200" and os.path.exists(got) and open(got, "rb").read() == want,
          "the host's curl gets /bin/sh through the forward, byte for byte", r.stdout)
        con.send("poweroff")
        con.end(30)
    finally:
        if con.p.isalive():
            con.p.terminate(force=True)
        srv.close()
    text = open(klog, errors="replace").read() if os.path.exists(klog) else ""
    v("Oops" not in text and "Kernel panic" not in text, "no oops in the kernel log")
    return v.status()


if __name__ == "__main__":
    sys.exit(main())
