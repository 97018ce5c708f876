#!/usr/bin/env python3
"""Makes the root image again, a second later and elsewhere, and compares
it with the build's byte for byte; the first difference is shown.

  check_reproducible.py IMAGE MAKE_ROOTFS ARGS...
"""
import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from make_rootfs import SCRATCH  # noqa: E402


def main():
    image, script, args = sys.argv[1], sys.argv[2], sys.argv[3:]
    # another second for every clock the tools might read (the build's
    # image is nearly always older than that already)
    time.sleep(max(0.0, os.path.getmtime(image) + 1.1 - time.time()))
    with tempfile.TemporaryDirectory(dir=SCRATCH) as tmp:
        again = os.path.join(tmp, "again.img")
        env = {k: v for k, v in os.environ.items() if k != "E2FSPROGS_FAKE_TIME"}
        subprocess.run([sys.executable, script, again] + args, check=True, env=env)
        a, b = open(image, "rb").read(), open(again, "rb").read()
    if a == b:
        print(f"ok: the root image made again is the same ({len(a)} bytes)")
        return 0
    at = next((i for i in range(min(len(a), len(b))) if a[i] != b[i]), min(len(a), len(b)))
    print(f"FAIL: the root image made again differs first at byte {at} (sector {at // 512})")
    return 1


if __name__ == "__main__":
    sys.exit(main())
