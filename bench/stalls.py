#!/usr/bin/env python3
"""Peers and stalls: how long a command takes on a kept connection, and how
long other clients wait while some peer misbehaves. A benchmark, not a test:
it prints figures and asserts nothing.

  1. The QSTATZK round trip of 1 and of 8 kept native clients (each a
     process of its own), each sending its next line as soon as its reply
     is complete, against a minimal poll()
     server that answers the same line with the same bytes (bench/poll_floor,
     built with the tests), measured alternately in the same run; printed as
     medians, 99th percentiles and the ratio gateway / floor.
  2. The worst round trip of one probing client while 1 and while 8 clients
     send commands and never read their replies, over --stall-seconds each.
  3. The same while the cloud agent sends commands and never reads its input.
  4. The slowest of 6 connects made while a repeat-4 transmission runs.

    python3 bench/stalls.py --app build/velna_app --floor build/poll_floor

Loopback only; the gateways run on emulated transceivers in scratch trees
(tests/e2e/harness.py).
"""

import argparse
import multiprocessing
import os
import socket
import statistics
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

import harness  # noqa: E402  (found through the path set just above)

LINE = b"QSTATZK\r"
REPLY = b"QSTATZK\rOK\r1 0\r"
REPLY_AGENT = b"QSTATZK\rOK\r1 1\r"


def connect(port):
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def recv_exact(s, n):
    got = b""
    while len(got) < n:
        part = s.recv(n - len(got))
        if not part:
            raise RuntimeError("connection closed")
        got += part
    return got


def _client_round_trips(port, seconds, replies, out):
    s = connect(port)
    times = []
    stop = time.monotonic() + seconds
    try:
        while time.monotonic() < stop:
            t0 = time.perf_counter()
            s.sendall(LINE)
            got = recv_exact(s, len(replies[0]))
            times.append((time.perf_counter() - t0) * 1e6)
            if got not in replies:
                raise RuntimeError("reply %r" % got)
        out.put(times)
    except Exception as e:
        out.put(e)
    finally:
        s.close()


def round_trips(port, clients, seconds, replies=(REPLY,)):
    """Round trips in microseconds of `clients` kept connections for
    `seconds`, each client a process of its own (no interpreter lock shared
    between them)."""
    out = multiprocessing.Queue()
    procs = [multiprocessing.Process(target=_client_round_trips,
                                     args=(port, seconds, replies, out))
             for _ in range(clients)]
    for p in procs:
        p.start()
    results = [out.get(timeout=seconds + 30) for _ in procs]
    for p in procs:
        p.join()
    for r in results:
        if isinstance(r, Exception):
            raise r
    return [x for r in results for x in r]


def percentile(values, p):
    v = sorted(values)
    return v[min(len(v) - 1, int(len(v) * p / 100))]


def flooders(port, n, line):
    """n clients that send line after line and never read."""
    stop = threading.Event()
    socks, threads = [], []
    for _ in range(n):
        s, t = harness.never_reading_client(port, line, stop)
        socks.append(s)
        threads.append(t)

    def end():
        stop.set()
        for t in threads:
            t.join(5)
        for s in socks:
            s.close()
    return end


def worst_while(port, seconds, replies=(REPLY,)):
    """The worst round trip, in ms, of one probing client over `seconds`
    (a short pause between commands)."""
    s = connect(port)
    worst = 0.0
    count = 0
    stop = time.monotonic() + seconds
    while time.monotonic() < stop:
        t0 = time.perf_counter()
        s.sendall(LINE)
        got = recv_exact(s, len(replies[0]))
        worst = max(worst, (time.perf_counter() - t0) * 1e3)
        if got not in replies:
            raise RuntimeError("reply %r" % got)
        count += 1
        time.sleep(0.002)
    s.close()
    return worst, count


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--app", default=harness.APP)
    ap.add_argument("--floor", default=os.path.join(os.path.dirname(harness.APP), "poll_floor"))
    ap.add_argument("--seconds", type=float, default=6, help="per round-trip measurement")
    ap.add_argument("--rounds", type=int, default=12, help="alternations gateway/floor")
    ap.add_argument("--stall-seconds", type=float, default=10)
    args = ap.parse_args()
    harness.APP = os.path.abspath(args.app)

    floor_port = harness.free_port()
    floor = subprocess.Popen([args.floor, str(floor_port)])
    gw = harness.Gateway(devices=1, ids=["0a1b2c3d"])
    try:
        gw.start()
        time.sleep(0.3)
        print("== QSTATZK round trip on kept connections (µs)")
        print("%-8s %12s %12s %12s %12s %8s" % ("clients", "gw median", "gw p99",
                                                "floor median", "floor p99", "ratio"))
        for n in (1, 8):
            g, f = [], []
            for _ in range(args.rounds):
                g += round_trips(gw.native_port, n, args.seconds / args.rounds)
                f += round_trips(floor_port, n, args.seconds / args.rounds)
            gm, fm = statistics.median(g), statistics.median(f)
            print("%-8d %12.1f %12.1f %12.1f %12.1f %8.2f" % (
                n, gm, percentile(g, 99), fm, percentile(f, 99), gm / fm))

        print("== other clients' worst round trip while clients never read (%g s each)"
              % args.stall_seconds)
        for n in (1, 8):
            mark = gw.log_mark()
            end = flooders(gw.native_port, n, LINE)
            try:
                worst, count = worst_while(gw.native_port, args.stall_seconds)
            finally:
                end()
            lines = [ln for ln in gw.log_lines(mark) if ln]
            print("%d not reading: worst %.2f ms over %d commands; log grew by %d lines, "
                  "%d of them closing a cut-off client" % (
                      n, worst, count, len(lines),
                      len([ln for ln in lines if "replies not taken" in ln])))

        print("== slowest of 6 connects during a repeat-4 transmission")
        code = "0000 006D 0032 0000 " + " ".join("%04X" % (0x15 + k % 9) for k in range(100))
        c = connect(gw.native_port)
        ev = gw.emu.mark()
        t_start = time.monotonic()
        c.sendall(("QSIRPULSE ID=0A1B2C3D R=04 %s\r" % code).encode())
        gw.emu.wait_event(dev=0, kind="transmit", since=ev)
        times = []
        for _ in range(6):
            t0 = time.perf_counter()
            connect(gw.native_port).close()
            times.append((time.perf_counter() - t0) * 1e3)
        gw.emu.wait_event(dev=0, kind="transmit", since=ev, count=4)
        print("connects: slowest %.2f ms (all: %s); the transmission took about %.2f s" % (
            max(times), " ".join("%.2f" % t for t in times), time.monotonic() - t_start))
        c.close()
    finally:
        gw.stop()
        floor.kill()
        floor.wait()

    print("== other clients' worst round trip while the agent never reads (%g s)"
          % args.stall_seconds)
    gw = harness.Gateway(devices=1, creds="1 user1 pass1\n")
    with open(gw.path("agent_cmds"), "wb") as f:
        f.write(LINE * 20000)
    open(gw.path("agent_hold"), "w").close()
    try:
        gw.start()
        gw.wait_log("FIREBASE input full")
        worst, count = worst_while(gw.native_port, args.stall_seconds,
                                   replies=(REPLY_AGENT, REPLY))
        print("agent not reading: worst %.2f ms over %d commands" % (worst, count))
    finally:
        gw.stop()


if __name__ == "__main__":
    main()
