#!/usr/bin/env python3
"""Turns text into the emulator's --press-key words for the handheld's
keyboard unit (key code = 8 * scan line + sense line), one key every STEP
seconds from START. Shift is held around the characters that need it;
{ENTER}, {BS} (which types ^H), {DEL} (Shift+Backspace: the line's erase
character), {CAPS}, {TAB}, {ESC}, {CTRL-x} and {ALT-x} name keys.

  typed_keys.py START STEP TEXT   (prints the words, separated by ';')
"""
import re
import sys

LETTERS = {3: "q", 9: "z", 10: "x", 11: "a", 12: "s", 13: "w", 14: "e", 18: "c", 19: "v",
           20: "d", 21: "f", 22: "r", 24: "b", 25: "n", 26: "g", 27: "h", 28: "t", 29: "y",
           32: "m", 34: "j", 35: "k", 36: "u", 37: "i", 42: "l", 43: "o", 44: "p"}
PAIRS = {2: "`~", 5: "1!", 15: "2@", 23: "3#", 30: "4$", 31: "5%", 38: "6^", 39: "7&", 45: "8*",
         46: "9(", 47: "0)", 33: ",<", 48: "[{", 49: "]}", 51: ".>", 52: "/?", 53: ";:", 54: "-_",
         55: "=+", 60: "'\"", 62: "\\|"}
NAMED = {"ENTER": 61, "BS": 63, "CAPS": 41, "TAB": 1, "ESC": 4, "SPACE": 17}
SHIFT, CTRL, ALT = 0, 8, 6
HOLD = 0.04


def key(code):
    return code // 8, code % 8


def main():
    t, step, text = float(sys.argv[1]), float(sys.argv[2]), sys.argv[3]
    plain = {c: k for k, c in LETTERS.items()}
    plain.update({p[0]: k for k, p in PAIRS.items()})
    plain[" "] = 17
    shifted = {c.upper(): k for k, c in LETTERS.items()}
    shifted.update({p[1]: k for k, p in PAIRS.items()})
    words = []

    def press(code, at, hold=HOLD):
        line, sense = key(code)
        words.append(f"--press-key;{line},{sense},{at:.3f},{hold:.3f}")

    for tok in re.findall(r"\{[A-Z]+(?:-.)?\}|.", text, re.S):
        if tok.startswith("{"):
            name = tok[1:-1]
            if name.startswith(("CTRL-", "ALT-")):
                mod = CTRL if name.startswith("CTRL") else ALT
                press(mod, t - 0.02, HOLD + 0.04)
                press(plain[name.split("-", 1)[1]], t)
            elif name == "DEL":
                press(SHIFT, t - 0.02, HOLD + 0.04)
                press(NAMED["BS"], t)
            else:
                press(NAMED[name], t)
        elif tok in plain:
            press(plain[tok], t)
        elif tok in shifted:
            press(SHIFT, t - 0.02, HOLD + 0.04)
            press(shifted[tok], t)
        else:
            sys.exit(f"no key types {tok!r}")
        t += step
    print(";".join(words))


if __name__ == "__main__":
    main()
