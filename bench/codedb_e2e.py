#!/usr/bin/env python3
"""Code database sizes, end to end: the daemon's own round trips.

Starts one velna_app with its cloud agent on an emulated transceiver (the
end-to-end harness, tests/e2e/harness.py) and, for each database size,
measures from a native client:

  lookup   QSIRCODE999, its echo, then QSIRSTOP, until the reply to QSIRSTOP,
           which the daemon can only write after the lookup of code 999
           (at 10, 1,000 and 10,000 transmit codes);
  frame    a received IR frame played into the transceiver, until its Pronto
           line reaches the client; the agent's pipe is open, so the daemon
           first matches the frame against the receive database (at 0 and
           2,000 receive codes; the frame matches none of them, so every
           stored code is compared).

Each database is left to age past the daemon's racy window (3 s) before it is
measured, and warmed up once; the sizes take turns over a few rounds. Prints the median and 90th percentile of each,
and the ratios of the large databases to the small ones.

    python3 bench/codedb_e2e.py --app build/velna_app --lanpoke build/lanpoke [--reps 300] [--rounds 3]

Loopback and pseudo-terminals only; Python 3 standard library only.
"""

import argparse
import os
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def code_words(seed):
    """A typical stored code, 34 pairs in the once form (as codedb_bench)."""
    words = [0, 0x6D, 34, 0, 0x156, 0xAB]
    for k in range(32):
        words += [0x15, 0x40 if (seed >> (k % 12)) & 1 else 0x15]
    return words + [0x15, 0x5E0 + seed % 7]


def code_text(seed, sep):
    return sep.join("%04X" % w for w in code_words(seed))


def txcodes(count):
    """Devices of at most 999 codes numbered from 0: code 999 is in none, so
    its lookup walks the whole file, and nothing is transmitted."""
    parts = ['<?xml version="1.0"?>\n<txcodes>\n']
    for dev, first in enumerate(range(0, count, 999)):
        parts.append(" <device><devid>0A1B2C%02X</devid>\n" % dev)
        for n in range(min(999, count - first)):
            parts.append("  <Codes><type>0</type><number>%d</number><data>%s</data></Codes>\n"
                         % (n, code_text(first + n, "_")))
        parts.append(" </device>\n")
    parts.append("</txcodes>\n")
    return "".join(parts)


def rxcodes(count):
    parts = ['<?xml version="1.0"?>\n<rxcodes>\n']
    for dev, first in enumerate(range(0, max(count, 1), 1000)):
        parts.append(" <device><devid>0A1B2C%02X</devid><devtype>0</devtype>\n" % dev)
        for n in range(min(1000, count - first)):
            parts.append("  <Codes><type>0</type><number>%d</number><data>%s</data></Codes>\n"
                         % (n, code_text(1 + first + n, "_")))
        parts.append(" </device>\n")
    parts.append("</rxcodes>\n")
    return "".join(parts)


def definitions(count):
    return "<defs>\n%s</defs>\n" % "".join(
        " <def><name>CODE%d</name><number>%d</number></def>\n" % (n, n) for n in range(count))


def frame_ticks():
    """Ticks of a frame shaped like the stored codes that none of them matches."""
    words = code_words(0)[4:]
    words[-2] = 0x70  # last compared duration far outside every window
    return [w * 26315 // 21333 + 1 for w in words]


def measure(reps, once, times):
    once()  # warm-up: the first reading of a file
    for _ in range(reps):
        t0 = time.perf_counter()
        once()
        times.append((time.perf_counter() - t0) * 1000.0)


def summary(times):
    times = sorted(times)
    return statistics.median(times), times[int(len(times) * 0.9)]


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--app", default=os.path.join(HERE, "..", "build", "velna_app"))
    ap.add_argument("--lanpoke", default=os.path.join(HERE, "..", "build", "lanpoke"))
    ap.add_argument("--reps", type=int, default=300, help="measurements of each size")
    ap.add_argument("--rounds", type=int, default=3, help="turns the sizes take")
    args = ap.parse_args()
    os.environ["VELNA_APP"] = os.path.abspath(args.app)
    os.environ["VELNA_LANPOKE"] = os.path.abspath(args.lanpoke)
    sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
    import harness  # noqa: E402  (after the programs under test are chosen)

    gw = harness.Gateway(devices=1, ids=["0a1b2c3d"], creds="1 user1 pass1\n")
    try:
        gw.write_data("srcdefs.xml", definitions(1000))
        gw.write_data("sinkdefs.xml", definitions(1000))
        gw.write_data("txcodes.xml", txcodes(10))
        gw.write_data("rxcodes.xml", rxcodes(0))
        gw.start()
        harness.wait_for(lambda: os.path.exists(gw.path("agent_starts.log")),
                         what="the cloud agent's start")
        client = gw.native()
        def lookup():
            # The echo goes out before the lookup; the next command is read
            # only after it. (Both in one write would meet Nagle's algorithm
            # and the delayed ACK, 40 ms, whatever the lookup costs.)
            client.send(b"QSIRCODE999\r")
            client.recv_until(b"QSIRCODE999\rOK\r")
            client.send(b"QSIRSTOP\r")
            client.recv_until(b"QSIRSTOP\rNAK\r")

        ticks = frame_ticks()

        def frame():
            gw.emu.send_frame(0, ticks)
            got = client.recv_until(b"\r")
            if not got.startswith(b"QSIRPULSE000 0000 006d "):
                raise AssertionError("unexpected line %r" % got)

        # The sizes take turns over several rounds, so that a busy spell of
        # the machine falls on all of them alike.
        samples = {}
        per_round = max(1, args.reps // args.rounds)
        for _ in range(args.rounds):
            for n in (10, 1000, 10000):
                gw.write_data("txcodes.xml", txcodes(n))
                time.sleep(3.5)
                measure(per_round, lookup, samples.setdefault("lookup %d" % n, []))
            for n in (0, 2000):
                gw.write_data("rxcodes.xml", rxcodes(n))
                time.sleep(3.5)
                measure(per_round, frame, samples.setdefault("frame %d" % n, []))
        rows = {key: summary(times) for key, times in samples.items()}
        if gw.log_has("Matched code"):
            raise AssertionError("the bench's frame matched a stored code")
    finally:
        status = gw.stop()
    print("app: %s (%d reps each)" % (args.app, args.reps))
    print("| what | median ms | p90 ms |")
    print("|---|---|---|")
    names = {"lookup": "QSIRCODE999 lookup at %s tx codes",
             "frame": "received frame -> Pronto line, agent running, %s rx codes"}
    for key, (med, p90) in rows.items():
        kind, n = key.split()
        print("| %s | %.3f | %.3f |" % (names[kind] % n, med, p90))
    print("lookup ratio 10,000 / 10 codes: %.2f" % (rows["lookup 10000"][0] / rows["lookup 10"][0]))
    print("frame ratio 2,000 / 0 rx codes: %.2f" % (rows["frame 2000"][0] / rows["frame 0"][0]))
    return 0 if status == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
