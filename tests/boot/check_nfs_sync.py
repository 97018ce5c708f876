#!/usr/bin/env python3
"""When written data reaches the NFS server, from the product image's
shell against the NFS test peer on a tap in a network namespace of the
test's own (netlab.py), with the emulator's dump of the wire:

  check_nfs_sync.py --emu EMU --kernel KERNEL --disk ROOT_IMAGE --peer NFS_PEER --dir DIR

nfs_sync writes a line and says when its call has returned, then waits:
- a write alone is not on the wire when it returns: the flush daemon sends
  it while the file stays open, and in the dump (emulated time) its WRITE
  goes out between the request's due time (5 s after the write, measured
  from the reply to the file's CREATE) and that plus the daemon's period
  (1 s);
- with close, fsync or O_SYNC the WRITE is in the peer's log and the line
  on the host by the time the call has returned.
Exit 77 when no lab can be made here.
"""
import os
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import netlab  # noqa: E402
import nfs_lab  # noqa: E402

HOST = nfs_lab.HOST
DUE, PERIOD = 5.0, 1.0  # a request's age when due; the daemon's shortest sleep
HOWS = ("write", "close", "fsync", "osync")


def make_export(root):
    if os.path.exists(root):
        shutil.rmtree(root)
    os.makedirs(root)


def nfs_packets():
    """A function that gives (emulated time, call or reply, NFS procedure,
    file name) of each NFS message in a dump, by tshark's RPC dissector;
    tshark starts now and reads the dump from its input when the function
    is called, its start (a third of a second) spent while the test runs."""
    p = subprocess.Popen(["tshark", "-r", "-", "-Y", "rpc.program == 100003", "-T", "fields", "-e", "frame.time_epoch",
                          "-e", "rpc.msgtyp", "-e", "rpc.procedure", "-e", "nfs.name"],
                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)

    def packets(dump):
        out = []
        for line in p.communicate(open(dump, "rb").read(), timeout=120)[0].decode().splitlines():
            f = line.split("\t") + [""] * 4
            if f[0] and f[2]:
                out.append((float(f[0]), "call" if f[1] == "0" else "reply", int(f[2].split(",")[0]), f[3]))
        return out
    return packets


def main():
    run = nfs_lab.Run("sync.klog", make_export)
    dump = os.path.join(run.a.dir, "sync.pcap")

    packets_of = nfs_packets()

    def session(lab, con):
        check = run.check
        cmd = nfs_lab.shell(con, check)
        nfs_lab.ready_for_mounts(cmd)
        cmd(f"mount -t nfs {HOST}:/ /nfs", "", "mount")
        for how in HOWS:
            host_file = os.path.join(run.export, how)
            line = f"{how} line\n"
            before = run.peer_log_text().count("nfs 8\n")
            con.send(f"/usr/tests/nfs_sync /nfs/{how} {how}")
            returned = con.wait(rf"{how} returned\r?\n", 30) is not None
            sent = run.peer_log_text().count("nfs 8\n") - before
            there = os.path.exists(host_file) and open(host_file).read() == line
            if how == "write":
                # That it was not sent when the call returned is the dump's
                # to show (emulated time): the host may look late.
                check(returned, "a write alone returns")
                arrived = netlab.wait_for(lambda: os.path.exists(host_file) and open(host_file).read() == line, 30,
                                          0.01)
                check(bool(arrived), "the flush daemon sends it while the file stays open")
            else:
                check(returned and sent >= 1 and there, f"with {how} the WRITE is done when the call returns",
                      f"{sent} WRITE calls, on the host: {there}")
            con.send("")
            check(con.wait(r"done\r?\n\$ $", 30) is not None, f"nfs_sync {how} ends")
        cmd("umount /nfs", "", "umount")

    def log_checks(log):
        run.check("Oops" not in log and "Kernel panic" not in log, "no oops in the kernel log", log[-3000:])
        packets = packets_of(dump)
        created = [i for i, p in enumerate(packets) if p[1] == "call" and p[2] == 9 and p[3] == "write"]
        start = next((p[0] for p in packets[created[0]:] if p[1] == "reply" and p[2] == 9), None) if created else None
        write = next((p[0] for p in packets[created[0]:] if p[1] == "call" and p[2] == 8), None) if created else None
        run.check(start is not None and write is not None, "the dump has the file's CREATE and WRITE",
                  str(packets[:40]))
        if start is not None and write is not None:
            after = write - start
            run.check(DUE - 0.05 <= after <= DUE + PERIOD,
                      f"the daemon's WRITE goes out {after:.3f} s (emulated) after the write: due at {DUE:.0f} s, "
                      f"within its period of {PERIOD:.0f} s")

    # The flush daemon's 5 s are emulated time and judged by the dump's
    # stamps: at sixteen times the host's clock they pass in a third of a
    # host second.
    return run.main(lambda lab, con: session(lab, con), 300, log_checks, dump=dump, multiple=16)


if __name__ == "__main__":
    sys.exit(main())
