#!/usr/bin/env python3
"""Devices and activities under load. A benchmark, not a test: it prints
figures and asserts nothing.

  1. An activity over 4 devices on 4 transceivers (each powered on with its
     power-on delay, then its input chosen) against the sum of the same four
     sequences run one activity at a time: side by side, the activity takes
     about as long as its slowest device.
  2. The cost of pacing on a plain send: the round trip of a QSIRPULSE to one
     transceiver with no home file, and with a home file whose devices have
     no delays (the engine then looks the home up at every transmission).

    python3 bench/home.py --app build/velna_app [--rounds 5] [--sends 40]

Figures: median and the spread (lowest, highest) over the rounds.
"""

import argparse
import os
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

import harness  # noqa: E402  (found through the path set just above)

IDS = ["0a1b2c3d", "1b2c3d4e", "2c3d4e5f", "3d4e5f60"]
NAMES = ["TV", "Amp", "Box", "Light"]


def code(n):
    return "0000 006D 0000 0008 " + "0015 0040 " * 7 + "%04X 0400" % (0x15 + n)


def device_xml(k, delays):
    power_on, inp = (700, 300) if delays else (0, 0)
    return ('<device name="%s" transceiver="%s" power-on="%d" input="%d" power="discrete">'
            '<button name="POWER_ON" pronto="%s"/><button name="POWER_OFF" pronto="%s"/>'
            '<button name="IN1" pronto="%s" input="yes"/></device>'
            % (NAMES[k], IDS[k].upper(), power_on, inp, code(3 * k), code(3 * k + 1),
               code(3 * k + 2)))


def home(delays=True):
    devices = "".join(device_xml(k, delays) for k in range(4))
    alone = "".join('<activity name="Only %s"><use device="%s" input="IN1"/></activity>'
                    % (n, n) for n in NAMES)
    every = "".join('<use device="%s" input="IN1"/>' % n for n in NAMES)
    return "<home>%s%s<activity name=\"All\">%s</activity></home>" % (devices, alone, every)


def spread(values):
    return "%.0f (%.0f .. %.0f)" % (statistics.median(values), min(values), max(values))


def timed(client, line):
    t = time.monotonic()
    client.send(line)
    got = client.recv_until(b"DONE\r", timeout=60)
    if b"ERR" in got:
        raise RuntimeError(got)
    return (time.monotonic() - t) * 1000.0


def fresh(c):
    """Every device off with no input chosen, as told, not sent; and the
    delays of what was sent before have passed."""
    timed(c, b"QHOMESYNC Off\r")
    for n in NAMES:
        timed(c, ("QHOMESYNC %s/off/\r" % n).encode())
    time.sleep(1.2)


def activities(rounds):
    gw = harness.Gateway(devices=4, ids=IDS, hold_result=True)
    gw.write_data("home.xml", home())
    try:
        gw.start()
        c = gw.native()
        together, summed = [], []
        for _ in range(rounds):
            fresh(c)
            together.append(timed(c, b"QHOMEACTIVITY All\r"))
            total = 0.0
            for n in NAMES:
                fresh(c)
                total += timed(c, ("QHOMEACTIVITY Only %s\r" % n).encode())
            summed.append(total)
        return together, summed
    finally:
        gw.stop()


def plain_sends(with_home, rounds, sends):
    gw = harness.Gateway(devices=4, ids=IDS, hold_result=True)
    if with_home:
        gw.write_data("home.xml", home(delays=False))
    try:
        gw.start()
        c = gw.native()
        medians = []
        for _ in range(rounds):
            times = []
            for k in range(sends):
                line = ("QSIRPULSE ID=0A1B2C3D %s\r" % code(k % 12)).encode()
                t = time.monotonic()
                harness.exchange(c, line)
                times.append((time.monotonic() - t) * 1000.0 - 50.0)  # exchange's own pause
            medians.append(statistics.median(times))
        return medians
    finally:
        gw.stop()


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--app", required=True)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--sends", type=int, default=40)
    args = ap.parse_args()
    os.environ["VELNA_APP"] = os.path.abspath(args.app)
    harness.APP = os.environ["VELNA_APP"]
    together, summed = activities(args.rounds)
    print("activity over 4 devices on 4 transceivers: %s ms" % spread(together))
    print("the same 4 sequences one after another:     %s ms" % spread(summed))
    print("ratio: %.2f" % (statistics.median(together) / statistics.median(summed)))
    without = plain_sends(False, args.rounds, args.sends)
    withh = plain_sends(True, args.rounds, args.sends)
    print("plain send round trip, no home file:        %s ms" % spread(without))
    print("plain send round trip, home without delays: %s ms" % spread(withh))


if __name__ == "__main__":
    main()
