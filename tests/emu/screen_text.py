"""The text an LCD screenshot shows, read back through the kernel's own
VGA 8x16 font: each 8x16 cell whose foreground pixels (those unlike the
cell's top-left one) make a printable glyph, or its inverse (the cursor),
is that character; a blank cell is a space and anything else '?'."""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "boot"))
from check_lcd import read_font, read_png  # noqa: E402

FONT = os.path.join(HERE, "..", "..", "kernel", "display", "fonts.cpp")


def glyphs(font_path=FONT):
    font = read_font(font_path)
    table = {}
    for ch in range(32, 127):
        table.setdefault(tuple((font[ch * 16 + y] >> (7 - x)) & 1 for y in range(16) for x in range(8)), chr(ch))
    for bits, ch in list(table.items()):
        table.setdefault(tuple(1 - b for b in bits), ch)
    return table


def screen_lines(png_path, table=None):
    """The screen's 30 rows of 80 characters, trailing blanks cut."""
    table = table or glyphs()
    img = read_png(png_path)
    lines = []
    for r in range(len(img) // 16):
        row = ""
        for c in range(len(img[0]) // 24):  # rows of 3 bytes a pixel
            cell = b"".join(img[r * 16 + y][c * 24:c * 24 + 24] for y in range(16))
            first = cell[:3]
            bits = tuple(int(cell[i:i + 3] != first) for i in range(0, 384, 3))
            row += " " if not any(bits) else table.get(bits, "?")
        lines.append(row.rstrip())
    return lines
