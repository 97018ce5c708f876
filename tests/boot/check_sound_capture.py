#!/usr/bin/env python3
"""Judges the emulator's capture (--audio-wav BASE.wav) of what t_sound
played: one file per rate, BASE.wav, BASE.2.wav, ... Rate and length come
from sox (`sox --i`, `sox FILE -n stat`), the frequency of each tone from
sox's rough frequency and from a count of rising zero crossings, and every
sample from the converters' rules for the sample formats, worked out here
from the formats themselves.

  check_sound_capture.py BASE.wav
"""
import math
import os
import re
import subprocess
import sys
import wave

FRAMES = 1024  # one block


def fail(msg):
    print("FAIL:", msg)
    sys.exit(1)


def sox_info(path, flag):
    return subprocess.run(["sox", "--i", flag, path], check=True, capture_output=True, text=True).stdout.strip()


def sox_stat(path, first=None, count=None):
    cmd = ["sox", path, "-n"]
    if count is not None:
        cmd += ["trim", f"{first}s", f"{count}s"]
    out = subprocess.run(cmd + ["stat"], check=True, capture_output=True, text=True).stderr
    stat = {}
    for line in out.splitlines():
        m = re.match(r"^(.+?):\s+(\S+)$", line)
        if m:
            stat[m.group(1).strip()] = float(m.group(2))
    return stat


def samples_of(path):
    with wave.open(path, "rb") as w:
        if w.getnchannels() != 1 or w.getsampwidth() != 2:
            fail(f"{path}: not 16-bit mono")
        data = w.readframes(w.getnframes())
    out = []
    for i in range(0, len(data), 2):
        s = int.from_bytes(data[i:i + 2], "little", signed=True)
        if s % 64:
            fail(f"{path}: sample {i // 2} = {s} is no 10-bit value")
        out.append(s // 64 + 512)
    return out


# ---- The sample formats ----

def ulaw(c):
    u = ~c & 0xFF
    e, m = (u >> 4) & 7, u & 15
    t = (((m << 3) + 132) << e) - 132
    return (-t if u & 0x80 else t)


def alaw(c):
    a = c ^ 0x55
    m, s = a & 15, (a >> 4) & 7
    t = (m << 4) + 8 if s == 0 else (m << 4) + 264 if s == 1 else ((m << 4) + 264) << (s - 1)
    return t if a & 0x80 else -t


def law10(table, c):
    return (table(c) + 32767) >> 6


def word(i):
    return (i * 40503 + 12345) & 0xFFFF


def block_values(fmt, kind):
    """The 10-bit values of t_sound's block of this format and layout."""
    out = []
    for i in range(FRAMES):
        if kind in ("mono8", "stereo8"):
            a, b = i & 255, (-i) & 255
            if fmt == "u8":
                v = a << 2 if kind == "mono8" else ((a + b) >> 1) << 2
            elif fmt == "s8":
                v = (a ^ 0x80) << 2 if kind == "mono8" else (((a ^ 0x80) + (b ^ 0x80)) >> 1) << 2
            else:
                t = ulaw if fmt == "mulaw" else alaw
                v = law10(t, a) if kind == "mono8" else (law10(t, a) + law10(t, b)) >> 1
        else:
            a, b = word(i), word(i + FRAMES)
            flip = 0x8000 if fmt.startswith("s16") else 0
            v = (a ^ flip) >> 6 if kind == "mono16" else (((a ^ flip) + (b ^ flip)) >> 1) >> 6
        out.append(v)
    return out


BLOCKS = [("mulaw", "mono8"), ("alaw", "mono8"), ("s8", "mono8"), ("u8", "mono8"), ("u8", "stereo8"),
          ("s8", "stereo8"), ("mulaw", "stereo8"), ("s16le", "mono16"), ("s16be", "mono16"),
          ("u16le", "mono16"), ("u16be", "mono16"), ("s16le", "stereo16"), ("u16be", "stereo16"),
          ("s16le", "mono16"), ("alaw", "stereo8")]

# ---- Tones, as t_sound makes them ----

QUARTER = [round(32767 * math.sin(2 * math.pi * k / 256)) for k in range(65)]


def sine(phase):
    k = phase >> 24
    q = k & 63
    return [QUARTER[q], QUARTER[64 - q], -QUARTER[q], -QUARTER[64 - q]][k >> 6]


def tone_values(frames, step, fmt):
    out, phase = [], 0
    for _ in range(frames):
        s = sine(phase)
        if fmt == "u8":
            out.append((128 + int(s / 258)) << 2)
        else:
            out.append(((s & 0xFFFF) ^ 0x8000) >> 6)
        phase = (phase + step) & 0xFFFFFFFF
    return out


def rising_crossings_hz(values, rate):
    """Frequency from the rising zero crossings around the silence level."""
    ups = [i for i in range(1, len(values)) if values[i - 1] < 512 <= values[i]]
    if len(ups) < 3:
        fail("too few zero crossings")
    return (len(ups) - 1) * rate / (ups[-1] - ups[0])


# file suffix, rate, tone frames, step, format, frequency, blocks after the tone
SEGMENTS = [("", 8000, 4000, 536870912, "u8", 1000, BLOCKS),
            (".2", 22050, 11025, 85899346, "s16", 441, []),
            (".3", 44100, 4096, 194783097, "u8", 2000, []),
            (".4", 11025, 2048, 194783097, "s16", 500, [])]


def main():
    base = sys.argv[1]
    stem, ext = os.path.splitext(base)
    for suffix, rate, frames, step, fmt, hz, blocks in SEGMENTS:
        path = stem + suffix + ext
        if not os.path.exists(path):
            fail(f"{path}: no capture")
        tone_len = (frames + FRAMES - 1) // FRAMES * FRAMES  # the last block ends in silence
        want = tone_len + len(blocks) * FRAMES
        r, n = int(sox_info(path, "-r")), int(sox_info(path, "-s"))
        if r != rate or n != want:
            fail(f"{path}: sox says {n} samples at {r} Hz, expected {want} at {rate}")
        stat = sox_stat(path, 0, frames)
        if abs(stat["Length (seconds)"] - frames / rate) > 1e-3:
            fail(f"{path}: sox length {stat['Length (seconds)']} s, expected {frames / rate}")
        rough = stat["Rough   frequency"]
        if abs(rough - hz) > hz * 0.03:
            fail(f"{path}: sox's rough frequency {rough} Hz, expected {hz}")
        v = samples_of(path)
        counted = rising_crossings_hz(v[:frames], rate)
        if abs(counted - hz) > hz * 0.005:
            fail(f"{path}: {counted:.2f} Hz by zero crossings, expected {hz}")
        exp = tone_values(frames, step, fmt) + [512] * (tone_len - frames)
        if v[:tone_len] != exp:
            i = next(k for k in range(tone_len) if v[k] != exp[k])
            fail(f"{path}: tone sample {i} is {v[i]}, expected {exp[i]}")
        at = tone_len
        for fmt_b, kind in blocks:
            exp = block_values(fmt_b, kind)
            got = v[at:at + FRAMES]
            if got != exp:
                i = next(k for k in range(FRAMES) if got[k] != exp[k])
                fail(f"{path}: {fmt_b} {kind} block, frame {i}: {got[i]}, expected {exp[i]}")
            at += FRAMES
        print(f"{path}: {n} samples at {rate} Hz, tone {counted:.1f} Hz (sox {rough:.0f}), "
              f"{len(blocks)} format blocks exact")
    # The known values of the conversion rules, in the captured blocks.
    v = samples_of(base)
    first = (4000 + FRAMES - 1) // FRAMES * FRAMES
    checks = [(0, 0xFF, 511, "mu-law 0xFF"), (1, 0xD5, 512, "A-law 0xD5"), (3, 0xFF, 1020, "unsigned 8 bit 0xFF"),
              (5, 1, 512, "signed 8 bit +1 with -1")]
    for block, frame, value, what in checks:
        got = v[first + block * FRAMES + frame]
        if got != value:
            fail(f"{what} plays as {got}, expected {value}")
    extra = stem + f".{len(SEGMENTS) + 1}" + ext
    if os.path.exists(extra):
        fail(f"{extra}: a capture nobody played")
    print("sound capture ok")


if __name__ == "__main__":
    main()
