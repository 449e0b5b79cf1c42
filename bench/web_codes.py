#!/usr/bin/env python3
"""Memory of the web console under parallel readers of a large code library:
how much velna_web's peak resident memory (VmHWM) grows while --readers
clients fetch /api/codes at once, --rounds times, from a transmit database of
10 devices x 999 codes (about 4.3 MB, as bench/codedb_e2e.py builds it).

Starts the real velna_app on emulated transceivers with velna_web in front of
it (web/tests/gateway_fixture.py).

    python3 bench/web_codes.py                 # 8 readers, 3 rounds
    python3 bench/web_codes.py --readers 32

Environment: VELNA_APP, VELNA_LANPOKE, VELNA_WEB (default: build/...).
"""

import argparse
import json
import os
import sys
import threading
import time

SRC = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
sys.path.insert(0, os.path.join(SRC, "web", "tests"))
sys.path.insert(0, os.path.join(SRC, "bench"))

import codedb_e2e  # noqa: E402
import gateway_fixture  # noqa: E402
import test_console_guard as guard  # noqa: E402

CODES = 9990  # 10 devices of 999 codes


def fetch_codes(port, me, source, out):
    """One GET /api/codes, read to its end; appends (status, codes listed)."""
    try:
        with guard.connect(port, source) as s:
            s.settimeout(120)
            s.sendall(guard.request("GET", "/api/codes", me, ["Connection: close"]))
            data = b""
            while True:
                chunk = s.recv(1 << 16)
                if not chunk:
                    break
                data += chunk
        head, _, body = data.partition(b"\r\n\r\n")
        status = int(head.split(b" ", 2)[1])
        if b"transfer-encoding: chunked" in head.lower():
            body = dechunk(body)
        listed = sum(len(d["codes"]) for d in json.loads(body)["devices"]) if status == 200 else 0
        out.append((status, listed))
    except (OSError, ValueError) as exc:
        out.append((repr(exc), 0))


def dechunk(body):
    out = b""
    while True:
        size, _, rest = body.partition(b"\r\n")
        n = int(size.split(b";")[0], 16)
        if n == 0:
            return out
        out += rest[:n]
        body = rest[n + 2:]


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--readers", type=int, default=8)
    ap.add_argument("--rounds", type=int, default=3)
    args = ap.parse_args()

    fx = gateway_fixture.Fixture()
    fx.start()
    me = "127.0.0.1:%d" % fx.port
    try:
        text = codedb_e2e.txcodes(CODES)
        fx.gw.write_data("txcodes.xml", text)
        before = guard.peak_rss_kib(fx.web.pid)
        results = []
        t0 = time.monotonic()
        for _ in range(args.rounds):
            # 8 readers from each address of this host: a client's own limit.
            threads = [threading.Thread(target=fetch_codes,
                                        args=(fx.port, me, "127.0.0.%d" % (1 + k // 8), results))
                       for k in range(args.readers)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
        took = time.monotonic() - t0
        grown = guard.peak_rss_kib(fx.web.pid) - before
        ok = [r for r in results if r == (200, CODES)]
        print("txcodes.xml of %.1f MB, %d readers x %d rounds: %d of %d complete lists; "
              "%.1f s; peak memory %d KiB -> +%d KiB (%.1f MiB)"
              % (len(text) / 1e6, args.readers, args.rounds, len(ok), len(results), took,
                 before, grown, grown / 1024))
        bad = [r for r in results if r != (200, CODES)]
        if bad:
            print("not complete:", bad[:5])
        return 0 if not bad else 1
    finally:
        fx.close()


if __name__ == "__main__":
    sys.exit(main())
