#!/usr/bin/python3
"""Judges the test image's t_vt_screens dumps against a host terminal
model: each stream the program wrote to a console is fed to pyte's
80 x 25 screen, and every cell's glyph (through code page 437), every
printed cell's attribute, every blank's background and the cursor must
equal what the console's /dev/vcsa showed.

  check_vt_pyte.py LOG
"""
import re
import sys

import pyte

# The console's colour numbers for the eight colours of SGR 30-37/40-47.
COLOUR_TABLE = [0, 4, 2, 6, 1, 5, 3, 7]
PYTE_COLOURS = ["black", "red", "green", "brown", "blue", "magenta", "cyan", "white"]
UL_COLOUR = 0x0F


def colour(name, default):
    if name == "default":
        return default
    return COLOUR_TABLE[PYTE_COLOURS.index(name)]


def attribute(ch):
    """The console's attribute byte for a pyte cell: the colour, then
    underline, reverse, blink and bold in the console's order."""
    a = (colour(ch.bg, 0) << 4) | colour(ch.fg, 7)
    if ch.underscore:
        a = (a & 0xF0) | UL_COLOUR
    if ch.reverse:
        a = (a & 0x88) | (((a >> 4) | (a << 4)) & 0x77)
    if getattr(ch, "blink", False):
        a ^= 0x80
    if ch.bold:
        a ^= 0x08
    return a & 0xFF


def glyph(ch):
    data = ch.data or " "
    try:
        return data.encode("cp437")[0]
    except UnicodeEncodeError:
        return None


def main():
    cases = {}
    for line in open(sys.argv[1], encoding="latin-1"):
        m = re.search(r"vtdump (\d+) (stream|row|size) (.*)$", line.rstrip("\n"))
        if not m:
            continue
        n, kind, rest = int(m.group(1)), m.group(2), m.group(3)
        c = cases.setdefault(n, {"pieces": {}})
        if kind == "size":
            rows, cols, _, x, y = rest.split()
            c["size"] = (int(rows), int(cols))
            c["cursor"] = (int(x), int(y))
        else:
            r, piece, data = rest.split()
            c["pieces"][(kind, int(r), int(piece))] = bytes.fromhex(data)
    for c in cases.values():
        joined = {}
        for (kind, r, piece) in sorted(c["pieces"]):
            joined[(kind, r)] = joined.get((kind, r), b"") + c["pieces"][(kind, r, piece)]
        c["stream"] = joined.get(("stream", 0), b"")
        c["rows"] = {r: v for (kind, r), v in joined.items() if kind == "row"}
    if not cases:
        sys.exit("no vtdump lines in the log")
    failures = []
    for n in sorted(cases):
        c = cases[n]
        rows, cols = c["size"]
        screen = pyte.Screen(cols, rows)
        stream = pyte.ByteStream(screen)
        stream.feed(c["stream"])
        bad = []
        for y in range(rows):
            got = c["rows"][y]
            for x in range(cols):
                g, a = got[2 * x], got[2 * x + 1]
                want = screen.buffer[y][x]
                wg = glyph(want)
                if wg != g:
                    bad.append(f"({x},{y}) glyph {g:#04x}, model {want.data!r}")
                    continue
                wa = attribute(want)
                if want.data not in (" ", ""):
                    if wa != a:
                        bad.append(f"({x},{y}) {want.data!r} attribute {a:#04x}, model {wa:#04x}")
                elif (wa & 0x70) != (a & 0x70):
                    bad.append(f"({x},{y}) blank background {a:#04x}, model {wa:#04x}")
        cx, cy = min(screen.cursor.x, cols - 1), screen.cursor.y
        if c["cursor"] != (cx, cy):
            bad.append(f"cursor {c['cursor']}, model {(cx, cy)}")
        if bad:
            failures.append(f"stream {n} {c['stream']!r}:\n  " + "\n  ".join(bad[:12]))
    if failures:
        print("\n".join(failures))
        sys.exit(f"{len(failures)} of {len(cases)} streams differ from the model")
    print(f"{len(cases)} streams: every cell and cursor as the model has them")


if __name__ == "__main__":
    main()
