#!/usr/bin/env python3
"""How long a unit-dialect sendir burst takes against the IR it carries. A
benchmark, not a test: it prints figures and asserts nothing.

One gateway with VELNA_ITACH_DIALECT=unit and emulated transceivers that
answer the end of a transmission only after the code's own duration
(velna_emu hold_result), as a board does. For each code and repeat count, an
iTach client sends the sendir and waits for its completeir; the figure is
that round trip against the IR's own duration (the sum of the burst's
frames), and, for the held model, the span from the burst's first IR to
the end of its last, gaps between handshakes included. Both emulator models
are run: "held" (the transceiver takes the
whole handshake's data, then emits) and "paced" (it emits while it receives,
each chunk asked for once the IR before it has gone out).

    python3 bench/unit_burst.py --app build/velna_app [--rounds 7]

Figures: median and the spread (lowest, highest) over the rounds, in ms, and
the median's excess over the IR in per cent.
"""

import argparse
import os
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

import harness  # noqa: E402  (found through the path set just above)

FREQ = 38000


def nec_frame(address, command):
    """One NEC frame in carrier cycles at 38 kHz, with its gap to 108 ms."""
    values = [342, 171]
    for byte in (address, address ^ 0xFF, command, command ^ 0xFF):
        for i in range(8):
            values += [21, 64 if byte >> i & 1 else 21]
    values += [21]
    values.append(round(0.108 * FREQ) - sum(values))
    return values


# (name, timing values, repeat, offset): offset 0 stands for one past the last
# value, which clients send for a code without a repeat part.
NEC = nec_frame(0x04, 0x08)
NEC_REPEAT = [342, 85, 21, round(0.108 * FREQ) - 448]
CASES = [
    ("NEC x1", NEC, 1, 0),
    ("NEC x4", NEC, 4, 0),
    ("NEC + repeat frame x4", NEC + NEC_REPEAT, 4, len(NEC) + 1),
    ("NEC x10", NEC, 10, 0),
]


def ir_seconds(values, repeat, offset):
    whole = sum(values)
    part = whole if offset == 0 else sum(values[offset - 1:])
    return (whole + (repeat - 1) * part) / FREQ


def ir_span(transmits):
    """From the first IR of a burst to the end of its last, as the held
    model emits: each handshake's IR starts when its end mark arrives (the
    time of its transmit event) and lasts as long as its ticks."""
    ends = [e["t"] + sum(e["ticks"]) / 46875.0 for e in transmits]
    return max(ends) - transmits[0]["t"]


def run(model, rounds):
    gw = harness.Gateway(devices=1, ids=["0a1b2c3d"], hold_result=model,
                         env={"VELNA_ITACH_DIALECT": "unit"})
    rows = []
    try:
        gw.start()
        c = gw.itach()
        for name, values, repeat, offset in CASES:
            off = offset or len(values) + 1
            line = "sendir,1:1,%%d,%d,%d,%d,%s\r" % (FREQ, repeat, off,
                                                    ",".join(map(str, values)))
            took, spans = [], []
            for k in range(rounds):
                ident = 1000 + k
                ev = gw.emu.mark()
                t0 = time.monotonic()
                c.send(line % ident)
                c.recv_until("completeir,1:1,%d\r" % ident, timeout=30)
                took.append(time.monotonic() - t0)
                spans.append(ir_span(gw.emu.events(kind="transmit", since=ev)))
                time.sleep(0.3)  # the next line starts a burst of its own
            rows.append((name, ir_seconds(values, repeat, offset), took, spans))
    finally:
        gw.stop()
    return rows


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--app", default=harness.APP)
    ap.add_argument("--lanpoke", default=harness.LANPOKE)
    ap.add_argument("--rounds", type=int, default=7)
    a = ap.parse_args()
    harness.APP, harness.LANPOKE = os.path.abspath(a.app), os.path.abspath(a.lanpoke)
    print("load average at start: %.2f" % os.getloadavg()[0])
    for model, label in ((True, "held"), ("paced", "paced")):
        for name, ir, took, spans in run(model, a.rounds):
            med = statistics.median(took)
            line = ("%-6s %-22s IR %6.1f ms  sendir to completeir %6.1f (%6.1f .. %6.1f) ms"
                    " %+5.1f %%" % (label, name, ir * 1000, med * 1000, min(took) * 1000,
                                    max(took) * 1000, (med / ir - 1) * 100))
            if label == "held":
                span = statistics.median(spans)
                line += "  IR span %6.1f ms %+5.1f %%" % (span * 1000, (span / ir - 1) * 100)
            print(line)


if __name__ == "__main__":
    main()
