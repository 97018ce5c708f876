"""What the damaged-volume makers and judges (make_ext2_mutants.py,
make_fat_mutants.py, check_ext2_mutants.py, check_fat_mutants.py) share:
the disks of mutants and their manifest, the judges' command line, the
disk's manifest entry and the reading of its volumes, the boot of the
walk (run while the judge prepares), the volumes' mount and end lines and
the bounded run of a volume checker."""
import argparse
import hashlib
import json
import os
import re
import shlex
import struct
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "kernel"))
from make_ext2_images import SCRATCH  # noqa: E402


START = 63  # the extended partition's first sector
_ZEROS = bytes(65536)


def _data_runs(vol):
    """(first, end) of each run of the 4 KB pieces of vol that are not all
    zeros (the zeros passed over 64 KB at a time where they can be)."""
    runs, n, k = [], len(vol), 0
    while k < n:
        end = min(k + len(_ZEROS), n)
        if vol[k:end] != _ZEROS[:end - k]:
            for p in range(k, end, 4096):
                stop = min(p + 4096, n)
                if vol[p:stop] != _ZEROS[:stop - p]:
                    if runs and runs[-1][1] == p:
                        runs[-1][1] = stop
                    else:
                        runs.append([p, stop])
        k = end
    return runs


def write_disk(path, vols, kind):
    """A DOS table: one extended partition whose logical partitions (of
    type kind) hold vols, in whole cylinders (the drive's size is counted
    in them); written sparse, as the volumes are mostly zeros. Gives the
    first sector of each volume."""
    sizes = [len(x) // 512 for x in vols]
    total = START + sum(s + 1 for s in sizes) + 1
    total = -(-total // (16 * 63)) * 16 * 63

    def entry_bytes(part_type, first, count):
        return bytes([0, 0xFE, 0xFF, 0xFF, part_type, 0xFE, 0xFF, 0xFF]) + struct.pack("<II", first, count)

    starts = []
    with open(path, "wb") as f:
        f.truncate(total * 512)
        mbr = bytearray(512)
        mbr[446:462] = entry_bytes(0x05, START, total - START)
        mbr[510:512] = b"\x55\xaa"
        f.write(mbr)
        at = START
        for i, (vol, s) in enumerate(zip(vols, sizes)):
            ebr = bytearray(512)
            ebr[446:462] = entry_bytes(kind, 1, s)
            if i + 1 < len(vols):
                ebr[462:478] = entry_bytes(0x05, at + 1 + s - START, sizes[i + 1] + 1)
            ebr[510:512] = b"\x55\xaa"
            f.seek(at * 512)
            f.write(ebr)
            starts.append(at + 1)
            for first, end in _data_runs(vol):
                f.seek((at + 1) * 512 + first)
                f.write(memoryview(vol)[first:end])
            at += 1 + s
    return starts


_SUMS = {}  # the walk's checksum of some bytes by their SHA-1: the maker's, then the judge's own


def fnv(data):
    """The walk's checksum (32-bit FNV-1a). The same files recur in every
    volume of every disk: each is summed once, by the maker, whose sums go
    in the manifest (a loop over the bytes in Python, 60 ms a disk)."""
    key = hashlib.sha1(data).hexdigest()
    if key not in _SUMS:
        h = 2166136261
        for b in data:
            h = ((h ^ b) * 16777619) & 0xFFFFFFFF
        _SUMS[key] = h
    return _SUMS[key]


def write_mutant_disks(out, bases, groups, kind):
    """The base volumes as base_TAG.img, and each group (disk name, its
    mutants as (name, base tag, bytes, ...), the manifest's extra fields)
    as a disk holding every mutant twice, on hda5 and hda6, hda7 and hda8,
    ...; then manifest.json, which the judges read (with the sums fnv made)."""
    for tag, data in bases.items():
        with open(os.path.join(out, "base_%s.img" % tag), "wb") as f:
            f.write(data)
    manifest = {"disks": [], "sums": _SUMS}
    # the hashes in threads of their own (hashlib lets go of the
    # interpreter) while the disks are written
    import concurrent.futures  # the makers' alone: the judges start without it
    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        sums = [[pool.submit(lambda d: hashlib.sha256(d).hexdigest(), m[2]) for m in group] for _, group, _ in groups]
        for (name, group, extra), group_sums in zip(groups, sums):
            vols = []
            for m in group:
                vols += [m[2], m[2]]
            starts = write_disk(os.path.join(out, name + ".img"), vols, kind)
            manifest["disks"].append(dict(extra, image=name + ".img", mutants=[
                {"name": m[0], "base": m[1], "ro": 5 + 2 * i, "rw": 6 + 2 * i,
                 "ro_start": starts[2 * i], "rw_start": starts[2 * i + 1], "sectors": len(m[2]) // 512,
                 "sha256": h.result()} for i, (m, h) in enumerate(zip(group, group_sums))]))
    with open(os.path.join(out, "manifest.json"), "w") as f:
        json.dump(manifest, f, indent=1)


def read_volumes(path, mutants, start):
    """Each mutant's copy (start "ro_start" or "rw_start") from the disk at
    path, as a bytearray; only the pieces the sparse file holds are read
    (the rest is zeros, which reading made the kernel copy)."""
    out = []
    fd = os.open(path, os.O_RDONLY)
    try:
        for m in mutants:
            first, end = m[start] * 512, (m[start] + m["sectors"]) * 512
            vol, at = bytearray(end - first), first
            while at < end:
                try:
                    at = os.lseek(fd, at, os.SEEK_DATA)
                except OSError:  # no data past at
                    break
                if at >= end:
                    break
                stop = min(os.lseek(fd, at, os.SEEK_HOLE), end)
                view = memoryview(vol)[at - first:stop - first]
                while view:
                    n = os.preadv(fd, [view], at)
                    if n <= 0:
                        break
                    view, at = view[n:], at + n
                at = stop
            out.append(vol)
    finally:
        os.close(fd)
    return out


def as_made(a, mutants, made, clean_files, before, failures):
    """What the judge works out while the walk runs: each base as
    clean_files(its bytes), warmed, and before(that, the copy) for each
    mutant whose read-only copy made holds it as made (by its SHA-256; a
    failure otherwise). Gives them by base tag and by mutant name."""
    cleans, befores = {}, {}
    for m, copy in zip(mutants, made):
        if hashlib.sha256(copy).hexdigest() != m["sha256"]:
            failures.append("%s: the disk does not hold the volume as made" % m["name"])
            continue
        if m["base"] not in cleans:
            with open(os.path.join(a.dir, "base_%s.img" % m["base"]), "rb") as f:
                cleans[m["base"]] = clean_files(f.read())
            cleans[m["base"]].warm()
        befores[m["name"]] = before(cleans[m["base"]], copy)
    return cleans, befores


# Boot words of a run that needs only the disk: the empty unit and the
# second interface are not probed (nor waited for: 100 M instructions).
NO_PROBE = ["hdb=noprobe", "ide1=noprobe"]


def disk_from_args():
    """The parsed arguments, the disk's manifest entry and its image path."""
    ap = argparse.ArgumentParser()
    ap.add_argument("--emu", required=True)
    ap.add_argument("--kernel", required=True)
    ap.add_argument("--dir", required=True)
    ap.add_argument("--disk", required=True)
    ap.add_argument("--max-insns", type=int, default=2_000_000_000)
    a = ap.parse_args()
    with open(os.path.join(a.dir, "manifest.json")) as f:
        manifest = json.load(f)
    _SUMS.update(manifest.get("sums", {}))
    disk = [d for d in manifest["disks"] if d["image"] == a.disk + ".img"]
    if not disk:
        sys.exit("no disk %s in the manifest" % a.disk)
    return a, disk[0], os.path.join(a.dir, disk[0]["image"])


class Walk:
    """The test image booted with a copy of the disk and the walk as its one
    program, run while the judge prepares what depends only on the volumes
    as made (the disk itself stays as made); the run's output goes to
    log_path. As a context manager it stops the emulator and removes the
    copy when the judge fails before finish()."""

    def __init__(self, a, image, program, maker, log_path):
        # the copy in memory: the emulator syncs its disk at the end, which
        # on the build's disk waits for the writes to reach it
        fd, self.disk = tempfile.mkstemp(suffix=".img", dir=SCRATCH)
        os.close(fd)
        subprocess.run(["cp", "--sparse=always", image, self.disk], check=True)
        self.cmd = [a.emu, "--stats", "--max-insns", str(a.max_insns), "--exit-on-panic", "--disk", self.disk,
                    a.kernel, "ktest=user_programs", "uprog=" + program] + NO_PROBE
        self.reproduce = "reproduce with: cp --sparse=always %s %s && %s (after %s %s)" % (
            image, self.disk, shlex.join(self.cmd), maker, a.dir)
        self.log_path = log_path
        self.out, self.err = tempfile.TemporaryFile(), tempfile.TemporaryFile()
        # files, not pipes: nothing has to read them while the judge works
        self.p = subprocess.Popen(self.cmd, stdin=subprocess.DEVNULL, stdout=self.out, stderr=self.err)
        self.deadline = time.monotonic() + 240

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.p.returncode is None:
            self.p.kill()
            self.p.wait()
        self.out.close()
        self.err.close()
        if os.path.exists(self.disk):
            os.unlink(self.disk)

    def finish(self, mutants):
        """Waits for the run's end; gives the result, stdout, stderr, the
        line that reproduces the run and the mutants' read-only and
        read-write copies as the run left them."""
        # a wait with a timeout polls (up to 50 ms late): a timer stops a run
        # that hangs the host instead
        timer = threading.Timer(max(0, self.deadline - time.monotonic()), self.p.kill)
        timer.daemon = True
        timer.start()
        self.p.wait()
        timer.cancel()
        if time.monotonic() >= self.deadline:
            raise subprocess.TimeoutExpired(self.cmd, 240)
        texts = []
        for f in (self.out, self.err):
            f.seek(0)
            texts.append(f.read().decode("latin-1"))
        out, err = texts
        with open(self.log_path, "w") as f:
            f.write(out + err)
        after = [read_volumes(self.disk, mutants, s) for s in ("ro_start", "rw_start")]
        os.unlink(self.disk)
        return self.p, out, err, self.reproduce, after


def mounts_and_ends(said):
    """Each volume's mount result and end text by (partition, "ro"|"rw")."""
    mounts, ends = {}, {}
    for s in said:
        v = re.match(r"vol hda(\d+) (ro|rw) (mount (-?\d+)|end (.*))$", s)
        if v and v.group(4) is not None:
            mounts.setdefault((int(v.group(1)), v.group(2)), int(v.group(4)))
        elif v:
            ends.setdefault((int(v.group(1)), v.group(2)), v.group(5))
    return mounts, ends


def bounded_run(argv, cpu_seconds=3, output_limit=1 << 20, env=None, pass_fds=()):
    """Runs a host tool on damaged data: cpu_seconds of processor time,
    however loaded the machine, and output_limit bytes of output (a tool
    may loop, or print, for ever). Gives (status, what it printed), the
    status negative when a limit or another signal ended it."""
    return bounded_runs([(argv, env)], cpu_seconds, output_limit, pass_fds)[0]


def checker_clean(argv, data, cpu_seconds=3):
    """Runs a volume checker (argv, the volume's file last) on a copy of
    data, bounded as bounded_run; gives (clean, what it printed). A checker
    stopped by a limit counts as not clean."""
    # the copy in memory: a file on disk cost more to write and unlink
    # than the checker's run
    fd = os.memfd_create("volume")
    try:
        with open(fd, "wb", closefd=False) as f:
            f.write(data)
        status, text = bounded_run(argv + ["/proc/self/fd/%d" % fd], cpu_seconds, pass_fds=(fd,))
    finally:
        os.close(fd)
    return status == 0, text


def bounded_runs(runs, cpu_seconds=3, output_limit=1 << 20, pass_fds=()):
    """bounded_run of several tools side by side: runs holds (argv, env)
    pairs, all started before any is waited for. Gives each one's (status,
    what it printed) in their order. The shell sets the limits and becomes
    the tool: a preexec_fn forks the judge, about 2.5 ms of processor time
    more a run."""
    limits = ["/bin/sh", "-c", 'ulimit -t %d && ulimit -f %d && ulimit -c 0 && exec "$@"'
              % (cpu_seconds, output_limit // 512), "sh"]
    started, done = [], []
    try:
        for argv, env in runs:
            out = tempfile.TemporaryFile()
            started.append((argv, out, None))
            started[-1] = (argv, out, subprocess.Popen(limits + argv, stdin=subprocess.DEVNULL, stdout=out,
                                                       stderr=subprocess.STDOUT, env=env, pass_fds=pass_fds))
        for argv, out, p in started:
            status = p.wait()
            out.seek(0)
            text = out.read(64 << 10).decode("latin-1")
            if status < 0:
                text += "\n%s ended by signal %d" % (argv[0], -status)
            done.append((status, text))
        return done
    finally:
        for argv, out, p in started:
            if p is not None and p.poll() is None:
                p.kill()
                p.wait()
            out.close()
