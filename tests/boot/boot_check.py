#!/usr/bin/env python3
"""Boots an image in the emulator and checks its output.

  boot_check.py --emu EMU [--status N] [--expect RE]... [--absent RE]...
                [--closing] [--log FILE] -- EMULATOR-ARGS...
  boot_check.py [--expect RE]... [--absent RE]... [--closing] --judge-log FILE

--expect patterns must match lines of the output in the given order.
--closing requires a final "N passed, N failed" line with no failures.
--log keeps the output in FILE as well (the per-case checks read it);
--judge-log checks such a file instead of running anything.
A failing check ends with the emulator command line that reproduces it.
"""
import re
import sys


def counts_line(lines, closing):
    """The in-kernel and user-program counts of a test-image run."""
    passed, failed = int(closing.group(1)), int(closing.group(2))
    text = f"{passed} in-kernel tests passed, {failed} failed"
    user = [m for m in (re.fullmatch(r"\s*user programs: (\d+) passed, (\d+) failed\s*", l) for l in lines) if m]
    if user:
        text += f"; {user[-1].group(1)} user programs passed, {user[-1].group(2)} failed"
    return text


class Options:
    emu = log = judge_log = None
    status, timeout, closing = 0, 120.0, False

    def __init__(self):
        self.expect, self.absent, self.rest = [], [], []


# option: (attribute, its type; list: given again, it adds one)
VALUED = {"--emu": ("emu", str), "--status": ("status", int), "--timeout": ("timeout", float),
          "--log": ("log", str), "--judge-log": ("judge_log", str), "--expect": ("expect", list),
          "--absent": ("absent", list)}


def parse(argv):
    """The options as the usage above gives them; the first other word
    (or "--") and all after it are the emulator's. Not argparse: with the
    terminal and locale modules it draws in, it cost each of the suite's
    hundreds of starts 9 ms."""
    a = Options()
    i = 0
    while i < len(argv):
        word = argv[i]
        name, eq, value = word.partition("=")
        if word == "--closing":
            a.closing = True
            i += 1
        elif name in VALUED:
            if not eq:
                if i + 1 == len(argv):
                    sys.exit(f"boot_check.py: {word} needs a value")
                value = argv[i + 1]
            i += 1 if eq else 2
            attr, kind = VALUED[name]
            try:
                if kind is list:
                    getattr(a, attr).append(value)
                else:
                    setattr(a, attr, kind(value))
            except ValueError:
                sys.exit(f"boot_check.py: {name} {value!r}: not a number")
        elif word.startswith("-") and word != "--":
            sys.exit(f"boot_check.py: unknown option {word}")
        else:
            a.rest = argv[i:]
            break
    return a


def main():
    a = parse(sys.argv[1:])
    if a.judge_log:
        with open(a.judge_log, encoding="latin-1") as f:
            out = f.read()
        try:
            with open(a.judge_log + ".cmd", encoding="latin-1") as f:
                reproduce = f.read().strip()
        except OSError:
            reproduce = f"(no command line kept beside {a.judge_log})"
        return judge(a, out, None, reproduce)
    if not a.emu:
        sys.exit("boot_check.py: --emu or --judge-log is required")
    # Only a run needs these (a judge of a kept log is started hundreds of
    # times a suite and spares their import).
    import shlex
    import subprocess
    args = a.rest[1:] if a.rest and a.rest[0] == "--" else a.rest
    cmd = [a.emu] + args
    reproduce = "reproduce with: " + shlex.join(cmd)
    try:
        p = subprocess.run(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, timeout=a.timeout)
    except subprocess.TimeoutExpired as e:
        sys.stdout.write((e.stdout or b"").decode("latin-1"))
        print(f"FAIL: timed out after {a.timeout}s")
        print(reproduce)
        return 1
    out = p.stdout.decode("latin-1")
    sys.stdout.write(out)
    if a.log:
        with open(a.log, "w", encoding="latin-1") as f:
            f.write(out)
        with open(a.log + ".cmd", "w", encoding="latin-1") as f:
            f.write(reproduce + "\n")
    return judge(a, out, p.returncode, reproduce)


def judge(a, out, status, reproduce):
    """Checks an output; status None when there is none to check."""
    lines = out.splitlines()
    ok = True
    if status is not None and status != a.status:
        print(f"FAIL: exit status {status}, expected {a.status}")
        ok = False
    pos = 0
    for pat in a.expect:
        rx = re.compile(pat)
        for i in range(pos, len(lines)):
            if rx.search(lines[i]):
                pos = i + 1
                break
        else:
            print(f"FAIL: no line matching {pat!r} (in order, after line {pos})")
            ok = False
    for pat in a.absent:
        rx = re.compile(pat)
        for line in lines:
            if rx.search(line):
                print(f"FAIL: unexpected line {line!r} (matches {pat!r})")
                ok = False
    if a.closing:
        closing = [m for m in (re.fullmatch(r"\s*(\d+) passed, (\d+) failed\s*", l) for l in lines) if m]
        if not closing:
            print("FAIL: no closing 'N passed, N failed' line")
            ok = False
        else:
            print(counts_line(lines, closing[-1]))
            if int(closing[-1].group(2)) != 0 or int(closing[-1].group(1)) == 0:
                print(f"FAIL: {closing[-1].group(0).strip()}")
                ok = False
    if not ok:
        print(reproduce)
    print("boot check: " + ("ok" if ok else "FAILED"))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
