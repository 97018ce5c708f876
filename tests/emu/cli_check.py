#!/usr/bin/env python3
"""tamro-emu's command line and its ends: bad input (a directory, an endless
file, values out of range, a log ring larger than RAM) ends with status 1
and one line; the warnings; the panic notice and --exit-on-panic; a closed
output pipe and SIGTERM end the run.

The small images are built here: an ELF header, one segment of code, and
optionally the log symbols.

Exit status: 0 good, 1 a failure.
"""
import argparse
import concurrent.futures
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile

HIBERNATE = 0x42000023
NOP = 0


def elf(code, symbols=()):
    """An ELF32 little-endian MIPS executable: code at 0x80001000 (physical
    0x1000); symbols are (name, value, size) global objects."""
    text = b"".join(struct.pack("<I", w) for w in code)
    ehsize, phsize, shsize = 52, 32, 40
    seg_off = ehsize + phsize
    body = text
    shoff = 0
    shnum = 0
    if symbols:
        strtab = b"\0"
        symtab = b"\0" * 16
        for name, value, size in symbols:
            symtab += struct.pack("<IIIBBH", len(strtab), value, size, 0x11, 0, 1)
            strtab += name.encode() + b"\0"
        sym_off = seg_off + len(text)
        str_off = sym_off + len(symtab)
        shoff = (str_off + len(strtab) + 3) & ~3
        body = text + symtab + strtab + b"\0" * (shoff - str_off - len(strtab))
        shnum = 3
        sections = b"\0" * shsize
        sections += struct.pack("<IIIIIIIIII", 0, 2, 0, 0, sym_off, len(symtab), 2, 1, 4, 16)
        sections += struct.pack("<IIIIIIIIII", 0, 3, 0, 0, str_off, len(strtab), 0, 0, 1, 0)
        body += sections
    header = b"\x7fELF" + bytes([1, 1, 1]) + b"\0" * 9
    header += struct.pack("<HHIIIIIHHHHHH", 2, 8, 1, 0x80001000, ehsize, shoff, 0, ehsize,
                          phsize, 1, shsize, shnum, 0)
    ph = struct.pack("<IIIIIIII", 1, seg_off, 0x80001000, 0x1000, len(text), len(text), 5, 4)
    return header + ph + body


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--emu", required=True)
    ap.add_argument("--kernel", required=True)
    ap.add_argument("--test-image", required=True, help="the kernel test image")
    ap.add_argument("--cputest", required=True, help="the CPU test image, which writes to the serial line")
    args = ap.parse_args()
    tmp = tempfile.mkdtemp(prefix="tamro-cli-")

    def image(name, data):
        path = os.path.join(tmp, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    off = image("off.elf", elf([HIBERNATE]))
    # log_buf claims a 2 GB ring; log_count says the ring is full.
    huge = image("huge.elf", elf([HIBERNATE, NOP, NOP, NOP, 0x7FFFFFFF],
                                 [("log_buf", 0x80001000, 0x80000000),
                                  ("log_oldest", 0x80001004, 4),
                                  ("log_count", 0x80001010, 4)]))
    # A ring of 4 KB that does not fit in 1 MB of RAM at 0x800FF000.
    outside = image("outside.elf", elf([HIBERNATE],
                                       [("log_buf", 0x800FF000, 0x4000),
                                        ("log_oldest", 0x80001004, 4),
                                        ("log_count", 0x80001008, 4)]))

    one_error = r"\Atamro-emu: [^\n]*\n\Z"
    odd_disk = image("odd.img", b"\0" * 1000)
    empty_disk = image("empty.img", b"")
    # (what, arguments, status, stderr pattern, stdout pattern)
    cases = [
        ("directory as the image", [tmp], 1, r"\Atamro-emu: [^\n]*is a directory\n\Z", None),
        ("directory as the serial input", ["--klog", "none", "--serial-input", tmp, off], 1,
         r"\Atamro-emu: serial input [^\n]*is a directory\n\Z", None),
        ("endless image", ["/dev/zero"], 1, r"\Atamro-emu: /dev/zero: larger than 64 MB\n\Z", None),
        ("--max-seconds out of range", ["--max-seconds", "1e12", off], 1, r"at most 1e\+09", None),
        ("--press-power-at out of range", ["--press-power-at", "3e11", off], 1, r"at most", None),
        ("--rtc-time past the 48-bit counter", ["--rtc-time", "1e10", off], 1, r"at most", None),
        ("--press-button on the IDE pin", ["--press-button", "14,1,1", off], 1, r"other than 14", None),
        ("--press-button on a PC Card pin", ["--press-button", "21,1,1", off], 1, r"19-24 \(PC Card\)", None),
        ("--card in slot 2", ["--card", "2:ata=" + odd_disk, off], 1, r"slot 0 or 1, not '2'", None),
        ("--card without a desc", ["--card", "0", off], 1, r"SLOT:CARD", None),
        ("--card of an unknown kind", ["--card", "0:floppy", off], 1, r"unknown card kind 'floppy'", None),
        ("--card ne2000 with a multicast address", ["--card", "1:ne2000,mac=01:00:5e:00:00:01", off], 1,
         r"card ne2000: mac '01:00:5e:00:00:01' is not a unicast", None),
        ("--card ne2000 on an unknown network", ["--card", "1:ne2000,net=wire", off], 1,
         r"card ne2000: net 'wire' is none of none, user, tap:IFNAME", None),
        ("--card ne2000 forwarding without the user network", ["--card", "1:ne2000,hostfwd=tcp:8080-:80", off], 1,
         r"card ne2000: hostfwd needs net=user", None),
        ("--net-dump into a missing directory", ["--net-dump", "/nonexistent/d.pcap", "--card", "1:ne2000", off], 1,
         r"card ne2000: cannot write /nonexistent/d.pcap", None),
        ("--card ata of a bad image", ["--card", "0:ata=" + odd_disk, off], 1,
         r"\Atamro-emu: --card 0:ata=[^\n]*: card ata: [^\n]*\n\Z", None),
        ("--card given twice for a slot", ["--card", "0:ata=" + odd_disk, "--card", "0:ata=x", off], 1,
         r"slot 0 given twice", None),
        ("--card-insert without a time", ["--card-insert", "0:ata=" + odd_disk, off], 1, r"SECONDS,SLOT:CARD", None),
        ("--card-eject of slot 3", ["--card-eject", "1,3", off], 1, r"slot 0 or 1", None),
        ("--serial-inject without a kind", ["--serial-inject", "5", off], 1,
         r"\Atamro-emu: --serial-inject needs POS:KIND items\n\Z", None),
        ("--serial-inject of an unknown kind", ["--serial-inject", "5:noise", off], 1,
         r"unknown kind 'noise' \(parity, framing or break\)", None),
        ("--serial-inject at a negative position", ["--serial-inject", "-1:parity", off], 1, one_error, None),
        ("--serial-carrier out of range", ["--serial-carrier", "2e12", off], 1, r"at most", None),
        ("--press-button past pin 31", ["--press-button", "32,1,1", off], 1, r"pin 0\.\.31", None),
        ("--press-button without a hold", ["--press-button", "3,1", off], 1, r"PIN,SECONDS,HOLD", None),
        ("--press-key past scan line 11", ["--press-key", "12,0,1,1", off], 1,
         r"\Atamro-emu: --press-key needs a scan line 0\.\.11 and a sense line 0\.\.7\n\Z", None),
        ("--press-key past sense line 7", ["--press-key", "0,8,1,1", off], 1, r"sense line 0\.\.7", None),
        ("--press-key without a hold", ["--press-key", "2,1,3", off], 1, r"LINE,SENSE,SECONDS,HOLD", None),
        ("--press-key at a negative time", ["--press-key", "2,1,-1,1", off], 1, one_error, None),
        ("--display of an unknown kind", ["--display", "x11", off], 1,
         r"\Atamro-emu: --display needs sdl or none, not 'x11'\n\Z", None),
        ("--display sdl without a display", ["--display", "sdl", "--klog", "none", off], 1,
         r"\Atamro-emu: --display sdl: (no display \(.+\)|this emulator was built without SDL2 .*)\n\Z", None),
        ("--touch-stroke off the panel", ["--touch-stroke", "1,0.1,1024,5", off], 1,
         r"\Atamro-emu: --touch-stroke needs positions 0\.\.1023, not '1024'\n\Z", None),
        ("--touch-stroke with half an end point", ["--touch-stroke", "1,0.1,5,5,9", off], 1,
         r"SECONDS,HOLD,X,Y\[,X1,Y1\]", None),
        ("--touch-stroke held no time", ["--touch-stroke", "1,0,5,5", off], 1, r"HOLD above 0", None),
        ("--touch-stroke strokes overlapping", ["--touch-stroke", "1,0.5,5,5", "--touch-stroke", "1.4,0.5,6,6", off],
         1, r"\Atamro-emu: --touch-stroke: strokes overlap\n\Z", None),
        ("--touch-stroke strokes one after the other", ["--quiet", "--klog", "none", "--touch-stroke", "1,0.5,5,5",
         "--touch-stroke", "1.5,0.5,6,6", "--press-key", "11,7,0,1", off], 0, r"\A\Z", None),
        ("directory as the audio capture", ["--klog", "none", "--audio-wav", tmp, off], 1,
         r"\Atamro-emu: audio capture [^\n]*: Is a directory\n\Z", None),
        ("audio capture in a missing directory", ["--klog", "none", "--audio-wav", os.path.join(tmp, "no", "x.wav"), off], 1,
         r"\Atamro-emu: audio capture \S+x\.wav: No such file or directory\n\Z", None),
        ("--max-seconds not a number", ["--max-seconds", "soon", off], 1, one_error, None),
        ("-S without gdb", ["-S", off], 1, r"needs --gdb", None),
        ("disk image not whole sectors", ["--disk", odd_disk, off], 1,
         r"\Atamro-emu: disk image \S+odd\.img: size is not a whole number of 512-byte sectors\n\Z", None),
        ("empty disk image", ["--disk", empty_disk, off], 1, r"\Atamro-emu: disk image \S+: empty\n\Z", None),
        ("missing disk image", ["--disk", os.path.join(tmp, "nothing.img"), off], 1,
         r"\Atamro-emu: disk image \S+nothing\.img: No such file or directory\n\Z", None),
        ("directory as the disk image", ["--disk", tmp, off], 1,
         r"\Atamro-emu: disk image [^\n]*: (not a regular file|Is a directory)\n\Z", None),
        ("directory as a read-only disk image", ["--disk-read-only", "--disk", tmp, off], 1,
         r"\Atamro-emu: disk image [^\n]*: not a regular file\n\Z", None),
        ("bad disk fault", ["--disk", odd_disk, "--disk-fault", "bent:3", off], 1,
         r"\Atamro-emu: --disk-fault: unknown kind 'bent' \(unc, idnf or busy\)\n\Z", None),
        ("disk fault without a sector", ["--disk-fault", "unc", off], 1, one_error, None),
        ("--version", ["--version"], 0, r"\A\Z", r"\Atamro-emu \S+, "),
        ("option after the image", ["--quiet", off, "--mem", "8"], 0,
         r"warning: '--mem' comes after the image, so it is a boot word", None),
        ("boot words past the 80-byte line", ["--quiet", "--klog", "none", off, "mem=8", "root=/dev/hda1",
         "a" * 40, "b" * 30, "rw", "poweroff"], 0,
         r"\Atamro-emu: warning: the boot words make a line of 98 characters and the kernel keeps 79: cut are "
         r"'b{7}' of 'b{30}', 'rw', 'poweroff'\n\Z", None),
        ("boot words that fit", ["--quiet", "--klog", "none", off, "mem=8", "root=/dev/hda1", "a" * 40, "b" * 23],
         0, r"\A\Z", None),
        ("--clock-start out of range", ["--clock-start", "2e9", off], 1, r"at most 1e\+09", None),
        ("--realtime below a multiple of 1", ["--realtime=0.5", off], 1,
         r"\Atamro-emu: --realtime=K needs a multiple K from 1 to 64, not '0\.5'\n\Z", None),
        ("--realtime of a word", ["--realtime=fast", off], 1, r"needs a multiple K from 1 to 64, not 'fast'", None),
        ("a third --disk", ["--disk", odd_disk, "--disk", odd_disk, "--disk", empty_disk, off], 1,
         r"\Atamro-emu: --disk \S+empty\.img: the IDE port has two units \(hda and hdb\), both given already\n\Z",
         None),
        ("--serial tcp without a port", ["--klog", "none", "--serial", "tcp:", off], 1,
         r"\Atamro-emu: --serial tcp: needs a TCP port 1\.\.65535, not ''\n\Z", None),
        ("--monitor tcp past 65535", ["--klog", "none", "--serial", "none", "--monitor", "tcp:70000", off], 1,
         r"\Atamro-emu: --monitor tcp: needs a TCP port 1\.\.65535, not '70000'\n\Z", None),
        ("--monitor of an unknown kind", ["--klog", "none", "--serial", "none", "--monitor", "telnet", off], 1,
         r"\Atamro-emu: unknown --monitor value 'telnet' \(stdio, pty or tcp:PORT\)\n\Z", None),
        ("--klog of an unknown kind", ["--klog", "tty", off], 1,
         r"unknown --klog value 'tty' \(stdout, stderr, pty, file:PATH or none\)", None),
        ("no log symbols", ["--quiet", off], 0, r"warning: \S+off\.elf has no log_buf.*kernel-log view is off", None),
        ("no log symbols, no view asked", ["--quiet", "--klog", "none", off], 0, r"\A\Z", None),
        ("ring larger than RAM", ["--quiet", huge], 0,
         r"warning: the kernel log ring of \S+ is not readable \(2147483648 bytes", r"\A\Z"),
        ("ring outside RAM", ["--quiet", "--mem", "1", outside], 0, r"is not readable", r"\A\Z"),
        ("kernel panic noted", ["--max-seconds", "6", args.kernel], 3,
         r"tamro-emu: kernel panicked: I have no root and I want to scream\n", None),
        ("serial output fails", ["--serial", "file:/dev/full", "--klog", "none", args.cputest], 1,
         r"\Atamro-emu: serial output: No space left on device; run ended\n\Z", None),
        ("log output fails", ["--klog", "file:/dev/full", args.kernel], 1,
         r"kernel-log output: No space left on device; run ended\n\Z", None),
        ("panic message formatted from its arguments",
         ["--exit-on-panic", "--klog", "none", "--max-seconds", "30", args.test_image,
          "cache_bug=linesize", "ktest=cache_check_stops_on_request"], 6,
         r"\Atamro-emu: kernel panicked: No cache routine flush_cache_all for primary data lines "
         r"of 64 bytes, secondary lines of 0 bytes\n", None),
        ("--exit-on-panic", ["--exit-on-panic", args.kernel], 6,
         r"kernel panicked: I have no root.*\n(.*\n)*tamro-emu: stopped after the kernel panic", 
         r"Kernel panic: I have no root and I want to scream"),
    ]
    failed = 0
    # No case may reach a display the host has.
    no_display = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}

    def verdict(case):
        """A case's run: its fault, or None when it passed."""
        what, argv, status, err_re, out_re = case
        try:
            p = subprocess.run([args.emu] + argv, stdin=subprocess.DEVNULL, capture_output=True,
                               timeout=60, env=no_display)
        except subprocess.TimeoutExpired:
            return "still running after 60 s"
        err = p.stderr.decode("utf-8", "replace")
        out = p.stdout.decode("utf-8", "replace")
        bad = []
        if p.returncode != status:
            bad.append(f"status {p.returncode}, not {status}")
        if err_re is not None and not re.search(err_re, err):
            bad.append(f"stderr not /{err_re}/")
        if out_re is not None and not re.search(out_re, out):
            bad.append(f"stdout not /{out_re}/")
        return f"{'; '.join(bad)}\n  stderr: {err[:600]!r}\n  stdout: {out[:200]!r}" if bad else None

    # the runs are apart from each other (their files are only read): a
    # few at a time, told in the table's order
    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        for (what, *_), fault in zip(cases, pool.map(verdict, cases)):
            if fault:
                failed += 1
                print(f"FAIL: {what}: {fault}")
            else:
                print(f"ok: {what}")

    # The reader of the log goes away: the run ends, with one line.
    p = subprocess.Popen([args.emu, args.kernel], stdin=subprocess.DEVNULL,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    p.stdout.close()
    try:
        _, err = p.communicate(timeout=30)
        err = err.decode()
        if p.returncode != 1 or not re.search(r"kernel-log output: Broken pipe; run ended", err):
            failed += 1
            print(f"FAIL: closed log output: status {p.returncode}, stderr {err!r}")
        else:
            print("ok: closed log output ends the run")
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()
        failed += 1
        print("FAIL: closed log output: the run went on")

    # SIGTERM ends a run that spins after its panic, promptly and by the signal.
    # The signal goes once the log shows the panic.
    p = subprocess.Popen([args.emu, args.kernel], stdin=subprocess.DEVNULL,
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    for line in p.stdout:
        if line.startswith(b"Kernel panic: "):
            break
    p.send_signal(signal.SIGTERM)
    try:
        p.wait(timeout=5)
        if p.returncode != -signal.SIGTERM:
            failed += 1
            print(f"FAIL: SIGTERM: status {p.returncode}")
        else:
            print("ok: SIGTERM ends the run")
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()
        failed += 1
        print("FAIL: SIGTERM did not end the run")
    p.stdout.close()

    shutil.rmtree(tmp, ignore_errors=True)
    total = len(cases) + 2
    print(f"{total - failed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
