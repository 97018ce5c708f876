#!/usr/bin/env python3
"""Writes the serial-line scripts of the serial boot tests into DIR:

  serial_flood.bin    6000 records "\\n%06x", numbered from 0;
  serial_errors.bin   one segment "<X>\\n" per row of serial_lab's error
                      table, X the character that carries the row's error;

and prints the emulator's --serial-inject list for the error script (the
position of each X with its kind; a break comes before its X).

  make_serial_scripts.py DIR
"""
import os
import sys

# Rows in the order of serial_lab.c's errors(): the error and its X.
ERROR_ROWS = (
    ["parity"] * 5 + ["framing"] * 4 + ["break"] * 5 + [None, "plain"]
)
X_OF = {"parity": b"P", "framing": b"F", "break": b"B", None: b"\xff", "plain": b"C"}
INJECTED = ("parity", "framing", "break")


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    with open(os.path.join(out, "serial_flood.bin"), "wb") as f:
        f.write(b"".join(b"\n%06x" % i for i in range(6000)))
    script, inject = b"", []
    for kind in ERROR_ROWS:
        script += b"<"
        if kind in INJECTED:
            inject.append(f"{len(script)}:{kind}")
        script += X_OF[kind] + b">\n"
    with open(os.path.join(out, "serial_errors.bin"), "wb") as f:
        f.write(script)
    print(",".join(inject), end="")


if __name__ == "__main__":
    main()
