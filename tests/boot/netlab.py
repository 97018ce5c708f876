#!/usr/bin/env python3
"""The network lab of the boot tests: a network namespace of the test's own
with taps in it, the emulator booted inside it with its card on a tap, the
serial console driven through pexpect, host commands run in the namespace,
and everything removed afterwards, whatever happened.

    import netlab
    def body(lab):
        lab.host("ip", "addr", "add", "10.99.0.1/24", "dev", "tap0")
        con = lab.boot(emu, [image, "ktest=..."], dump=pcap)
        con.wait(r"listening", 30)                 # a console line, bounded
        lab.host("arping", "-c", "3", "-I", "tap0", "10.99.0.2")
        ...
        return 0                                   # or 1
    sys.exit(netlab.main(body, taps=["tap0"]))     # 77 when no lab can be made

Scapy programs run in the namespace with `lab.python(script)`. Debian's
python3-scapy and python3-pexpect live with /usr/bin/python3: `netlab.main`
re-runs the test under it when they are missing from the running one.
"""
import argparse
import os
import re
import subprocess
import sys
import time

SKIP = 77


class Skip(Exception):
    """The lab cannot be made here (not root, no namespaces, no taps)."""


def _modules_or_reexec(names):
    missing = []
    for n in names:
        try:
            __import__(n)
        except ImportError:
            missing.append(n)
    if missing and sys.executable != "/usr/bin/python3" and os.path.exists("/usr/bin/python3"):
        os.execv("/usr/bin/python3", ["/usr/bin/python3"] + sys.argv)
    if missing:
        raise Skip("python modules missing: " + " ".join(missing))


class Console:
    """The emulator's serial line: a pexpect child with a full log."""

    def __init__(self, child):
        self.p = child
        self.log = []
        child.logfile_read = self

    def write(self, s):  # pexpect's log
        self.log.append(s)

    def flush(self):
        pass

    def text(self):
        return "".join(self.log).replace("\r\n", "\n")

    def wait(self, pattern, timeout):
        """The match of a regular expression on the line, or None after
        `timeout` seconds (or at the emulator's end)."""
        import pexpect
        i = self.p.expect([re.compile(pattern), pexpect.TIMEOUT, pexpect.EOF], timeout=timeout)
        return self.p.match if i == 0 else None

    def send(self, line):
        self.p.send(line + "\r")

    def command(self, line, prompt=r"\$ $", timeout=20):
        """Types a shell command; what it printed up to the next prompt, or
        None when no prompt came."""
        self.send(line)
        if not self.wait(prompt, timeout):
            return None
        out = self.p.before.replace("\r\n", "\n")
        return out.split("\n", 1)[1] if "\n" in out else ""

    def end(self, timeout=30):
        """Waits for the emulator to stop by itself; its exit status (the
        line closed as shell_session.close does, without pexpect's pause)."""
        import pexpect
        from shell_session import close
        self.p.expect([pexpect.EOF, pexpect.TIMEOUT], timeout=timeout)
        close(self.p)
        return self.p.exitstatus


class NetLab:
    def __init__(self, taps=("tap0",), name="tamro-lab"):
        self.ns = f"{name}-{os.getpid()}"
        self.taps = list(taps)
        self.consoles = []
        self.made = False

    def __enter__(self):
        if os.geteuid() != 0:
            raise Skip("network namespaces need root")
        if self.run("ip", "netns", "add", self.ns, netns=False).returncode != 0:
            raise Skip("cannot make a network namespace here")
        self.made = True
        try:
            self.host("ip", "link", "set", "lo", "up")
            for t in self.taps:
                self.host("ip", "tuntap", "add", "dev", t, "mode", "tap")
                self.host("ip", "link", "set", t, "up")
        except subprocess.CalledProcessError as e:
            self.__exit__(None, None, None)
            raise Skip(f"cannot set up the taps: {' '.join(e.cmd)}")
        return self

    def __exit__(self, *exc):
        for c in self.consoles:
            if c.p.isalive():
                c.p.terminate(force=True)
        if self.made:
            self.run("ip", "netns", "del", self.ns, netns=False)
            self.made = False
        return False

    def run(self, *cmd, netns=True, timeout=60, **kw):
        pre = ["ip", "netns", "exec", self.ns] if netns else []
        return subprocess.run(pre + list(cmd), stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                              timeout=timeout, **kw)

    def host(self, *cmd, timeout=60):
        """Runs a command in the namespace; its output. Fails on a non-zero
        status."""
        r = self.run(*cmd, timeout=timeout)
        if r.returncode != 0:
            raise subprocess.CalledProcessError(r.returncode, cmd, r.stdout)
        return r.stdout

    def background(self, *cmd):
        """Starts a command in the namespace; the Popen (the lab kills it at
        the end if still running)."""
        p = subprocess.Popen(["ip", "netns", "exec", self.ns] + list(cmd), stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, text=True)
        self._bg = getattr(self, "_bg", []) + [p]
        return p

    def python(self, script, timeout=120):
        """Runs a Python program (scapy's) in the namespace; its output."""
        r = self.run(sys.executable, "-c", script, timeout=timeout)
        if r.returncode != 0:
            raise RuntimeError(f"host program failed:\n{r.stdout}")
        return r.stdout

    def boot(self, emu, args, tap="tap0", dump=None, card=0, seconds=120, mac=None, multiple=1, free_until=0):
        """Boots the emulator in the namespace with an NE2000 card on `tap`,
        in real time (a live backend), at most `seconds` of emulated time;
        its console. With `multiple` above 1 emulated time runs that many
        times as fast as the host's, so the kernel's protocol timers come
        sooner while host peers still answer in time (judge intervals by
        the dump's stamps, which are emulated time). With 0 the clock is
        emulated only (no --realtime), for a case where nothing the host
        sends matters: an idle machine's clock races. With free_until the
        clock runs free up to that emulated second (a boot that waits on no
        peer costs no host time) and then follows the host's."""
        card_desc = f"{card}:ne2000" + (f",mac={mac}" if mac else "") + f",net=tap:{tap}"
        pace = [] if multiple == 0 else ["--realtime" if multiple == 1 else f"--realtime={multiple}"]
        if pace and free_until:
            pace += ["--realtime-from", str(free_until)]
        cmd = ["ip", "netns", "exec", self.ns, emu] + pace + ["--max-seconds", str(seconds), "--card", card_desc]
        if dump:
            if os.path.exists(dump):
                os.remove(dump)
            cmd += ["--net-dump", dump]
        c = spawn_console(cmd + list(args))
        self.consoles.append(c)
        return c

    def boot_to_shell(self, a, klog, dump=None, seconds=120, multiple=1, probe_ide=False):
        """The host at 10.99.0.1 on tap0 and the product image booted on it
        (a.kernel, root on a snapshot of a.disk, the kernel log into klog,
        the absent IDE drives not probed unless asked) up to its shell
        prompt; the console, or None (with its tail printed) when no prompt
        came."""
        self.host("ip", "addr", "add", "10.99.0.1/24", "dev", "tap0")
        args = ["--klog", f"file:{klog}", "--snapshot", "--disk", a.disk, a.kernel, "root=/dev/hda1"]
        if not probe_ide:
            args += ["hdb=noprobe", "ide1=noprobe"]
        # nothing is sent before the prompt: the clock runs free past it
        con = self.boot(a.emu, args, dump=dump, seconds=seconds, multiple=multiple, free_until=PROMPT_SECONDS)
        if not con.wait(r"\$ $", 90):
            print(con.text()[-2000:])
            print("FAIL: no shell prompt")
            return None
        return con

    def python_runner(self, shared=False):
        """One Python started now in the namespace for many short programs:
        the function returned runs one there and gives its output as
        python() does (an interpreter's start, 40 ms and more, saved each
        time). Each program has globals of its own (with shared, one set
        for all); what its child processes print is not kept."""
        p = subprocess.Popen(["ip", "netns", "exec", self.ns, sys.executable, "-c", _RUNNER, str(int(shared))],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, bufsize=0)
        self._bg = getattr(self, "_bg", []) + [p]

        def send(script):
            code = script.encode()
            p.stdin.write(b"%d\n" % len(code) + code)
            p.stdin.flush()

        def answer(timeout):
            import select
            end, got = time.time() + timeout, b""

            def more():
                if not select.select([p.stdout], [], [], max(0, end - time.time()))[0]:
                    p.kill()
                    raise RuntimeError(f"host program timed out after {timeout} s")
                c = p.stdout.read(65536)
                if not c:
                    raise RuntimeError("the host's Python runner ended")
                return c
            while b"\n" not in got:
                got += more()
            head, got = got.split(b"\n", 1)
            ok, n = map(int, head.split())
            while len(got) < n:
                got += more()
            out = got.decode(errors="replace")
            if not ok:
                raise RuntimeError(f"host program failed:\n{out}")
            return out

        def run(script, timeout=120):
            send(script)
            return answer(timeout)
        run.send, run.answer = send, answer
        return run

    def prepare_steps(self, setup, scripts, timeout=120):
        """prepare() for a program of several steps in one interpreter (one
        scapy start, not one a step): `setup` runs at once, and each
        function returned runs its script, the steps in their order, with
        the setup's names; each gives what its step printed."""
        run = self.python_runner(shared=True)
        run.send(setup)
        state = {"setup": None}

        def step(script):
            def go():
                if state["setup"] is None:
                    state["setup"] = run.answer(timeout)
                return run(script, timeout)
            return go
        return [step(s) for s in scripts]

    def prepare(self, setup, script, timeout=120):
        """A Python program (scapy's) started now in the namespace: it runs
        `setup` (imports, packets built, about a second with scapy) at once
        and `script` when the function returned is called, which gives its
        output as python() does. The setup overlaps a boot or a wait."""
        code = setup + "\nimport sys as _sys\n_sys.stdin.readline()\n" + script
        p = subprocess.Popen(["ip", "netns", "exec", self.ns, sys.executable, "-c", code], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self._bg = getattr(self, "_bg", []) + [p]

        def go():
            out = p.communicate("\n", timeout=timeout)[0]
            if p.returncode != 0:
                raise RuntimeError(f"host program failed:\n{out}")
            return out
        return go

    def close_background(self):
        for p in getattr(self, "_bg", []):
            if p.poll() is None:
                p.kill()
            p.wait()


# For the host programs the labs run in the namespace (their source
# takes it in): paced(frames, gap, send) sends each frame with send on its
# own deadline, gap seconds after the one before it (a sleep a frame
# would overshoot and spread a flood); gives the seconds it took.
PACED = """
import time as _time
def paced(frames, gap, send):
    t0 = _time.monotonic()
    for i, f in enumerate(frames):
        wait = t0 + i * gap - _time.monotonic()
        if wait > 0:
            _time.sleep(wait)
        send(f)
    return _time.monotonic() - t0
"""


# python_runner's program: each program's length, then the program; back
# its status and output the same way. Its children's output goes nowhere
# (the answer's channel is a descriptor of its own).
_RUNNER = r"""
import contextlib, io, os, sys, traceback
shared = {"__name__": "__main__"} if sys.argv[1:] == ["1"] else None
answer = os.fdopen(os.dup(1), "wb")
os.dup2(os.open(os.devnull, os.O_WRONLY), 1)
sys.stdout = io.TextIOWrapper(os.fdopen(1, "wb"))
while True:
    head = sys.stdin.buffer.readline()
    if not head:
        break
    code = sys.stdin.buffer.read(int(head)).decode()
    buf, ok = io.StringIO(), 1
    try:
        with contextlib.redirect_stdout(buf):
            exec(compile(code, "<lab program>", "exec"), shared if shared is not None else {"__name__": "__main__"})
    except SystemExit as e:
        ok = int(e.code in (None, 0))
    except BaseException:
        ok = 0
        buf.write(traceback.format_exc())
    out = buf.getvalue().encode()
    answer.write(b"%d %d\n" % (ok, len(out)) + out)
    answer.flush()
"""


class Verdicts:
    """A test's checks, each printed as "ok: WHAT" or "FAIL: WHAT" (with
    the detail); status() is the exit status."""

    def __init__(self):
        self.fails = []

    def __call__(self, ok, what, detail=""):
        print(("ok: " if ok else "FAIL: ") + what + ("" if ok or not detail else "\n" + str(detail)))
        if not ok:
            self.fails.append(what)
        return ok

    def status(self):
        return 1 if self.fails else 0


# A lab's clock may run free this long whatever it boots: the test image's
# labs start their peers after it.
BOOT_SECONDS = 5

# The product image's shell prompt comes at about 6.5 emulated seconds with
# the absent IDE drives unprobed and at 6.9 with a second disk probed; a lab
# that sends nothing before the prompt runs its clock free to here (after
# the prompt the machine idles, and the rest goes by at once).
PROMPT_SECONDS = 7.5


def spawn_console(cmd):
    """The emulator run by cmd on a pseudo-terminal, as a Console."""
    import pexpect
    # the host terminal passes the line's bytes unchanged
    child = pexpect.spawn("sh", ["-c", 'stty -opost && exec "$0" "$@"'] + cmd, encoding="utf-8",
                          codec_errors="replace", timeout=30, dimensions=(50, 200))
    child.delaybeforesend = None
    # pexpect sleeps after each read (0.1 ms asked, about 0.6 ms slept)
    child.delayafterread = None
    return Console(child)


def product_options(*more):
    """The command line of a test of the product image: --emu, --kernel,
    --disk, --dir (made when missing) and the options named in more, all
    required."""
    ap = argparse.ArgumentParser()
    for option in ("--emu", "--kernel", "--disk", "--dir") + more:
        ap.add_argument(option, required=True)
    a = ap.parse_args()
    os.makedirs(a.dir, exist_ok=True)
    return a


def main(body, taps=("tap0",), modules=("pexpect",)):
    """Runs body(lab) in a fresh lab; its result as the exit status, 77 when
    no lab can be made."""
    try:
        _modules_or_reexec(modules)
        with NetLab(taps) as lab:
            try:
                return body(lab)
            finally:
                lab.close_background()
    except Skip as e:
        print(f"skipped: {e}")
        return SKIP


def pcap_records(path):
    """The frames of a pcap file (the emulator's --net-dump) with their
    stamps: (seconds, bytes) each."""
    import struct
    data = open(path, "rb").read() if os.path.exists(path) else b""
    order = "<" if data[:4] == b"\xd4\xc3\xb2\xa1" else ">"
    records, at = [], 24
    while at + 16 <= len(data):
        sec, usec, n = struct.unpack(order + "3I", data[at:at + 12])
        records.append((sec + usec / 1e6, data[at + 16:at + 16 + n]))
        at += 16 + n
    return records


def tshark_fields(pcap, queries):
    """tshark's fields of a dump for each (filter, fields) in queries, the
    runs side by side: for each, its rows of tab-split fields (blank lines
    left out)."""
    import concurrent.futures

    def one(q):
        flt, fields = q
        out = subprocess.run(["tshark", "-r", pcap, "-Y", flt, "-T", "fields"] + sum((["-e", f] for f in fields), []),
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True).stdout
        return [l.split("\t") for l in out.splitlines() if l.strip()]
    with concurrent.futures.ThreadPoolExecutor(len(queries)) as ex:
        return list(ex.map(one, queries))


def wait_for(cond, timeout, step=0.05):
    """Polls cond() until true or `timeout` seconds pass; its last value."""
    end = time.time() + timeout
    while True:
        v = cond()
        if v or time.time() >= end:
            return v
        time.sleep(step)
