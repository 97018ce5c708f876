#!/usr/bin/env python3
"""gdb on a user program: the product image booted from the root disk (as
a snapshot) under tamro-emu --gdb, gdb-multiarch with the kernel's
symbols and, by add-symbol-file, the shell's debugging copy
(build/userland/debug/sh): a breakpoint in the shell's main stops there
with its arguments, a second one in run_input gives a backtrace with
source lines. The session README.md shows is this one: each output line
quoted there must be in gdb's output ("..." standing for the source
directory).

Exit status: 0 good, 1 a failure, 77 gdb-multiarch is not installed.
"""
import argparse
import os
import re
import shutil
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "emu"))
import gdb_session  # noqa: E402


def readme_lines(readme):
    """The output lines of README's gdb session: the block that starts at
    the add-symbol-file command, without the (gdb) lines."""
    lines = open(readme).read().splitlines()
    start = next(i for i, l in enumerate(lines) if "(gdb) add-symbol-file" in l)
    out = []
    for l in lines[start:]:
        if not l.startswith("    "):
            break
        if not l.strip().startswith("(gdb)"):
            out.append(l.strip())
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--emu", required=True)
    ap.add_argument("--kernel", required=True)
    ap.add_argument("--disk", required=True)
    ap.add_argument("--program", required=True, help="the shell's debugging copy")
    ap.add_argument("--readme", required=True)
    ap.add_argument("--gdb", default="gdb-multiarch")
    args = ap.parse_args()
    if not shutil.which(args.gdb):
        print("SKIP: gdb-multiarch is not installed")
        return 77
    emu, port = gdb_session.start_emulator(args.emu, args.kernel, options=["--snapshot", "--disk", args.disk],
                                           words=["root=/dev/hda1"])
    out = gdb_session.run_gdb(args.gdb, args.kernel, port,
                              [f"add-symbol-file {args.program}", "break main", "continue", "print argv[0]", "delete",
                               "break run_input", "continue", "bt", "kill"])
    gdb_session.end_emulator(emu)
    failed = gdb_session.check(out, [
        (r"Breakpoint 1, main \(argc=1, argv=0x[0-9a-f]+, envp=0x[0-9a-f]+\) at \S*/userland/commands/sh\.c:\d+",
         "the breakpoint in the shell's main, with its arguments"),
        (r'\$1 = 0x[0-9a-f]+ "sh"', "argv[0] read from the shell's stack"),
        (r"#0  run_input \(fd=0\) at \S*/sh\.c:\d+\n#1  0x[0-9a-f]+ in main \(", "a backtrace through the shell"),
    ])
    source = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    shown = out.replace(source, "...")
    for line in readme_lines(args.readme):
        if line not in shown:
            print(f"FAIL: README's line is not what gdb shows: {line!r}")
            failed += 1
    if failed:
        print("--- gdb ---\n" + shown[-3000:])
        return 1
    print("ok: gdb stops in the shell's main and run_input; README's session is gdb's")
    return 0


if __name__ == "__main__":
    sys.exit(main())
