#!/usr/bin/env python3
"""The emulator's display window on a virtual X server (Debian's xvfb),
driven with xdotool as a person would: the product kernel boots to a
shell on the first console (init=/bin/sh takes /dev/console), keys typed
into the window reach it through the keyboard unit, its echo is in the
window's screen (read back through the kernel's font), a click in the
window reaches the touch panel device as a pen-down, samples at the
clicked place, and closing the window ends the run as Ctrl-A x does.

The run is in real time, eight times as fast as the host's clock
(--realtime=8), after a boot on the emulated clock alone up to 4 s
(--realtime-from 4; the keys come after the log's "Freeing unused kernel
memory" at about 4.5 s: a key held while the clock ran free would be held
for a long time in the handheld's, and repeat): the emulator queues the
window's key and pen edges and gives each 25 ms of emulated time (3 ms of
the host's), so the keys xdotool types 10 ms apart (its edges 5 ms apart;
at 1 ms the window took a doubled key for a repeat and dropped it) wait
in that queue and reach the kernel one each 50 ms (down and up). Every
step waits for what it must see.

Exit status: 0 good, 1 a failure, 77 skipped (no Xvfb, no xdotool, Xvfb
cannot start, or an emulator built without SDL2).
"""
import ctypes
import ctypes.util
import os
import re
import select
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

from emu_checks import Checks, free_port, session_args
from screen_text import screen_lines

TITLE = "Quelt Arvo 2"
# Every key of the handheld that types a character, Shift among them.
SAID = "Quelt abcdefghijklmnopqrstuvwxyz 0123456789 `-=[]\\;,./ ~!@#$%^&*()_+{}|:\"<>?"
TYPED = f"echo '{SAID}' >/dev/ttyS0"
CLICK = (160, 360)  # window pixels: raw panel position 256, 768


class Output:
    """What a pipe of the emulator has said so far, collected by a thread."""

    def __init__(self, pipe):
        self.data = b""
        self.cond = threading.Condition()
        threading.Thread(target=self._read, args=(pipe,), daemon=True).start()

    def _read(self, pipe):
        for chunk in iter(lambda: os.read(pipe.fileno(), 4096), b""):
            with self.cond:
                self.data += chunk
                self.cond.notify_all()

    def wait(self, pattern, timeout=20):
        with self.cond:
            self.cond.wait_for(lambda: re.search(pattern, self.data), timeout)
            return re.search(pattern, self.data)


def start_xvfb():
    """A virtual X server on a free display: (process, ":N") or (None, why)."""
    xvfb = shutil.which("Xvfb")
    if not xvfb:
        return None, "Xvfb is not installed (Debian's xvfb)"
    r, w = os.pipe()
    p = subprocess.Popen([xvfb, "-displayfd", str(w), "-screen", "0", "800x600x24", "-nolisten", "tcp"],
                         pass_fds=(w,), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                         stderr=subprocess.PIPE)
    os.close(w)
    number = b""
    deadline = time.monotonic() + 15
    while not number.endswith(b"\n") and time.monotonic() < deadline:
        ready, _, _ = select.select([r], [], [], max(0.0, deadline - time.monotonic()))
        if not ready:
            break
        chunk = os.read(r, 16)
        if not chunk:
            break
        number += chunk
    os.close(r)
    if not number.strip().isdigit():
        p.kill()
        err = p.communicate()[1].decode(errors="replace").strip().splitlines()
        return None, "Xvfb cannot start: " + (err[-1] if err else "it named no display")
    return p, ":" + number.decode().strip()


def close_window(display, wid):
    """What a window manager sends when its close button is pressed."""
    x11 = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
    x11.XFlush.argtypes = x11.XCloseDisplay.argtypes = [ctypes.c_void_p]

    class ClientMessage(ctypes.Structure):
        _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                    ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                    ("format", ctypes.c_int), ("l", ctypes.c_long * 5), ("pad", ctypes.c_long * 12)]

    d = x11.XOpenDisplay(display.encode())
    ev = ClientMessage(type=33, display=d, window=wid, format=32,
                       message_type=x11.XInternAtom(d, b"WM_PROTOCOLS", 0))
    ev.l[0] = x11.XInternAtom(d, b"WM_DELETE_WINDOW", 0)
    x11.XSendEvent(d, wid, 0, 0, ctypes.byref(ev))
    x11.XFlush(d)
    x11.XCloseDisplay(d)


def monitor(port, command):
    """One monitor command on the emulator's TCP channel; its answer."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        buf = b""
        for send in (None, command):
            if send:
                s.sendall(send.encode() + b"\n")
            while not buf.endswith(b"(tamro) "):
                chunk = s.recv(4096)
                if not chunk:
                    return buf.decode()
                buf += chunk
            if send:
                return buf.decode()
            buf = b""


def touch_records(serial):
    """The touch panel's 12-byte records in od -x lines on the serial line."""
    words = []
    for line in serial.decode(errors="replace").splitlines():
        f = line.split()
        if len(f) > 1 and re.fullmatch(r"[0-7]{7}", f[0]) and all(re.fullmatch(r"[0-9a-f]{4}", w) for w in f[1:]):
            words += [int(w, 16) for w in f[1:]]
    return [words[i:i + 6] for i in range(0, len(words) - 5, 6)]


def session(args, tmp, display, expect):
    env = dict(os.environ, DISPLAY=display, SDL_VIDEODRIVER="x11")
    env.pop("WAYLAND_DISPLAY", None)
    mport = free_port()
    emu = subprocess.Popen([args.emu, "--realtime=8", "--realtime-from", "4", "--display", "sdl", "--klog", "stderr", "--monitor",
                            f"tcp:{mport}", "--snapshot", "--disk", args.root, args.kernel, "root=/dev/hda1",
                            "init=/bin/sh", "hdb=noprobe", "ide1=noprobe"],
                           stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
    serial, log = Output(emu.stdout), Output(emu.stderr)

    def xdo(*words, timeout=20):
        return subprocess.run(["xdotool", *words], env=env, capture_output=True, text=True, timeout=timeout)

    wid = None
    try:
        deadline = time.monotonic() + 20
        while wid is None and emu.poll() is None and time.monotonic() < deadline:
            found = xdo("search", "--name", TITLE).stdout.split()
            wid = found[0] if found else time.sleep(0.05)
        if wid is None and emu.wait(timeout=10) == 1 and log.wait(rb"built without SDL2", timeout=1):
            return "the emulator was built without SDL2 (Debian's libsdl2-dev)"
        expect(wid is not None, "--display sdl opens its window", log.data.decode(errors="replace")[-500:])
        if wid is None:
            return None
        expect(log.wait(rb"Freeing unused kernel memory", timeout=60) is not None, "the kernel boots to its init")
        # SDL may make its window again for the renderer it picks, before
        # the first instruction: the window found first can be gone by now
        found = xdo("search", "--onlyvisible", "--name", TITLE).stdout.split()
        wid = found[-1] if found else wid
        geometry = xdo("getwindowgeometry", wid).stdout
        expect("Geometry: 640x480" in geometry, "the window is 640x480, the panel's size", geometry)
        xdo("windowfocus", "--sync", wid)
        xdo("type", "--delay", "10", "junk")
        xdo("key", "ctrl+u")  # Control: the line is killed
        xdo("type", "--delay", "10", TYPED)
        xdo("key", "Return")
        said = serial.wait(rb"(^|\n)(.*)\r\n")
        expect(said is not None and said.group(2).decode(errors="replace") == SAID,
               f"keys typed into the window reach the shell: {TYPED}", repr(serial.data[-300:]))

        # The screen as the window shows it: the echo of the typed line.
        shot = os.path.join(tmp, "screen.png")
        answer = monitor(mport, f"screendump {shot}")
        lines = screen_lines(shot) if os.path.exists(shot) else []
        # The line wraps at the 80th column.
        rows = [lines[i] + (lines[i + 1] if len(lines[i]) == 80 and i + 1 < len(lines) else "")
                for i in range(len(lines))]
        expect(TYPED in rows, "the shell's echo is on the screen", answer + "\n".join(lines))

        # A click: the panel device, read by cat into od on the shell, gives the
        # pen-down record and samples at the clicked place.
        xdo("type", "--delay", "10", "cat /dev/tpanel | od -x >/dev/ttyS0 &")
        xdo("key", "Return")
        # The device is open once its driver has started the unit's
        # sequencer, the last step of its open after the interrupt is
        # claimed: the control word (0x0b000122) as the monitor reads it,
        # not 60 more keys typed for /proc/interrupts.
        def sequencer_on():
            m = re.search(r"0b000120: [0-9a-f]{4} ([0-9a-f]{4})", monitor(mport, "units piu"))
            return m is not None and int(m.group(1), 16) & 0x0326 == 0x0326
        deadline = time.monotonic() + 20
        while not sequencer_on() and time.monotonic() < deadline:
            time.sleep(0.01)
        xdo("mousemove", "--window", wid, str(CLICK[0]), str(CLICK[1]))
        xdo("click", "1")
        want = (CLICK[0] * 1023 // 639, CLICK[1] * 1023 // 479)
        # Two lines of od: the pen-down record and a sample at least.
        serial.wait(rb"\n0000020( [0-9a-f]{4}){8}\r\n", timeout=20)
        recs = touch_records(serial.data)
        samples = [r for r in recs if r[0] & 0x8000]
        expect(recs and recs[0][0] == 0x4000 and samples and all(r[0] == 0xC000 for r in samples)
               and all((r[2], r[4]) == want for r in samples),
               f"a click in the window: the pen goes down, samples at panel position {want}",
               repr(serial.data[-600:]))
    finally:
        if emu.poll() is None and wid is not None:
            close_window(display, int(wid))
            try:
                emu.wait(timeout=20)
            except subprocess.TimeoutExpired:
                pass
        if emu.poll() is None:
            emu.kill()
            emu.wait()
    expect(emu.returncode == 7, f"closing the window ends the run as Ctrl-A x (status {emu.returncode})",
           log.data.decode(errors="replace")[-500:])
    return None


def main():
    args = session_args(__doc__)
    if not shutil.which("xdotool"):
        print("SKIP: xdotool is not installed")
        return 77
    xvfb, display = start_xvfb()
    if not xvfb:
        print(f"SKIP: {display}")
        return 77
    expect = Checks()
    tmp = tempfile.mkdtemp(prefix="tamro-win-")
    try:
        skip = session(args, tmp, display, expect)
    finally:
        xvfb.terminate()
        xvfb.wait()
        shutil.rmtree(tmp, ignore_errors=True)
    if skip:
        print(f"SKIP: {skip}")
        return 77
    return expect.status()


if __name__ == "__main__":
    sys.exit(main())
