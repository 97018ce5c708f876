#!/usr/bin/env python3
"""README.md's examples are real output: the product image booted as
`make run` boots it (read-write, on a copy of the build's root disk) must
print the boot-log lines README quotes, and each command of README's
"What to try at the prompt" must answer what README shows. Numbers
(dates, sizes, counts) may differ; every word and the layout must not.

Exit status: 0 good, 1 a failure, 77 pexpect missing.
"""
import argparse
import os
import re
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import shell_session  # noqa: E402

pexpect = shell_session.pexpect


def blocks(readme):
    """The indented block after "It tells of the disk and the root" (boot
    lines) and the one under "What to try at the prompt" as (command,
    output lines) pairs."""
    lines = open(readme).read().splitlines()

    def block_after(marker):
        i = next(n for n, l in enumerate(lines) if marker in l) + 1
        while not lines[i].startswith("    "):
            i += 1
        out = []
        while i < len(lines) and lines[i].startswith("    "):
            out.append(lines[i][4:])
            i += 1
        return out

    boot = block_after("It tells of the disk and the root")
    session = []
    for l in block_after("## What to try at the prompt"):
        if l.startswith("$ "):
            session.append((l[2:], []))
        else:
            session[-1][1].append(l)
    return boot, session


def masked(text):
    """Numbers, and the names of days and months (the version line's date
    is the last commit's), as N."""
    text = re.sub(r"\b(?:Mon|Tue|Wed|Thu|Fri|Sat|Sun|Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec)\b", "N", text)
    return re.sub(r"\d+", "N", text)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--emu", required=True)
    ap.add_argument("--kernel", required=True)
    ap.add_argument("--disk", required=True)
    ap.add_argument("--readme", required=True)
    args = ap.parse_args()
    if pexpect is None:
        print("SKIP: pexpect is not installed")
        return 77
    boot, session = blocks(args.readme)
    with tempfile.TemporaryDirectory() as tmp:
        work = os.path.join(tmp, "root.img")
        shutil.copyfile(args.disk, work)
        klog = os.path.join(tmp, "klog")
        cmd = [args.emu, "--klog", f"file:{klog}", "--disk", work, args.kernel, "root=/dev/hda1", "rw"]
        s = shell_session.Session(args, klog, cmd)
        try:
            s.screen("", re.compile(r"tamro-emu: Ctrl-A x quits, Ctrl-A h lists the other keys\r?\n"),
                     "the emulator's key line")
            s.screen("", shell_session.PROMPT, "boots to the prompt", timeout=120)
            for command, output in session:
                s.p.send(command + "\n")
                i = s.p.expect([re.escape(command) + r"\r\n((?:.*\r\n)*?)\$ ", pexpect.TIMEOUT], timeout=30)
                shown = s.p.match.group(1).replace("\r\n", "\n") if i == 0 else "(no prompt)"
                want = "".join(l + "\n" for l in output)
                s.check(masked(shown) == masked(want), f"README: $ {command}",
                        f"  README shows {want!r}\n  the shell    {shown!r}")
        except (pexpect.EOF, pexpect.TIMEOUT) as e:
            s.check(False, f"the session broke off: {type(e).__name__}")
        finally:
            s.close()
        log = open(klog, errors="replace").read().splitlines() if os.path.exists(klog) else []
        for line in boot:
            s.check(line in log, f"README's boot line is in the kernel log: {line!r}")
    print(f"{s.total - s.failed} passed, {s.failed} failed")
    return 1 if s.failed else 0


if __name__ == "__main__":
    sys.exit(main())
