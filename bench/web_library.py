#!/usr/bin/env python3
"""The web console's library pages on a large database: how long a page of
/api/library/codes takes, first and later, with and without a search, and how
much velna_web's peak resident memory (VmHWM) grows, for a transmit database
of 10 devices x 999 codes (every other code an NEC1 frame, the others short
codes that fit no protocol) and a definitions file naming every code.

Starts the real velna_app on emulated transceivers with velna_web in front of
it (web/tests/gateway_fixture.py).

    python3 bench/web_library.py                 # 5 rounds of each request
    python3 bench/web_library.py --rounds 20 --readers 8

Environment: VELNA_APP, VELNA_LANPOKE, VELNA_WEB (default: build/...).
"""

import argparse
import json
import os
import statistics
import sys
import threading
import time
import urllib.parse

SRC = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
sys.path.insert(0, os.path.join(SRC, "web", "tests"))
sys.path.insert(0, os.path.join(SRC, "bench"))

import codedb_e2e  # noqa: E402
import gateway_fixture  # noqa: E402
import test_console_guard as guard  # noqa: E402

DEVICES = 10
PER_DEVICE = 999


def database():
    parts = ['<?xml version="1.0"?>\n<txcodes>\n']
    for dev in range(DEVICES):
        parts.append(" <device><devid>0A1B2C%02X</devid>\n" % dev)
        for n in range(PER_DEVICE):
            if n % 2 == 0:
                data = gateway_fixture.nec_code(dev, n % 256)
            else:
                data = gateway_fixture.code(0x15 + n % 200)
            parts.append("  <Codes><type>0</type><number>%d</number><data>%s</data></Codes>\n"
                         % (n, data.replace(" ", "_")))
        parts.append(" </device>\n")
    parts.append("</txcodes>\n")
    return "".join(parts)


def get(port, me, path, source="127.0.0.1"):
    """One GET, read to its end: (status, JSON body or None, seconds)."""
    t0 = time.monotonic()
    with guard.connect(port, source) as s:
        s.settimeout(120)
        s.sendall(guard.request("GET", path, me, ["Connection: close"]))
        data = b""
        while True:
            chunk = s.recv(1 << 16)
            if not chunk:
                break
            data += chunk
    took = time.monotonic() - t0
    head, _, body = data.partition(b"\r\n\r\n")
    status = int(head.split(b" ", 2)[1])
    return status, json.loads(body) if status == 200 else None, took


def page_path(q="", device="", offset=0):
    return "/api/library/codes?" + urllib.parse.urlencode(
        {"q": q, "device": device, "offset": offset, "limit": 50})


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--readers", type=int, default=8)
    args = ap.parse_args()

    fx = gateway_fixture.Fixture()
    fx.start()
    me = "127.0.0.1:%d" % fx.port
    failures = []
    try:
        text = database()
        fx.gw.write_data("txcodes.xml", text)
        fx.gw.write_data("srcdefs.xml", codedb_e2e.definitions(PER_DEVICE))
        before = guard.peak_rss_kib(fx.web.pid)
        status, first, cold = get(fx.port, me, page_path())
        print("txcodes.xml of %.1f MB (%d codes): first page after the file changed %.0f ms"
              % (len(text) / 1e6, first["total"] if first else -1, cold * 1000))
        cases = [
            ("first page", page_path(), DEVICES * PER_DEVICE),
            ("page at 5000", page_path(offset=5000), DEVICES * PER_DEVICE),
            ("last page", page_path(offset=DEVICES * PER_DEVICE - 10), DEVICES * PER_DEVICE),
            ("one transceiver", page_path(device="0A1B2C07"), PER_DEVICE),
            ("search 'nec1'", page_path(q="nec1"), DEVICES * 500),
            ("search '123'", page_path(q="123"), DEVICES),
            ("search 'code77'", page_path(q="code77"), DEVICES * 11),
            ("search 'code7 nec1'", page_path(q="code7 nec1"), DEVICES * 55),
        ]
        for what, path, total in cases:
            times = []
            for _ in range(args.rounds):
                status, body, took = get(fx.port, me, path)
                times.append(took * 1000)
                if status != 200 or body["total"] != total:
                    failures.append((what, status, body and body["total"], total))
            print("  %-24s %5d codes: median %6.1f ms, worst %6.1f ms"
                  % (what, total, statistics.median(times), max(times)))
        # Readers at once, each searching: two run, the others wait their turn.
        results = []

        def reader(k):
            results.append(get(fx.port, me, page_path(q="nec1", offset=k * 50),
                               "127.0.0.%d" % (1 + k // 8)))

        t0 = time.monotonic()
        threads = [threading.Thread(target=reader, args=(k,)) for k in range(args.readers)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        took = time.monotonic() - t0
        bad = [r[0] for r in results if r[0] != 200]
        if bad:
            failures.append(("readers at once", bad))
        grown = guard.peak_rss_kib(fx.web.pid) - before
        print("  %d readers at once searching: %.0f ms for all; peak memory %d KiB -> +%d KiB "
              "(%.1f MiB)" % (args.readers, took * 1000, before, grown, grown / 1024))
        if failures:
            print("wrong answers:", failures[:5])
        return 0 if not failures else 1
    finally:
        fx.close()


if __name__ == "__main__":
    sys.exit(main())
