"""What the emulator's session tests share: the ok/FAIL lines and their
count, parts of a session run beside it, a free loopback port, a private
copy of a disk image."""
import argparse
import os
import shutil
import socket
import threading


class Checks:
    """expect(ok, what, detail) prints one line per check and counts the
    failures; status() is the script's exit status."""

    def __init__(self):
        self.failed = 0

    def __call__(self, ok, what, detail=""):
        if ok:
            print(f"ok: {what}")
        else:
            self.failed += 1
            print(f"FAIL: {what}" + (f"\n{detail}" if detail else ""))

    def status(self):
        return 1 if self.failed else 0


class Later(Checks):
    """Checks kept for later: a thread's, told in its order after it ends."""

    def __init__(self):
        super().__init__()
        self.said = []

    def __call__(self, ok, what, detail=""):
        self.said.append((ok, what, detail))

    def tell(self, expect):
        for ok, what, detail in self.said:
            expect(ok, what, detail)


def beside(part, args, tmp):
    """part(args, tmp, expect) in a thread of its own, each of its machines
    apart from the others: the thread and its Later checks."""
    later = Later()

    def run():
        try:
            part(args, tmp, later)
        except Exception as e:  # the thread's end, whatever it was, is a failure told
            later(False, f"the {part.__name__} session broke off: {type(e).__name__}: {e}")

    t = threading.Thread(target=run)
    t.start()
    return t, later


def session_args(doc):
    """The command line every session script takes: the emulator, the
    kernel and the root disk image (each run copies it)."""
    ap = argparse.ArgumentParser(description=doc.splitlines()[0])
    ap.add_argument("--emu", required=True)
    ap.add_argument("--kernel", required=True)
    ap.add_argument("--root", required=True, help="the root disk image (copied)")
    return ap.parse_args()


def free_port():
    """A TCP port nothing listens on just now."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def copy_image(src, tmp, name):
    """A copy of disk image src in directory tmp, for one run to write."""
    path = os.path.join(tmp, name)
    shutil.copyfile(src, path)
    return path
