#!/usr/bin/env python3
"""Power cuts on an IDE disk with an ext2 volume (hda1) and a FAT volume
(hda2): chains of boots of the test image running t_power_cut, each on the
disk the one before left.

- --first: one boot runs the writer to its end on fresh volumes: it gives
  the window of emulated instructions in which the writer writes, and the
  volumes must then check clean with every synced file whole. Every chain
  starts from its disk.
- --chain K: each of CUTS boots is cut off (the emulator's --max-insns) at a
  point drawn from the seed inside that window (a round that ends before
  it, writing faster than the first, is run again from its disk and cut
  inside its own window). `e2fsck -fy` and
  `fsck.fat -a` repair the volumes, after which both checkers find them
  clean, and every file the writer named on a "synced" line (written
  after its fsync and its directory's returned), in this round or an
  earlier one, must hold exactly its bytes: what the cut left of them,
  since no repair makes lost bytes again (when one does not, the cut
  disk's copy says whether the cut or the repair lost it). The repaired
  disk is the next boot's, whose writer must mount both volumes again.
- A last boot runs the writer to its end on the repaired volumes.
Never an oops, a panic or an ext2 error in any boot.

  check_power_cut.py --emu EMU --kernel IMAGE --dir DIR (--first | --chain K [--cuts N] [--seed S])
"""
import argparse
import functools
import json
import os
import random
import re
import shlex
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import mutant_runs  # noqa: E402

PROGRAM = "t_power_cut"
SECTORS = 16384
# name, first sector, sectors
EXT2 = ("hda1", 2048, 6144)
FAT = ("hda2", 8192, 8192)
PARTS = (EXT2, FAT)
# each volume's checker: its repair, and its look that must then find it clean
FIX = (["e2fsck", "-fy"], ["fsck.fat", "-a", "-w"])
LOOK = (["e2fsck", "-fn"], ["fsck.fat", "-n"])
FORBIDDEN = re.compile(r"Oops|Kernel panic|Unable to handle|BUG|Exception at|EXT2-fs error|"
                       r"FAT cache corruption|lost interrupt|unexpected interrupt")


# pat(256 b + j) = 31 j + 7937 b + c: one run of 31 j shifted per 256 bytes
_RUN = bytes((31 * j) & 0xFF for j in range(256))
_ADD = [bytes(range(m, 256)) + bytes(range(m)) for m in range(256)]
# make_fat_disk.mtools_env's (not imported: its tables and pool cost 16 ms)
MTOOLS_ENV = dict(os.environ, MTOOLS_SKIP_CHECK="1", MTOOLS_NO_VFAT="0", MTOOLS_LOWER_CASE="0")

# The chain's disks, volumes and read-back files: on a memory file system
# where there is one, whose fsyncs (the emulator's at its end, e2fsck's,
# fsck.fat's) and directory churn wait on no host disk (under the suite's
# load that wait was a third of a chain's time). A failure keeps its disks
# in --dir.
SCRATCH = "/dev/shm" if os.access("/dev/shm", os.W_OK) else None


@functools.lru_cache(maxsize=None)
def pattern(size, r, ident, v):
    """t_power_cut's bytes of file number ident of round r on volume v."""
    c = r * 16 + ident * 5 + v * 7
    return b"".join(_RUN.translate(_ADD[(7937 * b + c) & 0xFF]) for b in range((size + 255) // 256))[:size]


def make_disk(path, tmp):
    with open(path, "wb") as f:
        f.truncate(SECTORS * 512)
    layout = "label: dos\nunit: sectors\n\nstart=%d, size=%d, type=83\nstart=%d, size=%d, type=4\n" % (
        EXT2[1], EXT2[2], FAT[1], FAT[2])
    subprocess.run(["sfdisk", "--quiet", "--no-reread", "--no-tell-kernel", path],
                   input=layout.encode(), stdout=subprocess.DEVNULL, check=True)
    e = os.path.join(tmp, "e.img")
    with open(e, "wb") as f:
        f.truncate(EXT2[2] * 512)
    subprocess.run(["mke2fs", "-q", "-F", "-t", "ext2", "-b", "1024", "-r", "1", "-O", "none,filetype,sparse_super",
                    "-I", "128", "-E", "root_owner=0:0", e], check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    f16 = os.path.join(tmp, "f.img")
    with open(f16, "wb") as f:
        f.truncate(FAT[2] * 512)
    subprocess.run(["mkfs.fat", "-F", "16", "-s", "1", "-n", "POWERCUT", "-i", "1de0cafe", f16],
                   check=True, stdout=subprocess.DEVNULL)
    for part, vol in ((EXT2, e), (FAT, f16)):
        copy_range(vol, 0, path, part[1] * 512, part[2] * 512)


def copy_range(src, src_at, dst, dst_at, n):
    """n bytes of file src from src_at into file dst at dst_at, copied by
    the host kernel rather than through Python, over what dst holds (made
    when missing): a file truncated and written again has its memory
    freed and cleared again, which costs as much as the copy."""
    with open(src, "rb") as s, open(os.open(dst, os.O_WRONLY | os.O_CREAT, 0o644), "wb") as d:
        while n:
            k = os.copy_file_range(s.fileno(), d.fileno(), n, src_at, dst_at)
            if k <= 0:
                raise OSError("%s: %d bytes short at %d" % (src, n, src_at))
            n, src_at, dst_at = n - k, src_at + k, dst_at + k


class Chain:
    def __init__(self, a):
        self.a = a
        name = "first.img" if a.chain is None else "chain_%d.img" % a.chain
        self.keep = os.path.join(a.dir, name)
        for old in (self.keep, self.keep + ".before"):
            if os.path.exists(old):
                os.unlink(old)
        self.failures = []
        self.synced = []  # (volume index, path, size, round, file number)
        self.tmp = tempfile.mkdtemp(prefix="power_cut_", dir=SCRATCH)
        self.disk = os.path.join(self.tmp, name)
        self.before = self.disk + ".before"

    def keep_disks(self):
        """The disk and the copy the last boot started from, into --dir."""
        for path in (self.disk, self.before):
            if os.path.exists(path):
                shutil.copyfile(path, os.path.join(self.a.dir, os.path.basename(path)))

    def fail(self, what):
        self.failures.append(what)

    def boot(self, limit=None):
        copy_range(self.disk, 0, self.before, 0, SECTORS * 512)
        cmd = [self.a.emu, "--stats", "--exit-on-panic", "--max-seconds", "60", "--disk", self.before,
               self.a.kernel, "ktest=user_programs", "uprog=" + PROGRAM] + mutant_runs.NO_PROBE
        if limit:
            cmd[1:1] = ["--max-insns", str(limit)]
        shown = list(cmd)
        shown[shown.index(self.before)] = self.keep + ".before"
        self.reproduce = "reproduce with: %s (on a copy of %s)" % (shlex.join(shown), self.keep + ".before")
        cmd[cmd.index(self.before)] = self.disk
        with open(self.keep + ".log", "w+b") as log:
            # the console straight into the log: no pipe to poll
            p = subprocess.run(cmd, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.PIPE, timeout=240)
            log.seek(0)
            out = log.read().decode("latin-1")
            log.write(p.stderr)
        for line in out.splitlines():
            if FORBIDDEN.search(line):
                self.fail("kernel line: " + line)
        said = [l[len(PROGRAM) + 2:] for l in out.splitlines() if l.startswith(PROGRAM + ": ")]
        return p.returncode, said

    def take(self, said):
        """The round, its window and its synced files from the writer's lines."""
        rnd, start, end = None, None, None
        for s in said:
            m = re.match(r"round (\d+) (start|end) (\d+)$", s)
            if m:
                rnd = int(m.group(1))
                if m.group(2) == "start":
                    start = int(m.group(3))
                else:
                    end = int(m.group(3))
            m = re.match(r"synced ([ef]) (/r(\d+)/s(\d+)) (\d+)$", s)
            if m:
                self.synced.append(("ef".index(m.group(1)), m.group(2), int(m.group(5)), int(m.group(3)),
                                    int(m.group(4))))
        for tag in "ef":
            if "vol %s mount 0" % tag not in said:
                self.fail("the writer did not mount volume %s: %s" % (tag, [s for s in said if s.startswith("vol ")]))
        return rnd, start, end

    def reader(self, v, image):
        """The run (argv, env) that copies volume v's synced files out of
        image, and what gives each of them as the volume holds it (None:
        unreadable) once it has run."""
        out = os.path.join(self.tmp, "files_" + "ef"[v])
        shutil.rmtree(out, ignore_errors=True)
        os.makedirs(out)
        files = [f[1] for f in self.synced if f[0] == v]
        if v == 0:
            where = {p: os.path.join(out, p[1:].replace("/", "_")) for p in files}
            cmds = os.path.join(self.tmp, "dump.cmds")
            with open(cmds, "w") as c:
                c.write("".join('dump "%s" "%s"\n' % (p, where[p]) for p in files))
            run = (["debugfs", "-f", cmds, image], None)
        else:
            # the whole volume at once (a few hundred KB)
            where = {p: os.path.join(out, p[1:]) for p in files}
            run = (["mcopy", "-s", "-n", "-i", image, "::/", out + "/"], MTOOLS_ENV)

        def got():
            held = {}
            for p in files:
                try:
                    with open(where[p], "rb") as h:
                        held[p] = h.read()
                except OSError:
                    held[p] = None
            return held
        return run, got

    def judge(self, v, got, when):
        """Each synced file of volume v whole as read back; gives how many
        are and what is wrong with the others."""
        files = [f for f in self.synced if f[0] == v]
        bad = []
        for f in files:
            want = pattern(f[2], f[3], f[4], v)
            have = got[f[1]]
            if have != want:
                bad.append("%s %s %s: %s" % (when, "ef"[v], f[1], "unreadable" if have is None else
                                             "%d bytes, not its %d" % (len(have), f[2]) if len(have) != f[2] else
                                             "differs from byte %d" % next(i for i in range(f[2]) if have[i] != want[i])))
        return len(files) - len(bad), bad

    def images(self):
        """Each volume of the disk copied out to an image of its own."""
        images = [os.path.join(self.tmp, "vol_%s.img" % t) for t in "ef"]
        for part, image in zip(PARTS, images):
            copy_range(self.disk, part[1] * 512, image, 0, part[2] * 512)
        return images

    def look(self, images, when):
        """Both checkers' look (-fn, -n) and both read-backs of the volumes
        in images, the four side by side; gives per volume what the checker
        printed when it found damage (else None), how many synced files are
        whole and what is wrong with the others."""
        readers = [self.reader(v, images[v]) for v in (0, 1)]
        runs = [(LOOK[v] + [images[v]], None) for v in (0, 1)] + [r[0] for r in readers]
        done = mutant_runs.bounded_runs(runs)
        return [(None if done[v][0] == 0 else done[v][1][-1500:],) + self.judge(v, readers[v][1](), when)
                for v in (0, 1)]

    def repair(self):
        """The checkers' repair of both volumes on the disk (each volume's
        tools beside the other's): then both clean and every synced file
        whole (and, when one is not, what the cut itself left); gives per
        volume how many are and the repair's status."""
        images = self.images()
        fixed = mutant_runs.bounded_runs([(FIX[v] + [images[v]], None) for v in (0, 1)])
        looked = self.look(images, "after the repair")
        for v in (0, 1):
            status, text = fixed[v]
            if status < 0 or status > (2, 1)[v]:
                self.fail("%s ended %d on the cut %s volume:\n%s" % (FIX[v][0], status, "ef"[v], text[-1500:]))
            damage, whole, bad = looked[v]
            if damage is not None:
                self.fail("%s found the repaired %s volume damaged:\n%s" % (LOOK[v][0], "ef"[v], damage))
            part = PARTS[v]
            if bad:
                # the checker's doing or the cut's: the volume as the cut
                # left it (the disk's, put back only when whole)
                self.failures += bad
                copy_range(self.disk, part[1] * 512, images[v], 0, part[2] * 512)
                run, got = self.reader(v, images[v])
                mutant_runs.bounded_runs([run])
                self.failures += self.judge(v, got(), "after the cut, before the repair")[1]
            else:
                copy_range(images[v], 0, self.disk, part[1] * 512, part[2] * 512)
        return [(looked[v][1], fixed[v][0]) for v in (0, 1)]

    def clean_end(self, status, said, what):
        if status != 0 or "vol e umount 0" not in said or "vol f umount 0" not in said:
            self.fail("%s: status %d, the writer's last lines %s" % (what, status, said[-4:]))
        for v, (damage, whole, bad) in enumerate(self.look(self.images(), what)):
            if damage is not None:
                self.fail("%s: %s finds volume %s damaged:\n%s" % (what, LOOK[v][0], "ef"[v], damage))
            self.failures += bad

    def first(self):
        """The whole first round on fresh volumes: the window and the disk
        every chain starts from."""
        make_disk(self.disk, self.tmp)
        status, said = self.boot()
        rnd, start, end = self.take(said)
        self.clean_end(status, said, "the whole first round")
        if start is None or end is None or end <= start:
            self.fail("no window from the first round: %s" % said[-6:])
            return
        shutil.copyfile(self.disk, self.keep)
        with open(os.path.join(self.a.dir, "first.json"), "w") as f:
            json.dump({"start": start, "end": end, "synced": self.synced}, f)
        print("round 0 writes from instruction %d to %d; %d files synced" % (start, end, len(self.synced)))

    def chain(self):
        a = self.a
        shutil.copyfile(os.path.join(a.dir, "first.img"), self.disk)
        with open(os.path.join(a.dir, "first.json")) as f:
            first = json.load(f)
        start, end = first["start"], first["end"]
        self.synced = [tuple(x) for x in first["synced"]]
        rng = random.Random(a.seed * 1000 + a.chain)
        for k in range(a.cuts):
            if self.failures:
                return
            at = start + int(rng.uniform(0.02, 0.9) * (end - start))
            kept = len(self.synced)
            status, said = self.boot(at)
            rnd, rs, re_ = self.take(said)
            if rs is not None and re_ is not None and at > re_:
                # this round wrote faster than the first and ended before
                # the point: the cut again, inside its own window
                del self.synced[kept:]
                copy_range(self.before, 0, self.disk, 0, SECTORS * 512)
                at = rs + int(rng.uniform(0.02, 0.9) * (re_ - rs))
                status, said = self.boot(at)
                rnd, rs, re_ = self.take(said)
            if status != 3 or rs is None or re_ is not None:
                self.fail("cut %d at %d: status %d, round %s start %s end %s: the cut must fall in the writing"
                          % (k + 1, at, status, rnd, rs, re_))
            verdict = ["%s %d synced files whole, %s %d" % ("ef"[v], intact, ("e2fsck -fy", "fsck.fat -a")[v], fixed)
                       for v, (intact, fixed) in enumerate(self.repair())]
            print("cut %d at instruction %d (round %s): %s" % (k + 1, at, rnd, "; ".join(verdict)))
        if self.failures:
            return
        status, said = self.boot()
        self.take(said)
        self.clean_end(status, said, "the whole round after the last repair")
        print("the last round on the repaired volumes runs to its end; %d files synced in all" % len(self.synced))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--emu", required=True)
    ap.add_argument("--kernel", required=True)
    ap.add_argument("--dir", required=True)
    which = ap.add_mutually_exclusive_group(required=True)
    which.add_argument("--first", action="store_true", help="the whole first round, which the chains start from")
    which.add_argument("--chain", type=int)
    ap.add_argument("--cuts", type=int, default=10)
    ap.add_argument("--seed", type=int, default=int(os.environ.get("POWER_CUT_SEED", "1")))
    a = ap.parse_args()
    os.makedirs(a.dir, exist_ok=True)
    c = Chain(a)
    done = False
    try:
        c.first() if a.first else c.chain()
        done = True
    finally:
        if c.failures or not done:
            c.keep_disks()
        shutil.rmtree(c.tmp, ignore_errors=True)
    for f in c.failures:
        print("FAIL: " + f)
    if c.failures:
        print("kernel log: %s.log" % c.keep)
        print(getattr(c, "reproduce", ""))
    print("power cut %s: %s" % ("first round" if a.first else "chain %d" % a.chain, "ok" if not c.failures else "FAILED"))
    return 1 if c.failures else 0


if __name__ == "__main__":
    sys.exit(main())
