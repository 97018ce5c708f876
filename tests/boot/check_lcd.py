#!/usr/bin/env python3
"""Judges the LCD screenshots of the t_lcd run against what the kernel
says the screen holds:

  check_lcd.py LOG FONT_SOURCE PATTERN_PNG CONSOLE_PNG...

- The first console screenshot is /dev/vcsa1's dump (in the log) rendered
  through the VGA 8x16 font of the kernel's font table, cell by cell, in
  the console's default colours as RGB 5-6-5 (grey text is pixel 0xAD55);
  the logo's corner is left out, and the cursor cell may be either way.
- Console screenshots 200 ms of emulated time apart differ only in the
  cursor cell; the cursor changes state every 400 ms, so across three of
  them it changes at least once.
- The pattern screenshot holds the colour bars written through /dev/fb0
  and the checker written through a mapping of it, pixel for pixel.
"""
import re
import struct
import sys
import zlib

COLOR_TABLE = [0, 4, 2, 6, 1, 5, 3, 7, 8, 12, 10, 14, 9, 13, 11, 15]
RED = [0, 0xAA, 0, 0xAA, 0, 0xAA, 0, 0xAA, 0x55, 0xFF, 0x55, 0xFF, 0x55, 0xFF, 0x55, 0xFF]
GRN = [0, 0, 0xAA, 0x55, 0, 0, 0xAA, 0xAA, 0x55, 0x55, 0xFF, 0xFF, 0x55, 0x55, 0xFF, 0xFF]
BLU = [0, 0, 0, 0, 0xAA, 0xAA, 0xAA, 0xAA, 0x55, 0x55, 0x55, 0x55, 0xFF, 0xFF, 0xFF, 0xFF]
LOGO_ROWS, LOGO_COLS = 5, 10  # 80 x 80 pixels of 8 x 16 cells


def register_565(reg):
    i = COLOR_TABLE.index(reg)
    r, g, b = (RED[i] << 8) | RED[i], (GRN[i] << 8) | GRN[i], (BLU[i] << 8) | BLU[i]
    return (r & 0xF800) | ((g >> 10) << 5) | (b >> 11)


def widen(p):
    r, g, b = (p >> 11) & 31, (p >> 5) & 63, p & 31
    return (r << 3 | r >> 2, g << 2 | g >> 4, b << 3 | b >> 2)


def read_png(path):
    """An 8-bit RGB PNG's rows, each 3 bytes a pixel."""
    data = open(path, "rb").read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n", f"{path}: not a PNG"
    pos, idat, w, h = 8, b"", 0, 0
    while pos < len(data):
        n, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + n]
        if kind == b"IHDR":
            w, h, depth, ctype = struct.unpack(">IIBB", body[:10])
            assert (depth, ctype) == (8, 2), "8-bit RGB expected"
        elif kind == b"IDAT":
            idat += body
        pos += 12 + n
    raw = zlib.decompress(idat)
    stride = w * 3 + 1
    rows = []
    for y in range(h):
        line = raw[y * stride:(y + 1) * stride]
        assert line[0] == 0, "unfiltered rows expected"
        rows.append(line[1:])  # 3 bytes a pixel
    return rows


def read_font(path):
    text = open(path).read()
    body = text[text.index("vga8x16_glyphs"):]
    body = body[body.index("{") + 1:body.index("};")]
    body = re.sub(r"//[^\n]*", "", body)
    values = [int(v, 16) for v in re.findall(r"0x[0-9A-Fa-f]{2}", body)]
    assert len(values) == 4096, f"{len(values)} font bytes"
    return values


def read_dump(log):
    cells, size, cursor = {}, None, None
    for line in open(log, encoding="latin-1"):
        m = re.search(r"lcddump size (\d+) (\d+) cursor (\d+) (\d+)", line)
        if m:
            size = (int(m.group(1)), int(m.group(2)))
            cursor = (int(m.group(3)), int(m.group(4)))
        m = re.search(r"lcddump row (\d+) (\d+) ([0-9a-f]+)", line)
        if m:
            cells[(int(m.group(1)), int(m.group(2)))] = bytes.fromhex(m.group(3))
    if not size:
        sys.exit("no lcddump in the log")
    rows, cols = size
    screen = []
    for r in range(rows):
        data = b"".join(cells[(r, p)] for p in range(4))
        screen.append([(data[2 * c], data[2 * c + 1]) for c in range(cols)])
    return screen, cursor


def cell_pixels(img, r, c):
    """The cell's 16 rows of 8 pixels, each row 24 bytes."""
    return tuple(img[r * 16 + y][c * 24:c * 24 + 24] for y in range(16))


def pixel(p):
    return bytes(widen(p))


INVERT = bytes(255 - v for v in range(256))


def main():
    log, font_src, shot_c = sys.argv[1:4]
    shots = [read_png(p) for p in sys.argv[4:]]
    font = read_font(font_src)
    screen, (cx, cy) = read_dump(log)
    a = shots[0]
    bad = []
    glyphs = {}  # (character, attribute): its cell as the font draws it
    for r, row in enumerate(screen):
        for c, (ch, attr) in enumerate(row):
            if r < LOGO_ROWS and c < LOGO_COLS:
                continue
            want = glyphs.get((ch, attr))
            if want is None:
                fg, bg = pixel(register_565(attr & 15)), pixel(register_565(attr >> 4))
                want = glyphs[ch, attr] = tuple(b"".join(fg if (font[ch * 16 + y] >> (7 - x)) & 1 else bg
                                                         for x in range(8)) for y in range(16))
            got = cell_pixels(a, r, c)
            if got == want:
                continue
            if (c, r) == (cx, cy) and got == tuple(w.translate(INVERT) for w in want):
                continue
            bad.append(f"cell ({c},{r}) {chr(ch)!r} attribute {attr:#04x}")
    if screen[6][0][1] == 0x07 and widen(register_565(7)) != widen(0xAD55):
        bad.append("grey text is not pixel 0xAD55")
    blinked = False
    for x, y in zip(shots, shots[1:]):
        # only the cells of pixel rows that differ
        text_rows = {r // 16 for r in range(len(screen) * 16) if x[r] != y[r]}
        diff = [(c, r) for r in sorted(text_rows) for c in range(len(screen[0]))
                if cell_pixels(x, r, c) != cell_pixels(y, r, c)]
        if diff and diff != [(cx, cy)]:
            bad.append(f"console screenshots differ in cells {diff[:8]}, not just the cursor ({cx},{cy})")
        blinked |= diff == [(cx, cy)]
    if not blinked:
        bad.append("the cursor did not change state between the console screenshots")
    c_img = read_png(shot_c)
    bars = b"".join(pixel(p) * 80 for p in [0xF800, 0x07E0, 0x001F, 0xFFFF, 0xFFE0, 0x07FF, 0xF81F, 0x0000])
    checker = [b"".join(pixel(0x1234 if (x + k) & 1 else 0xFEDC) * 8 for x in range(80)) for k in range(2)]
    wrong = 0
    for y in range(480):
        want = bars if y < 240 else checker[(y // 8) & 1]
        got = c_img[y] if y < len(c_img) else b""
        if got != want:
            wrong += sum(got[3 * x:3 * x + 3] != want[3 * x:3 * x + 3] for x in range(640))
    if wrong:
        bad.append(f"the /dev/fb0 pattern is wrong in {wrong} pixels")
    if bad:
        print("\n".join(bad[:20]))
        sys.exit(f"{len(bad)} differences")
    print(f"{len(screen)} x {len(screen[0])} cells as /dev/vcsa1 holds them, the cursor blinking, "
          "the /dev/fb0 pattern in place")


if __name__ == "__main__":
    main()
