#!/usr/bin/env python3
"""Memory of the web console under its bulk routes: previews of a large file
of codes one after another, then imports and restores of the largest body
sent all at once.

Starts the real velna_app on emulated transceivers with velna_web in front of
it (web/tests/gateway_fixture.py), then:

1. sends --previews previews, one after the other, of a LIRC file of --codes
   codes of 64 bits (about 1.8 MB for 100,000), and reports each reply's size
   and the console's resident memory (VmRSS) after each, against the start;
2. sends --parallel imports at once, then as many restores, each with a body of
   just under the bodies' limit, samples VmRSS every 20 ms while they run and
   reports the largest growth and how they were answered;
3. reports the console's peak resident memory (VmHWM) over the whole run.

    python3 bench/web_bulk.py
    python3 bench/web_bulk.py --codes 20000 --previews 2 --parallel 4

Environment: VELNA_APP, VELNA_LANPOKE, VELNA_WEB (default: build/...).
"""

import argparse
import http.client
import json
import os
import sys
import threading
import time

SRC = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
sys.path.insert(0, os.path.join(SRC, "web", "tests"))

import gateway_fixture  # noqa: E402

BODY_MAX = 8 * 1024 * 1024


def status_kib(pid, field):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError("no %s for %d" % (field, pid))


def lirc_file(codes):
    lines = ["begin remote", "  name  big", "  bits  64", "  flags SPACE_ENC|CONST_LENGTH",
             "  header 9000 4500", "  one 560 1690", "  zero 560 560", "  ptrail 560",
             "  gap 108000", "  frequency 38000", "  begin codes"]
    for i in range(codes):
        lines.append("    K%06d 0x%016X" % (i, (i * 0x9E3779B97F4A7C15) & (2**64 - 1)))
    lines += ["  end codes", "end remote", ""]
    return "\n".join(lines)


def post(port, path, body):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
    try:
        c.request("POST", path, body, {"Content-Type": "application/json"})
        r = c.getresponse()
        data = r.read()
        return r.status, data
    finally:
        c.close()


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--codes", type=int, default=100000)
    ap.add_argument("--previews", type=int, default=4)
    ap.add_argument("--parallel", type=int, default=8)
    args = ap.parse_args()

    fx = gateway_fixture.Fixture()
    fx.start()
    pid = fx.web.pid
    try:
        start = status_kib(pid, "VmRSS")
        text = lirc_file(args.codes)
        body = json.dumps({"text": text, "format": "any"})
        print("console at start: %d KiB resident; file of %d codes, %d bytes"
              % (start, args.codes, len(text)))
        for i in range(args.previews):
            status, data = post(fx.port, "/api/import/preview", body)
            reply = json.loads(data) if status == 200 else {}
            print("preview %d: status %d, reply %d bytes, %s codes of %s shown; "
                  "resident after: %d KiB (+%d KiB)"
                  % (i + 1, status, len(data), len(reply.get("codes", [])),
                     reply.get("total"), status_kib(pid, "VmRSS"),
                     status_kib(pid, "VmRSS") - start))

        # Bodies of just under the limit: the filler is a field the routes
        # never look at, so the whole body must be read and parsed.
        filler = "x" * (BODY_MAX - 200)
        imp = json.dumps({"version": "v", "device": "0a1b2c3d", "codes": [], "pad": filler})
        res = json.dumps({"version": "v", "backup": "", "pad": filler})
        peak = [0]
        done = threading.Event()
        answers = []
        lock = threading.Lock()

        def sample():
            while not done.wait(0.02):
                rss = status_kib(pid, "VmRSS")
                with lock:
                    peak[0] = max(peak[0], rss)

        # One address may hold 8 connections: imports, then restores.

        def send(path, b):
            try:
                s, _ = post(fx.port, path, b)
            except OSError as e:
                s = type(e).__name__
            with lock:
                answers.append(s)

        sampler = threading.Thread(target=sample)
        sampler.start()
        for path, b in (("/api/import", imp), ("/api/restore", res)):
            answers.clear()
            base = peak[0] = status_kib(pid, "VmRSS")
            t0 = time.monotonic()
            senders = [threading.Thread(target=send, args=(path, b)) for _ in range(args.parallel)]
            for t in senders:
                t.start()
            for t in senders:
                t.join()
            print("%d %s of %d MiB at once: answered %s in %.1f s; resident %d KiB before, at "
                  "most %d KiB while they ran (+%d KiB), %d KiB after"
                  % (args.parallel, path, BODY_MAX >> 20, sorted(map(str, answers)),
                     time.monotonic() - t0, base, peak[0], peak[0] - base,
                     status_kib(pid, "VmRSS")))
        done.set()
        sampler.join()
        print("console's peak resident memory over the run: %d KiB (+%d KiB from the start)"
              % (status_kib(pid, "VmHWM"), status_kib(pid, "VmHWM") - start))
        return 0
    finally:
        fx.close()


if __name__ == "__main__":
    sys.exit(main())
