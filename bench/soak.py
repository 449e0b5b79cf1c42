#!/usr/bin/env python3
"""Soak run: mixed load on a real velna_app over loopback, then a leak check.

Starts the daemon on emulated transceivers in a scratch tree (the end-to-end
harness, tests/e2e/harness.py), warms it up, notes its open descriptors
(/proc/<pid>/fd) and resident memory (VmRSS), then runs a fixed number of
operations from many native and iTach clients while IR frames are played into
a transceiver. Half of the native clients stay connected throughout and must
all receive the same received-IR lines, one per played frame except frames
that arrived while the daemon held that transceiver in a status exchange
(which discards what the transceiver sends, so at most one per exchange); the
other clients reconnect every few operations.
Every reply is checked byte for byte. Afterwards every client is closed and
the daemon must hold exactly the descriptors it held before, must not have
grown beyond the RSS tolerance, and must still answer.

    python3 bench/soak.py --ops 100000               # the long run
    python3 bench/soak.py --ops 3000 --native 8      # a short one

Exit status 0 when nothing was lost and nothing grew, 1 otherwise. Bounded in
operations (--ops) and in time (--max-seconds); loopback only.
"""

import argparse
import os
import random
import socket
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

import harness  # noqa: E402  (found through the path set just above)

IDS = ["0a1b2c3d", "1b2c3d4e"]
CODE = "0000 006D 0005 0000 " + " ".join("%04X" % (0x15 + k) for k in range(10))
TXCODES = ("<txcodes><device><devid>0A1B2C3D</devid><Codes><type>0</type><number>5</number>"
           "<data>%s</data></Codes></device></txcodes>\n" % CODE.replace(" ", "_"))
STATVER = b"QSTATVER\rOK\rVELNA 1.1\r1.05 0a1b2c3d\r1.05 1b2c3d4e\r"
IR_PREFIX = b"QSIRPULSE000 "

# (weight, request, reply). Transmissions and status queries hold the whole
# gateway for tens of milliseconds each, so they are a small share; lookups
# parse the database. Transmissions go to transceiver 0 only; IR is played into
# transceiver 1, whose only other traffic is the status exchange.
NATIVE_OPS = [
    (30, b"QSTATZK\r", b"QSTATZK\rOK\r1 0\r"),
    (25, b"QSIRSTOP\r", b"QSIRSTOP\rNAK\r"),
    (1, b"QSTATVER\r", STATVER),
    (10, b"QCAPNEXT\r", b"QCAPNEXT\rOK\r"),
    (8, b"QSIRNCODE NOSUCHNAME\r", b"QSIRNCODE NOSUCHNAME\rOK\r"),
    (8, b"QSIRCODE999\r", b"QSIRCODE999\rOK\r"),
    (2, b"QSIRCODE005 ID=0A1B2C3D\r", b"QSIRCODE005 ID=0A1B2C3D\rOK\r"),
    (2, ("QSIRPULSE ID=0A1B2C3D " + CODE + "\r").encode(), b"QSIRPULSE\rOK\r"),
]
ITACH_OPS = [
    (35, b"getversion\r", b"version,0,1.0\r"),
    (25, b"getdevices\r", b"device,0,0 WIFI\rdevice,1,2,IR\rendlistdevices\r"),
    (20, b"get_IR,1:2\r", b"IR,1:2,IR_BLASTER\r"),
    (16, b"bogus\r", b"unknowncommand,ERR_01\r"),
    (4, b"sendir,1:1,7,38000,1,1,342,171,21,64\r", b"completeir,1:1,7\r"),
]
# A dropped connection attempt is made again after this long.
CONNECT_ATTEMPT_S = 3
FRAME = [342, 171, 21, 64, 21, 21, 21, 64, 21, 1500]


def rss_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS for %d" % pid)


def fd_count(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def sanitized(app):
    with open(app, "rb") as f:
        return b"__asan_init" in f.read()


class Stats:
    def __init__(self):
        self.lock = threading.Lock()
        self.issued = 0
        self.expected = 0
        self.received = 0
        self.failed = 0  # clients that broke off with an error
        self.connect_retries = 0
        self.slowest_connect = 0.0
        self.errors = []

    def take(self, limit):
        with self.lock:
            if self.issued >= limit:
                return False
            self.issued += 1
            return True

    def done(self, ok, what=None):
        with self.lock:
            self.expected += 1
            if ok:
                self.received += 1
            elif len(self.errors) < 20:
                self.errors.append(what)

    def fail(self, what):
        with self.lock:
            self.failed += 1
            if len(self.errors) < 20:
                self.errors.append(what)

    def retried_connect(self):
        with self.lock:
            self.connect_retries += 1

    def connected(self, seconds):
        with self.lock:
            self.slowest_connect = max(self.slowest_connect, seconds)


class Worker(threading.Thread):
    def __init__(self, gw, door, n, stats, args, seed, persistent):
        super().__init__(daemon=True, name="%s-%d" % (door, n))
        self.gw, self.door, self.stats, self.args = gw, door, stats, args
        self.rng = random.Random(seed)
        self.persistent = persistent
        self.ops = NATIVE_OPS if door == "native" else ITACH_OPS
        self.weights = [w for w, _, _ in self.ops]
        self.client = None
        self.ir_lines = 0
        self.connects = 0

    def connect(self):
        """Connects as a control system does: the listen queue holds one
        connection, and the daemon takes one per pass of its loop, so an
        attempt made while it is busy (a transmission takes tens of
        milliseconds) can be dropped and is made again. Only a connection that
        cannot be made within the reply timeout is an error."""
        port = self.gw.native_port if self.door == "native" else self.gw.itach_port
        started = time.monotonic()
        deadline = started + self.args.reply_timeout
        while True:
            left = deadline - time.monotonic()
            try:
                s = socket.create_connection(("127.0.0.1", port),
                                             timeout=min(CONNECT_ATTEMPT_S, max(left, 0.1)))
                s.settimeout(harness.TIMEOUT)
                break
            except socket.timeout:
                if time.monotonic() >= deadline:
                    raise
                self.stats.retried_connect()
        self.client = harness.Client(s, "%s:%d" % (self.door, port), self.door)
        self.stats.connected(time.monotonic() - started)
        self.connects += 1

    def read_reply(self, want, timeout):
        """Reads the reply want. Received-IR lines come between whole replies
        (the daemon distributes IR between handlers, never inside one); they
        are counted and taken out."""
        c = self.client
        deadline = time.monotonic() + timeout
        while True:
            head = c.buf[:len(IR_PREFIX)]
            if head == IR_PREFIX and b"\r" in c.buf:
                c.buf = c.buf[c.buf.index(b"\r") + 1:]
                self.ir_lines += 1
            elif IR_PREFIX.startswith(head):
                # Empty, or too short to tell an IR line from the reply.
                if not c._fill(deadline):
                    break
            elif len(c.buf) >= len(want):
                break
            elif not c._fill(deadline):
                break
        got, c.buf = c.buf[:len(want)], c.buf[len(want):]
        return got

    def run(self):
        try:
            if self.client is None:
                self.connect()
            k = 0
            while self.stats.take(self.args.ops):
                _, request, reply = self.rng.choices(self.ops, self.weights)[0]
                self.client.send(request)
                got = self.read_reply(reply, self.args.reply_timeout)
                ok = got == reply
                self.stats.done(ok, "%s: sent %r, wanted %r, got %r" % (self.name, request,
                                                                       reply, got))
                if not ok:
                    # Out of step with this connection: start a fresh one.
                    self.client.close()
                    self.connect()
                k += 1
                if not self.persistent and k % self.args.churn == 0:
                    self.client.close()
                    self.connect()
        except Exception as exc:  # reported in the summary; fails the run
            self.stats.fail("%s: %r" % (self.name, exc))

    def drain_ir(self, want, timeout):
        """Persistent native clients: reads until want IR lines have come."""
        deadline = time.monotonic() + timeout
        c = self.client
        while self.ir_lines < want:
            while b"\r" in c.buf:
                line, c.buf = c.buf.split(b"\r", 1)
                if line.startswith(IR_PREFIX):
                    self.ir_lines += 1
            if self.ir_lines >= want or not c._fill(deadline):
                break
        return self.ir_lines


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--app", default=harness.APP, help="velna_app to run (default %(default)s)")
    ap.add_argument("--ops", type=int, default=20000, help="operations in all")
    ap.add_argument("--native", type=int, default=16, help="native clients (at most 46)")
    ap.add_argument("--itach", type=int, default=8, help="iTach clients (at most 47)")
    ap.add_argument("--churn", type=int, default=50,
                    help="non-persistent clients reconnect after this many operations")
    ap.add_argument("--frame-ms", type=int, default=250,
                    help="an IR frame is played into a transceiver this often")
    ap.add_argument("--max-seconds", type=float, default=3600,
                    help="stop issuing operations after this long")
    ap.add_argument("--reply-timeout", type=float, default=30)
    ap.add_argument("--rss-tolerance-kb", type=int, default=256,
                    help="allowed growth of VmRSS (default %(default)s KiB)")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--status-weight", type=int, default=1,
                    help="share of QSTATVER among native operations (0 leaves it out)")
    args = ap.parse_args(argv)
    if not 1 <= args.native <= 46 or not 0 <= args.itach <= 47:
        ap.error("--native must be 1..46 and --itach 0..47 (slot 47 is stomped by the next)")
    args.app = os.path.abspath(args.app)
    harness.APP = args.app
    if not os.environ.get("VELNA_LANPOKE"):
        # The daemon's tree gets a copy of lanpoke; take the one built with it.
        beside = os.path.join(os.path.dirname(args.app), "lanpoke")
        if os.path.exists(beside):
            harness.LANPOKE = beside

    gw = harness.Gateway(devices=2, ids=IDS)
    gw.write_data("txcodes.xml", TXCODES)
    gw.write_data("srcdefs.xml", "<d><def><name>POWER</name><number>5</number></def></d>")
    status = None
    ok = False
    try:
        gw.start()
        pid = gw.proc.pid
        # Warm-up: every operation once, every door, a connect and close
        # cycle, a frame; so that first-use allocations are in the baseline.
        for door, ops in (("native", NATIVE_OPS), ("itach", ITACH_OPS)):
            for _ in range(3):
                c = gw.native() if door == "native" else gw.itach()
                for _, request, reply in ops:
                    c.send(request)
                    got = c.recv_exact(len(reply), timeout=args.reply_timeout)
                    if got != reply:
                        raise RuntimeError("warm-up: %r gave %r" % (request, got))
                gw.close_clients()
        gw.emu.send_frame(0, FRAME)
        time.sleep(2.5)
        fds0, rss0 = fd_count(pid), rss_kb(pid)

        stats = Stats()
        workers = [Worker(gw, "native", n, stats, args, args.seed * 1000 + n, n % 2 == 0)
                   for n in range(args.native)]
        workers += [Worker(gw, "itach", n, stats, args, args.seed * 2000 + n, False)
                    for n in range(args.itach)]
        for w in workers:
            if w.door == "native":
                w.weights = [args.status_weight if req == b"QSTATVER\r" else wt
                             for wt, req, _ in w.ops]
        persistent = [w for w in workers if w.persistent]
        # The persistent clients are accepted before the first frame plays.
        mark = gw.log_mark()
        for w in persistent:
            w.connect()
        gw.wait_log("Accepted new TCP connection", since=mark, count=len(persistent))
        ev = gw.emu.mark()
        t0 = time.monotonic()
        frames = 0
        for w in workers:
            w.start()
        while any(w.is_alive() for w in workers):
            if time.monotonic() - t0 > args.max_seconds:
                with stats.lock:
                    stats.issued = args.ops  # no more operations
            gw.emu.send_frame(1, FRAME)
            frames += 1
            time.sleep(args.frame_ms / 1000)
        elapsed = time.monotonic() - t0
        exchanges = len(gw.emu.events(dev=1, kind="status", since=ev))
        ir_counts = [w.drain_ir(frames, 3) for w in persistent]
        ir_ok = len(set(ir_counts)) <= 1 and all(frames - exchanges <= n <= frames
                                                 for n in ir_counts)
        if not ir_ok:
            stats.errors.append("IR lines per persistent client %s of %d frames, %d status "
                                "exchanges" % (ir_counts, frames, exchanges))
        for w in workers:
            if w.client:
                w.client.close()
        # Every slot is freed when the daemon reads the end of its connection.
        deadline = time.monotonic() + 30
        while fd_count(pid) != fds0 and time.monotonic() < deadline:
            time.sleep(0.1)
        time.sleep(2.5)  # at least one more pass of the loop
        fds1, rss1 = fd_count(pid), rss_kb(pid)
        final = harness.Client.tcp(gw.native_port)
        final.send(b"QSTATVER\r")
        still = final.recv_exact(len(STATVER), timeout=args.reply_timeout) == STATVER
        final.close()

        judge_rss = not sanitized(args.app)
        rss_ok = (rss1 - rss0 <= args.rss_tolerance_kb) or not judge_rss
        lost = stats.expected - stats.received
        ok = (lost == 0 and stats.failed == 0 and stats.expected == stats.issued and ir_ok
              and fds1 == fds0 and rss_ok and still)
        print("soak: %d native (%d persistent) + %d iTach clients, %d connections, %.1f s"
              % (args.native, len(persistent), args.itach, sum(w.connects for w in workers),
                 elapsed))
        print("replies: expected %d, received %d, lost or wrong %d (%.0f ops/s)"
              % (stats.expected, stats.received, lost, stats.expected / max(elapsed, 1e-9)))
        print("clients broken off: %d; connection attempts made again after the listen queue "
              "was full: %d; slowest connect %.1f s"
              % (stats.failed, stats.connect_retries, stats.slowest_connect))
        print("IR frames played %d, status exchanges on that transceiver %d; "
              "lines to each persistent client: %s" % (frames, exchanges, sorted(set(ir_counts))))
        print("descriptors: before %d, after %d" % (fds0, fds1))
        print("VmRSS: before %d kB, after %d kB (%+d kB, tolerance %d kB%s)"
              % (rss0, rss1, rss1 - rss0, args.rss_tolerance_kb,
                 "" if judge_rss else "; not judged: sanitizer build"))
        print("still answers: %s" % ("yes" if still else "no"))
        for e in stats.errors:
            print("  " + e)
    finally:
        try:
            status = gw.stop()
        except AssertionError as exc:  # sanitizer reports
            print(exc)
            ok = False
    print("daemon exit status on SIGTERM: %s" % status)
    ok = ok and status == 0
    print("soak: %s" % ("PASS" if ok else "FAIL"))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
