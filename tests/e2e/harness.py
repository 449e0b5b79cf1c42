"""Runs the real velna_app on emulated transceivers and talks to its doors.

A Gateway owns one scratch runtime tree:

  <tmp>/run/a/b       the daemon's working directory (./lanpoke, ./fw_update,
                      ./send_email.py live here)
  <tmp>/run/data      databases, credential file, the web socket
  <tmp>/run/python    cloud agent and account scripts
  <tmp>/run/bin       firmware image
  <tmp>/tty/ACM<n>    links to the emulated transceivers
  <tmp>/velna.log     every log line of the daemon ("info: ..." / "error: ...")

The emulator runs in-process (tools/velna_emu.py). Every wait has a timeout
and raises on expiry, so a test never hangs.

Environment: VELNA_APP and VELNA_LANPOKE name the programs under test (default
<source>/build/...), VELNA_SOURCE_DIR the source tree, VELNA_E2E_KEEP=1 keeps
the scratch tree of each gateway for a look afterwards.
"""

import atexit
import ctypes
import glob
import json
import os
import re
import select
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.environ.get("VELNA_SOURCE_DIR") or os.path.normpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(SOURCE_DIR, "tools"))

import velna_emu  # noqa: E402  (found through the path set just above)

APP = os.environ.get("VELNA_APP") or os.path.join(SOURCE_DIR, "build", "velna_app")
LANPOKE = os.environ.get("VELNA_LANPOKE") or os.path.join(SOURCE_DIR, "build", "lanpoke")

# Generous, because the daemon may run under AddressSanitizer on a busy
# two-core machine; a passing test never waits this long.
TIMEOUT = float(os.environ.get("VELNA_E2E_TIMEOUT", "15"))

CMDLINE = "console=ttyAMA0 macaddr=00:1A:2B:3C:4D:5E rootwait\n"
MAC_TEXT = "001a2b3c4d5e"
MUUID = "Quillmarsh-Velna-" + MAC_TEXT
GCUUID = "GlobalCache_" + MAC_TEXT

SAMPLE_FRAME = bytes.fromhex("ffff00000000 0053")
DEFAULT_FRAME = bytes.fromhex("ffff00000000 0000")


def free_port():
    """A port that was free a moment ago. Another program may take it before
    the process it is meant for binds it: whoever starts that process must
    notice the failure and try again with another (see Gateway.start)."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# How often a program is started again on fresh ports when one it was given
# was taken in the meantime; more than a few means something holds ports
# on purpose, which a test should see.
PORT_TRIES = 5

# Every process a fixture started and has not ended yet; ended when the test
# program exits, whatever way its fixtures went.
_LIVE = set()


def _end_live():
    for stop in list(_LIVE):
        try:
            stop()
        except Exception as exc:  # the run is ending: report and go on
            sys.stderr.write("ending a leftover process: %s\n" % exc)


atexit.register(_end_live)


def _die_with_parent():
    # Runs in the child between fork and exec: when the test program is
    # killed (a timeout of the test runner), what it started goes with it
    # instead of running on for hours in a session of its own.
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


PR_SET_PDEATHSIG = 1


def spawn(argv, **kwargs):
    """subprocess.Popen for a program a fixture starts: it is killed with the
    test program, and ended at the test program's exit if nobody ended it."""
    proc = subprocess.Popen(argv, preexec_fn=_die_with_parent, **kwargs)

    def stop():
        _LIVE.discard(stop)
        if proc.poll() is None:
            proc.kill()
            proc.wait(5)
    proc.velna_stop = stop
    _LIVE.add(stop)
    return proc


def forget(proc):
    """The fixture has ended proc itself."""
    stop = getattr(proc, "velna_stop", None)
    if stop is not None:
        _LIVE.discard(stop)


def write_file(path, text, executable=False):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    mode = "wb" if isinstance(text, bytes) else "w"
    with open(path, mode) as f:
        f.write(text)
    if executable:
        os.chmod(path, 0o755)


# ---- reference arithmetic for expected tick data ---------------------------------

def f32(x):
    return struct.unpack("f", struct.pack("f", x))[0]


def pronto_tx_ticks(text):
    """Tick counts the transmit engine sends for a Pronto text: the once
    sequence, then the repeat sequence twice (or the once sequence alone when
    the repeat count is 4 or less), each duration doubled, at 1/46875 s."""
    words = [min(2048, max(0, int(w, 16))) for w in text.split()]
    once, rep = words[2], words[3]
    if rep > 4:
        seq = words[4:4 + 2 * once] + 2 * words[4 + 2 * once:4 + 2 * once + 2 * rep]
    else:
        seq = words[4:4 + 2 * once]
    per = f32(f32(f32(words[1]) * 0.241) / f32(2000000.0))
    return [int(f32(f32(2 * d * per) / 0.0000213333)) for d in seq]


def gc_ticks(values, freq):
    return [int(f32(f32(v) * 46875 / f32(freq))) for v in values]


def tick_bytes(ticks):
    return b"".join(t.to_bytes(2, "big") for t in ticks) + b"\xff\xff"


def rx_line(ticks, repeat_form=False):
    """The native line a received frame of tick durations becomes."""
    pairs = len(ticks) // 2
    conv = [min(32768, max(4, t * 21333 // 26315)) for t in ticks[:2 * pairs]]
    head = ("QSIRPULSE000 0000 006d 0000 %04x " if repeat_form
            else "QSIRPULSE000 0000 006d %04x 0000 ") % pairs
    return (head + "".join("%04x " % v for v in conv) + "\r").encode()


# ---- clients -------------------------------------------------------------------------

class Client:
    """A raw byte client of one of the daemon's doors."""

    def __init__(self, sock, name, door="native"):
        self.sock = sock
        self.name = name
        self.door = door
        self.buf = b""
        self.eof = False

    @classmethod
    def tcp(cls, port, host="127.0.0.1", door="native"):
        s = socket.create_connection((host, port), timeout=TIMEOUT)
        return cls(s, "%s:%d" % (door, port), door)

    @classmethod
    def unix(cls, path):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.settimeout(TIMEOUT)
        s.connect(path)
        return cls(s, "web", "web")

    def send(self, data):
        if isinstance(data, str):
            data = data.encode()
        self.sock.sendall(data)

    def _fill(self, deadline):
        left = deadline - time.monotonic()
        if left <= 0 or self.eof:
            return False
        self.sock.settimeout(left)
        try:
            part = self.sock.recv(65536)
        except socket.timeout:
            return False
        except (ConnectionResetError, BrokenPipeError):
            part = b""
        if not part:
            self.eof = True
            return False
        self.buf += part
        return True

    def recv_until(self, end, timeout=TIMEOUT):
        """Everything up to and including the first occurrence of end."""
        if isinstance(end, str):
            end = end.encode()
        deadline = time.monotonic() + timeout
        while end not in self.buf:
            if not self._fill(deadline):
                raise AssertionError("%s: no %r within %.1fs (eof=%s); got %r"
                                     % (self.name, end, timeout, self.eof, self.buf))
        k = self.buf.index(end) + len(end)
        out, self.buf = self.buf[:k], self.buf[k:]
        return out

    def recv_exact(self, n, timeout=TIMEOUT):
        deadline = time.monotonic() + timeout
        while len(self.buf) < n:
            if not self._fill(deadline):
                raise AssertionError("%s: wanted %d bytes within %.1fs; got %r"
                                     % (self.name, n, timeout, self.buf))
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def recv_for(self, seconds):
        """Everything that arrives within the given time."""
        deadline = time.monotonic() + seconds
        while self._fill(deadline):
            pass
        out, self.buf = self.buf, b""
        return out

    def wait_closed(self, timeout=TIMEOUT):
        """True when the peer closed the connection within the time."""
        deadline = time.monotonic() + timeout
        while not self.eof and time.monotonic() < deadline:
            self._fill(deadline)
        return self.eof

    def peer_closed(self):
        """True when the peer has already closed (looks without waiting)."""
        while not self.eof and select.select([self.sock], [], [], 0)[0]:
            self._fill(time.monotonic() + 0.5)
        return self.eof

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass


# Sentinels: a command whose reply is fixed and cheap, sent after a command in
# a segment of its own, so that everything before its reply is exactly what
# the command produced (handlers answer synchronously and in order). The
# second pair stands in when the command under test is the sentinel itself.
NATIVE_SENTINEL = ((b"QSIRSTOP\r", b"QSIRSTOP\rNAK\r"), (b"QSIRSTART\r", b"QSIRSTART\rNAK\r"))
ITACH_SENTINEL = ((b"getversion\r", b"version,0,1.0\r"), (b"get_IR,1:7\r", b"IR,1:7,IR_BLASTER\r"))


def wait_for(cond, timeout=TIMEOUT, what="condition"):
    """Polls cond until it gives a true value, which is returned."""
    deadline = time.monotonic() + timeout
    while True:
        value = cond()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.05)


def exchange(client, line, sentinel=NATIVE_SENTINEL, timeout=TIMEOUT):
    """Sends line, then a sentinel in a separate segment; returns the bytes
    that arrived before the sentinel's reply."""
    ask, answer = sentinel[1] if line.startswith(sentinel[0][0][:-1]) else sentinel[0]
    client.send(line)
    time.sleep(0.05)  # keep the sentinel out of the line's segment
    client.send(ask)
    got = client.recv_until(answer, timeout)
    return got[:-len(answer)]


# ---- network namespaces ----------------------------------------------------------------

CLONE_NEWNET = 0x40000000


def never_reading_client(port, line, stop, reps=2000):
    """A client that sends line after line to port and never reads its
    replies, until stop is set. Returns its socket and its sending thread;
    the caller sets stop, joins the thread and closes the socket."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.connect(("127.0.0.1", port))
    s.setblocking(False)

    def run():
        blob = line * reps
        while not stop.is_set():
            try:
                s.send(blob)
            except BlockingIOError:
                time.sleep(0.01)
            except OSError:
                return

    t = threading.Thread(target=run, daemon=True)
    t.start()
    return s, t


def netns_available():
    """None when namespaces can be made here, else the reason why not."""
    if os.geteuid() != 0:
        return "needs root to make a network namespace"
    if not shutil.which("ip"):
        return "needs iproute2 (ip) to make a network namespace"
    return None


class NetNs:
    """A network namespace with a veth pair whose one end is named eth0 and
    carries addr/24; both ends live inside, so nothing reaches the host's
    networks. Removed on close."""

    def __init__(self, addr="192.0.2.1", peer_addr="192.0.2.2"):
        self.name = "velna-e2e-%d-%d" % (os.getpid(), int(time.monotonic() * 1000) % 100000)
        self.addr = addr
        self.peer_addr = peer_addr
        self._ip("netns", "add", self.name)
        try:
            ex = ["netns", "exec", self.name, "ip"]
            self._ip(*ex, "link", "set", "lo", "up")
            self._ip(*ex, "link", "add", "eth0", "type", "veth", "peer", "name", "vpeer0")
            self._ip(*ex, "addr", "add", addr + "/24", "dev", "eth0")
            self._ip(*ex, "addr", "add", peer_addr + "/24", "dev", "vpeer0")
            self._ip(*ex, "link", "set", "eth0", "up")
            self._ip(*ex, "link", "set", "vpeer0", "up")
            self._ip(*ex, "route", "add", "224.0.0.0/4", "dev", "eth0")
        except Exception:
            self.close()
            raise

    @staticmethod
    def _ip(*args):
        r = subprocess.run(["ip", *args], capture_output=True, text=True, timeout=TIMEOUT)
        if r.returncode != 0:
            raise RuntimeError("ip %s: %s" % (" ".join(args), r.stderr.strip()))

    def wrap(self, argv):
        """A command line that runs argv inside the namespace."""
        return ["ip", "netns", "exec", self.name] + list(argv)

    def socket(self, family, kind):
        """A socket created inside the namespace (usable from any thread)."""
        import threading
        box = {}

        def make():
            libc = ctypes.CDLL(None, use_errno=True)
            fd = os.open("/var/run/netns/" + self.name, os.O_RDONLY)
            try:
                if libc.setns(fd, CLONE_NEWNET) != 0:
                    box["error"] = OSError(ctypes.get_errno(), "setns failed")
                    return
                box["sock"] = socket.socket(family, kind)
            finally:
                os.close(fd)

        t = threading.Thread(target=make)
        t.start()
        t.join(TIMEOUT)
        if "error" in box:
            raise box["error"]
        return box["sock"]

    def close(self):
        subprocess.run(["ip", "netns", "del", self.name], capture_output=True, timeout=TIMEOUT)


# ---- the gateway under test -------------------------------------------------------------

AGENT_SCRIPT = r'''#!/usr/bin/env python3
# Stand-in cloud agent: records its start and everything it reads, sends the
# lines of agent_cmds on its output, holds its reading while agent_hold
# exists (telling so through agent_held) and ends when agent_quit appears.
import json, os, select, sys, time
D = %(dir)r
with open(os.path.join(D, "agent_starts.log"), "a") as f:
    f.write(json.dumps({"pid": os.getpid(), "argv": sys.argv, "t": time.monotonic()}) + "\n")
cmds = os.path.join(D, "agent_cmds")
if os.path.exists(cmds):
    os.write(1, open(cmds, "rb").read())
log = open(os.path.join(D, "agent_stdin.log"), "ab", buffering=0)
while not os.path.exists(os.path.join(D, "agent_quit")):
    if os.path.exists(os.path.join(D, "agent_hold")):
        open(os.path.join(D, "agent_held"), "w").close()
        time.sleep(0.05)
        continue
    r, _, _ = select.select([0], [], [], 0.1)
    if r:
        data = os.read(0, 4096)
        if not data:
            break
        log.write(data)
'''

RECORDER_SCRIPT = r'''#!/usr/bin/env python3
# Records how it was started (argv, time), then optionally prints and sleeps.
import json, os, sys, time
with open(%(log)r, "a") as f:
    f.write(json.dumps({"argv": sys.argv, "pid": os.getpid(), "t": time.monotonic()}) + "\n")
%(body)s
'''


def recorder(log, body=""):
    return RECORDER_SCRIPT % {"log": log, "body": body}


def read_json_lines(path):
    if not os.path.exists(path):
        return []
    with open(path) as f:
        return [json.loads(line) for line in f if line.strip()]


class Gateway:
    """One velna_app on a scratch tree with its emulated transceivers."""

    def __init__(self, devices=2, ids=None, version="1.05", env=None, cmdline=CMDLINE,
                 creds=None, netns=None, restart_pause=0, agent_restart=None, wrap=None,
                 tmp_dir=None, hold_result=False, port_retry=True):
        # wrap: a command line prefix that starts the daemon (e.g. in a mount
        # namespace); tmp_dir: where the scratch tree is made (default /tmp).
        self.tmp = tempfile.mkdtemp(prefix="velna-e2e-", dir=tmp_dir)
        self.wrap = list(wrap or [])
        self.root = os.path.join(self.tmp, "run")
        self.wd = os.path.join(self.root, "a", "b")
        self.data = os.path.join(self.root, "data")
        self.python = os.path.join(self.root, "python")
        self.bin = os.path.join(self.root, "bin")
        for d in (self.wd, self.data, self.python, self.bin):
            os.makedirs(d, exist_ok=True)
        self.log_path = os.path.join(self.tmp, "velna.log")
        self.web_path = os.path.join(self.data, "irweb_socket")
        self.cmdline_path = os.path.join(self.tmp, "cmdline")
        self.fw_log = os.path.join(self.tmp, "fw_update.log")
        self.netns = netns
        write_file(self.cmdline_path, cmdline)
        # The real lanpoke by default; tests may put a recorder in its place.
        shutil.copy(LANPOKE, os.path.join(self.wd, "lanpoke"))
        write_file(os.path.join(self.wd, "fw_update"), recorder(self.fw_log), executable=True)
        write_file(os.path.join(self.bin, "velna.hex"), ":00000001FF\n")
        if creds is not None:
            write_file(os.path.join(self.data, "vm_firebase.txt"), creds)
        write_file(os.path.join(self.python, "runOrvantaVelna.py"),
                   AGENT_SCRIPT % {"dir": self.tmp}, executable=True)
        self.port_retry = port_retry
        self.emu = velna_emu.Emulator(os.path.join(self.tmp, "tty", "ACM"), devices, ids=ids,
                                      version=version,
                                      log_path=os.path.join(self.tmp, "emu.jsonl"),
                                      hold_result=hold_result)
        self.env = dict(os.environ)
        self.env.update({
            "VELNA_TTY_PREFIX": os.path.join(self.tmp, "tty", "ACM"),
            "VELNA_STARTUP_PAUSE": "0",
            "VELNA_RESTART_PAUSE": str(restart_pause),
            "VELNA_CMDLINE": self.cmdline_path,
            "VELNA_LOG_FILE": self.log_path,
            # The log is read from the file; without a syslog daemon the
            # console fallback would put every line on the machine's console.
            "VELNA_LOG_CONSOLE": "0",
        })
        if agent_restart is not None:
            self.env["VELNA_AGENT_RESTART"] = str(agent_restart)
        # Sanitizer reports would vanish with the daemon's standard error;
        # keep them in files that stop() turns into a failure.
        for var in ("ASAN_OPTIONS", "UBSAN_OPTIONS"):
            prev = self.env.get(var, "")
            self.env[var] = (prev + ":" if prev else "") + "log_path=" + \
                os.path.join(self.tmp, var.split("_")[0].lower())
        self.set_ports(free_port(), free_port())
        self.env.update(env or {})
        self.proc = None
        self.clients = []
        _LIVE.add(self._end_at_exit)

    def _end_at_exit(self):
        _LIVE.discard(self._end_at_exit)
        if self.proc is not None:
            if self.proc.poll() is None:
                self.proc.kill()
            self._end_leftovers(self.proc.pid)
        self.emu.close()

    # ---- files ----

    def write_data(self, name, text):
        write_file(os.path.join(self.data, name), text)

    def write_python(self, name, text):
        write_file(os.path.join(self.python, name), text, executable=True)

    def write_wd(self, name, text):
        write_file(os.path.join(self.wd, name), text, executable=True)

    def path(self, name):
        return os.path.join(self.tmp, name)

    # ---- life ----

    # The daemon's line when a command port is in use (EADDRINUSE).
    PORT_TAKEN = "Error naming ethernet channel! Errnum 98"

    def start(self, ready=True):
        """Starts the daemon; with ready, waits until the loop runs and every
        emulated device has been through its first status exchange.

        The command ports were free when they were chosen, not necessarily
        when the daemon binds them: when the daemon says one was taken, it
        is ended and started again on fresh ports (unless port_retry is off,
        for a test that takes a port on purpose)."""
        for attempt in range(PORT_TRIES):
            mark, emark = self.log_mark(), self.emu.mark()
            self._launch()
            if not self.port_retry or not self._port_taken(mark):
                break
            self.terminate()
            self._end_leftovers(self.proc.pid)
            if attempt + 1 == PORT_TRIES:
                raise AssertionError("velna_app found its ports taken %d times" % PORT_TRIES)
            # The failed start's lines are kept beside the log, out of the
            # way of tests that read the log from its beginning.
            if os.path.exists(self.log_path):
                os.replace(self.log_path, "%s.taken%d" % (self.log_path, attempt))
            self.set_ports(free_port(), free_port())
        if ready:
            self.wait_log("Starting monitoring loop")
            for d in self.emu.devices:
                if d.present:
                    self.emu.wait_event(dev=d.slot, kind="status_reply", since=emark)
                    self.emu.wait_event(dev=d.slot, kind="sample", count=2, since=emark)
        return self

    def set_ports(self, native, itach):
        self.native_port, self.itach_port = native, itach
        self.env["VELNA_NATIVE_PORT"] = str(native)
        self.env["VELNA_ITACH_PORT"] = str(itach)

    def _launch(self):
        argv = self.wrap + [APP]
        if self.netns:
            argv = self.netns.wrap(argv)
        out = open(os.path.join(self.tmp, "daemon.out"), "ab")
        self.proc = spawn(argv, cwd=self.wd, env=self.env, stdin=subprocess.DEVNULL,
                          stdout=out, stderr=subprocess.STDOUT)
        out.close()

    def _port_taken(self, mark):
        """Waits until the daemon has made its listeners (it has reached its
        loop, or ended); whether it found a command port taken."""
        deadline = time.monotonic() + TIMEOUT
        while time.monotonic() < deadline:
            lines = self.log_lines(mark)
            if any(self.PORT_TAKEN in ln for ln in lines):
                return True
            if any("Starting monitoring loop" in ln for ln in lines) or not self.alive():
                return False
            time.sleep(0.05)
        return False

    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    def terminate(self, timeout=TIMEOUT):
        """SIGTERM; returns the exit status (None when it had to be killed)."""
        if self.proc is None:
            return None
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(5)
            return None

    def stop(self):
        """Ends everything this gateway started; returns the daemon's exit
        status and raises on sanitizer reports."""
        for c in self.clients:
            c.close()
        self.clients = []
        try:
            status = self.terminate()
        finally:
            if self.proc is not None:
                self._end_leftovers(self.proc.pid)
                forget(self.proc)
            self.emu.close()
            _LIVE.discard(self._end_at_exit)
        reports = sorted(glob.glob(os.path.join(self.tmp, "asan*")) +
                         glob.glob(os.path.join(self.tmp, "ubsan*")))
        text = "".join(open(p, errors="replace").read() for p in reports)
        if os.environ.get("VELNA_E2E_KEEP"):
            sys.stderr.write("kept %s\n" % self.tmp)
        else:
            shutil.rmtree(self.tmp, ignore_errors=True)
        if text:
            raise AssertionError("sanitizer report from velna_app:\n" + text)
        return status

    @staticmethod
    def _end_leftovers(pgid):
        # The daemon leads its own session and process group; an agent or
        # action it started may outlive it. Only that group is touched.
        try:
            os.killpg(pgid, signal.SIGKILL)
        except (ProcessLookupError, PermissionError):
            pass

    # ---- log ----

    def log_lines(self, since=0):
        try:
            with open(self.log_path, "rb") as f:
                f.seek(since)
                data = f.read()
        except FileNotFoundError:
            return []
        return data.decode(errors="replace").split("\n")

    def log_mark(self):
        try:
            return os.path.getsize(self.log_path)
        except FileNotFoundError:
            return 0

    def log_has(self, text, since=0):
        return any(text in line for line in self.log_lines(since))

    def wait_log(self, text, since=0, timeout=TIMEOUT, count=1, regex=False):
        """Waits until count log lines after since contain text (or match the
        regular expression); returns them."""
        deadline = time.monotonic() + timeout
        while True:
            lines = self.log_lines(since)
            hits = [ln for ln in lines
                    if (re.search(text, ln) if regex else text in ln)]
            if len(hits) >= count:
                return hits[:count]
            if self.proc is not None and self.proc.poll() is not None:
                raise AssertionError("velna_app ended (status %s) while waiting for %r; "
                                     "log tail:\n%s" % (self.proc.returncode, text,
                                                        "\n".join(lines[-20:])))
            if time.monotonic() > deadline:
                raise AssertionError("no log line %r within %.1fs; log tail:\n%s"
                                     % (text, timeout, "\n".join(lines[-20:])))
            time.sleep(0.05)

    # ---- clients ----

    CLOSE_TEXT = {"native": "Closing TCP socket", "itach": "Closing GC socket",
                  "web": "Closing web socket"}

    def close_clients(self):
        """Closes every client a test opened and waits until the daemon has
        freed their slots, so the next test starts from an empty table."""
        mark = self.log_mark()
        want = {}
        for c in self.clients:
            if not c.peer_closed():
                want[c.door] = want.get(c.door, 0) + 1
            c.close()
        self.clients = []
        if self.alive():
            for door, n in want.items():
                # A web client replaced by a later one is closed by the daemon
                # without this message; only the last one is waited for.
                self.wait_log(self.CLOSE_TEXT[door], since=mark, count=1 if door == "web" else n)

    def _client(self, make, accepted_text, wait):
        mark = self.log_mark()
        c = make()
        self.clients.append(c)
        if wait:
            self.wait_log(accepted_text, since=mark)
        return c

    def native(self, wait=True):
        host = self.netns.addr if self.netns else "127.0.0.1"
        return self._client(lambda: self._tcp(self.native_port, host, "native"),
                            "Accepted new TCP connection", wait)

    def itach(self, wait=True):
        host = self.netns.addr if self.netns else "127.0.0.1"
        return self._client(lambda: self._tcp(self.itach_port, host, "itach"),
                            "Accepted new GC connection", wait)

    def web(self, wait=True):
        return self._client(lambda: Client.unix(self.web_path), "Accepted new web connection",
                            wait)

    def _tcp(self, port, host, name):
        if not self.netns:
            return Client.tcp(port, host, name)
        s = self.netns.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.settimeout(TIMEOUT)
        s.connect((host, port))
        return Client(s, "%s:%d" % (name, port), name)


class GatewayCase(unittest.TestCase):
    """One gateway for the whole class; gateway_args() configures it."""

    gw = None

    @classmethod
    def gateway_args(cls):
        return {}

    @classmethod
    def prepare(cls, gw):
        """Files to write before the daemon starts."""

    @classmethod
    def setUpClass(cls):
        cls.gw = Gateway(**cls.gateway_args())
        try:
            cls.prepare(cls.gw)
            cls.gw.start()
        except BaseException:
            cls.gw.stop()
            cls.gw = None
            raise

    @classmethod
    def tearDownClass(cls):
        if cls.gw is not None:
            gw, cls.gw = cls.gw, None
            status = gw.stop()
            if status != 0:
                raise AssertionError("velna_app ended with status %r on SIGTERM" % status)

    def setUp(self):
        if self.gw is None or not self.gw.alive():
            self.fail("velna_app is not running")

    def tearDown(self):
        if self.gw is not None and self.gw.alive():
            self.gw.close_clients()
