#!/usr/bin/env python3
"""Load on the web console: how fast /api/link answers while slow clients hold
connections, and how much the console's peak memory grows for a large
chunked body it must refuse.

Starts the real velna_app on emulated transceivers with velna_web in front of
it (web/tests/gateway_fixture.py), then:

1. opens --slow connections (from 127.0.0.2, 127.0.0.3, ..., 8 per address,
   each address's limit) that send one header line per second;
2. meanwhile asks /api/link --requests times from 127.0.0.1, one at a time,
   each on a new connection, and reports the latency percentiles;
3. sends one chunked POST of --body-mib MiB and reports the status and the
   growth of the console's peak resident memory (VmHWM).

    python3 bench/web_load.py                       # 16 slow, 200 requests, 16 MiB
    python3 bench/web_load.py --slow 24 --requests 1000

Environment: VELNA_APP, VELNA_LANPOKE, VELNA_WEB (default: build/...).
"""

import argparse
import os
import socket
import sys
import threading
import time

SRC = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
sys.path.insert(0, os.path.join(SRC, "web", "tests"))

import gateway_fixture  # noqa: E402
import test_console_guard as guard  # noqa: E402


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--slow", type=int, default=16)
    ap.add_argument("--requests", type=int, default=200)
    ap.add_argument("--body-mib", type=int, default=16)
    args = ap.parse_args()

    fx = gateway_fixture.Fixture()
    fx.start()
    me = "127.0.0.1:%d" % fx.port
    try:
        stop = threading.Event()
        slow = [guard.connect(fx.port, "127.0.0.%d" % (2 + k // 8)) for k in range(args.slow)]
        for s in slow:
            s.sendall(b"GET /api/status HTTP/1.1\r\nHost: %s\r\n" % me.encode())

        def trickle():
            while not stop.wait(1.0):
                for s in slow:
                    try:
                        s.sendall(b"X-Slow: 1\r\n")
                    except OSError:
                        pass

        t = threading.Thread(target=trickle)
        t.start()
        lat = []
        bad = 0
        for _ in range(args.requests):
            t0 = time.monotonic()
            try:
                with guard.connect(fx.port) as s:
                    s.sendall(guard.request("GET", "/api/link", me, ["Connection: close"]))
                    status, _, _ = guard.read_reply(s)
            except OSError:  # unanswered within the socket's 10 s
                status = None
            lat.append(time.monotonic() - t0)
            bad += status != 200
        stop.set()
        t.join()
        for s in slow:
            s.close()
        lat.sort()

        def pct(p):
            return lat[min(len(lat) - 1, int(p / 100 * len(lat)))] * 1000

        print("/api/link with %d slow connections open: %d requests, %d not 200; "
              "p50 %.2f ms, p99 %.2f ms, max %.2f ms"
              % (args.slow, len(lat), bad, pct(50), pct(99), lat[-1] * 1000))

        before = guard.peak_rss_kib(fx.web.pid)
        s = guard.connect(fx.port)
        s.sendall(b"POST /api/send HTTP/1.1\r\nHost: %s\r\nContent-Type: application/json\r\n"
                  b"Transfer-Encoding: chunked\r\n\r\n" % me.encode())
        chunk = b"%x\r\n%s\r\n" % (65536, b" " * 65536)
        sent = [0]

        def push():
            try:
                for _ in range(args.body_mib * 16):
                    s.sendall(chunk)
                    sent[0] += 65536
            except OSError:
                pass

        w = threading.Thread(target=push)
        w.start()
        try:
            status, _, _ = guard.read_reply(s)
        except OSError:
            status = None
        w.join()
        s.close()
        if status is None:
            status = "none"
        grown = guard.peak_rss_kib(fx.web.pid) - before
        print("chunked body of %d MiB: status %s after %d KiB sent; peak memory %d KiB -> "
              "+%d KiB" % (args.body_mib, status, sent[0] // 1024, before, grown))
        return 0 if bad == 0 and status == 413 else 1
    finally:
        fx.close()


if __name__ == "__main__":
    sys.exit(main())
