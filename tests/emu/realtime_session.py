#!/usr/bin/env python3
"""tamro-emu in real time (--realtime, what `make run` uses) with the root
disk: a machine started late with --clock-start keeps answering across the
points where host time and emulated time once lost track of each other
(250.2 s of host time, the Count register's wrap), and an idle machine at
the shell prompt on a terminal costs the host under a second of CPU a
minute. With --realtime-from the boot before that second is the
deterministic machine's, to the instruction, and the run then follows the
host's clock.

Exit status: 0 good, 1 a failure.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time

try:
    import pexpect
except ImportError:
    pexpect = None

from emu_checks import Checks, copy_image, session_args

expect = Checks()
# Only hda is there: the probes of absent drives would cost 1.5 s of host time.
NOPROBE = ("hdb=noprobe", "ide1=noprobe")


def start(args, tmp, name, start_s, script, extra=()):
    """An emulator in real time from start_s emulated seconds on, its serial
    line fed from script; answers the process and its output file."""
    disk = copy_image(args.root, tmp, name + ".img")
    feed = os.path.join(tmp, name + ".in")
    with open(feed, "w") as f:
        f.write(script)
    out = open(os.path.join(tmp, name + ".out"), "w+")
    cmd = [args.emu, "--realtime", "--clock-start", str(start_s), "--max-seconds", "40",
           "--serial-input", feed, "--klog", "none", "--stats", "--disk", disk, *extra,
           args.kernel, "root=/dev/hda1", *NOPROBE]
    p = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT)
    return p, out


def cpu_seconds(pid):
    """User and system CPU time of process pid so far."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def idle_cost(args, tmp, secs=5.0):
    """Host CPU an idle machine at the shell prompt costs over secs seconds,
    on a terminal as `make run` has it; None without pexpect."""
    if pexpect is None:
        print("note: pexpect is not installed, the idle cost is not measured")
        return None
    disk = copy_image(args.root, tmp, "idle.img")
    # the boot on the deterministic clock (its waits cost no host time); at
    # the prompt the host's clock has the machine, as in `make run`
    p = pexpect.spawn(args.emu, ["--realtime", "--realtime-from", "5", "--klog", "none", "--disk", disk, args.kernel,
                                 "root=/dev/hda1", *NOPROBE],
                      encoding="utf-8", timeout=30)
    try:
        p.expect_exact("$ ")
        before, t0 = cpu_seconds(p.pid), time.monotonic()
        time.sleep(secs)  # the cost of host time passing is what is measured
        used, took = cpu_seconds(p.pid) - before, time.monotonic() - t0
        p.send("\x01x")
        p.expect(pexpect.EOF)
        return used, took
    finally:
        p.close(force=True)


def free_boot(args, tmp):
    """--realtime --realtime-from S against the deterministic run: the same
    counts up to S; then a second of the host's clock to the next limit."""
    disk = copy_image(args.root, tmp, "free.img")
    def stats(*pace, secs):
        cmd = [args.emu, *pace, "--max-seconds", str(secs), "--snapshot", "--serial", "none", "--klog", "none",
               "--stats", "--disk", disk, args.kernel, "root=/dev/hda1", *NOPROBE]
        t0 = time.monotonic()
        p = subprocess.run(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                           text=True, timeout=60)
        return p.returncode, [l for l in p.stdout.splitlines() if l.startswith("tamro-emu: ")], time.monotonic() - t0
    det = stats(secs=5)
    free = stats("--realtime", "--realtime-from", "5", secs=5)
    expect(det[0] == free[0] == 3 and det[1] == free[1],
           "--realtime-from 5: the first 5 emulated seconds are the deterministic run's (counts alike)",
           f"{det}\n{free}")
    later = stats("--realtime", "--realtime-from", "5", secs=6)
    expect(later[0] == 3 and later[2] >= 1.0,
           f"--realtime-from 5 to 6 s: the last second follows the host's clock ({later[2]:.2f} s)", later)


def main():
    args = session_args(__doc__)
    tmp = tempfile.mkdtemp(prefix="tamro-rt-")
    try:
        # 249 s: host time since the start passes 250.2 s, where nanoseconds
        # times the core clock overflow 64 bits. 348 s: the Count register
        # wraps at 349.5 s. 3599 s: an hour up. The boot alone takes longer
        # than the 1.5 s to each point; the sleeps come on top.
        runs = []
        for start_s in (249, 348, 3599):
            script = "sleep 2; echo alive-after-2\nsleep 1; echo alive-after-3; poweroff\n"
            runs.append((start_s, *start(args, tmp, f"late{start_s}", start_s, script)))
        free = threading.Thread(target=free_boot, args=(args, tmp))
        free.start()  # beside the idle machine: only that one's CPU is measured
        idle = idle_cost(args, tmp)
        free.join()
        for start_s, p, out in runs:
            try:
                status = p.wait(timeout=60)
            except subprocess.TimeoutExpired:
                p.kill()
                status = p.wait()
            out.seek(0)
            text = out.read()
            m = re.search(r"emulated seconds +([0-9.]+)", text)
            secs = float(m.group(1)) if m else 0
            expect("alive-after-3" in text and status == 0,
                   f"started at {start_s} s, the machine answers at {secs:.1f} s and powers off",
                   f"status {status}\n{text[-2000:]}")
        if idle is not None:
            used, secs = idle
            expect(used / secs * 60 < 1.0,
                   f"idle at the prompt on a terminal: {used:.2f} s of host CPU in {secs:.0f} s "
                   f"({used / secs * 60:.2f} s a minute, under 1)")
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    return expect.status()


if __name__ == "__main__":
    sys.exit(main())
