#!/usr/bin/env python3
"""Runs the CPU test image on tamro-emu and on gxemul and compares the
result lines.

Every result line is "<name> ok <value>" or "<name> BAD <value> want <x>".
Our emulator must pass every check. gxemul must print the same line for
every check both machines have to agree on; the names below are left out
of the comparison, each with the reason (the instruction set or the VR4121
decides, and gxemul gets it wrong or does not model it).

Exit status: 0 all good, 1 a failure, 77 gxemul is not installed (skipped).
"""
import argparse
import os
import selectors
import shutil
import subprocess
import sys
import time

# name prefix -> why gxemul's line is not compared
EXCLUDED = {
    # VR4121-specific formats and instructions: the values follow the VR41xx
    # definition, which gxemul models only partly (it keeps the R4000
    # Context layout and implements LL/SC).
    "vr41.": "VR41xx-specific; checked on our emulator only",
    # MIPS II conditional traps with an immediate (REGIMM tgei/tgeiu/tlti/
    # tltiu/teqi/tnei) are part of MIPS III; gxemul raises Reserved
    # Instruction for them.
    "tgeiu_": "gxemul lacks the REGIMM trap instructions",
    "tlti_": "gxemul lacks the REGIMM trap instructions",
    "teqi_": "gxemul lacks the REGIMM trap instructions",
    "tnei_": "gxemul lacks the REGIMM trap instructions",
    # User mode: a load from kseg0 is an address error, a 64-bit operation
    # with UX = 0 is Reserved Instruction, CP0 and CACHE with CU0 = 0 are
    # Coprocessor Unusable. gxemul checks none of these in user mode.
    "user_kseg_": "gxemul allows user-mode access to kseg0",
    "user_64bit_": "gxemul allows 64-bit operations in user mode with UX = 0",
    "user_cp0_unusable": "gxemul allows CP0 in user mode with CU0 = 0",
    "user_cache_unusable": "gxemul allows CACHE in user mode with CU0 = 0",
    # The tail section runs last because gxemul cannot continue after it.
    "ri_special5": "gxemul stops on reserved SPECIAL functions instead of raising RI",
    "ri_op3b": "gxemul stops on opcode 0x3b instead of raising RI",
    "fetch_misaligned_": "gxemul runs on from a misaligned PC instead of raising AdEL",
    # Counters that differ whenever any of the above does.
    "bad_checks": "counts the checks above as well",
}

# gxemul output after which nothing more of use comes.
GXEMUL_END = ("DONE", "# tail", "1KB pages don't work", "UNIMPLEMENTED instruction")


def excluded(name):
    for prefix, why in EXCLUDED.items():
        if name.startswith(prefix):
            return why
    return None


def results(lines):
    """name -> line for every result line, in order."""
    out = {}
    for line in lines:
        parts = line.split()
        if len(parts) >= 3 and parts[1] in ("ok", "BAD"):
            out[parts[0]] = line
        elif len(parts) == 2 and parts[0] == "bad_checks":
            out[parts[0]] = line
    return out


def run_ours(emu, image, timeout):
    cmd = [emu, "--serial", "stdio", "--klog", "none", "--quiet", "--max-seconds", "20", image]
    try:
        p = subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                           timeout=timeout)
    except subprocess.TimeoutExpired:
        print(f"FAIL: {' '.join(cmd)} did not finish in {timeout} s")
        return None, None
    return p.stdout.splitlines(), p


def run_gxemul(gxemul, image, timeout):
    # stdin stays open (gxemul quits on EOF); stdout is block-buffered
    # unless wrapped.
    cmd = ["stdbuf", "-oL", gxemul, "-q", "-E", "hpcmips", "-e", "z50", image]
    p = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         stderr=subprocess.STDOUT, start_new_session=True)
    sel = selectors.DefaultSelector()
    sel.register(p.stdout, selectors.EVENT_READ)
    buf = b""
    lines = []
    deadline = time.monotonic() + timeout
    ended = False
    try:
        while not ended:
            left = deadline - time.monotonic()
            if left <= 0:
                break
            if not sel.select(left):
                continue
            chunk = os.read(p.stdout.fileno(), 65536)
            if not chunk:
                break
            buf += chunk
            while b"\n" in buf:
                raw, buf = buf.split(b"\n", 1)
                line = raw.decode("utf-8", "replace").rstrip("\r")
                lines.append(line)
                if any(line.startswith(m) or m in line for m in GXEMUL_END):
                    ended = True
    finally:
        try:
            os.killpg(p.pid, 9)
        except ProcessLookupError:
            pass
        p.wait()
    return lines, ended


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--emu", required=True)
    ap.add_argument("--image", required=True)
    ap.add_argument("--gxemul", default="gxemul")
    ap.add_argument("--timeout", type=float, default=40)
    args = ap.parse_args()

    ours, proc = run_ours(args.emu, args.image, args.timeout)
    if ours is None:
        return 1
    failed = False
    if proc.returncode != 0:
        print(f"FAIL: tamro-emu exited with status {proc.returncode} (0 = powered off expected)")
        sys.stdout.write(proc.stderr)
        failed = True
    if "DONE" not in ours:
        print("FAIL: the image did not finish on tamro-emu")
        failed = True
    mine = results(ours)
    bad = [l for l in ours if " BAD " in l or l.startswith("UNEXPECTED")]
    for l in bad:
        print(f"ours: {l}")
    if bad or mine.get("bad_checks", "").split()[-1:] != ["00000000"]:
        print(f"FAIL: {len(bad)} checks fail on tamro-emu")
        failed = True

    gx = shutil.which(args.gxemul)
    if not gx:
        print("SKIP: gxemul is not installed; only our emulator was checked")
        return 1 if failed else 77
    gx_lines, ended = run_gxemul(gx, args.image, args.timeout)
    if not ended:
        print(f"FAIL: gxemul did not reach the end of the compared checks in {args.timeout} s")
        failed = True
    theirs = results(gx_lines)

    compared = skipped = diffs = 0
    for name, line in mine.items():
        why = excluded(name)
        if why:
            skipped += 1
            continue
        compared += 1
        other = theirs.get(name)
        if other != line:
            diffs += 1
            print(f"DIFF {name}\n  tamro-emu: {line}\n  gxemul:    {other or '(missing)'}")
    for name, line in theirs.items():
        if name not in mine and not excluded(name):
            diffs += 1
            print(f"DIFF {name}\n  tamro-emu: (missing)\n  gxemul:    {line}")
    print(f"{compared} checks compared with gxemul, {skipped} left out, {diffs} differ")
    if compared < 200:
        print("FAIL: too few checks compared; did the image run?")
        failed = True
    return 1 if failed or diffs else 0


if __name__ == "__main__":
    sys.exit(main())
