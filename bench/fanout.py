#!/usr/bin/env python3
"""Fan-out and stalls on 24 transceivers: the live engine against the
sequential reference (VELNA_SEQUENTIAL=1), both measured in the same run. A
benchmark, not a test: it prints figures and asserts nothing.

The emulated transceivers answer the end of a transmission only after the
code's own duration (velna_emu hold_result), as a board does.

  1. A send to all 24 transceivers against a send to one: the time until the
     client's next line is answered (the gateway has finished both).
  2. While one client sends R=04 to all 24: another client's worst QSTATZK
     round trip.
  3. A frame received on one transceiver while 23 others transmit (one
     client each, R=04): the time until its line reaches a native client.
  4. During a 3-s account script (QZKCHECK), and during a 3-s flash
     (QUPDATEFW, on a gateway of its own with one transceiver): another
     client's worst QSTATZK round trip.
  5. An iTach sendir on port 2 while another client's sendir on port 1 sends
     four times, against the same sendir alone.

    python3 bench/fanout.py --app build/velna_app [--rounds 5]

Figures: median and the spread (lowest, highest) over the rounds.
"""

import argparse
import os
import socket
import statistics
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

import harness  # noqa: E402  (found through the path set just above)

DEVICES = 24
IDS = ["%08x" % (0x10000000 + k * 0x01010101) for k in range(DEVICES)]
# 16 burst pairs and a long gap: about 62 ms of IR.
CODE = "0000 006D 0000 0010 " + "0015 0040 " * 15 + "0015 0400"
TIMING = "38000,1,1," + ",".join(["21,64"] * 15) + ",21,1000"  # about 43 ms of IR
STATZK = (b"QSTATZK\r", b"QSTATZK\rOK\r1 0\r")
SENTINEL = (b"QSIRSTOP\r", b"QSIRSTOP\rNAK\r")


def ms(seconds):
    return seconds * 1000.0


def spread(values):
    return "%.1f (%.1f .. %.1f)" % (statistics.median(values), min(values), max(values))


class Bench:
    def __init__(self, sequential):
        self.sequential = sequential
        self.gw = harness.Gateway(devices=DEVICES, ids=IDS, hold_result=True,
                                  creds="0 someuser somepass\n",
                                  env={"VELNA_SEQUENTIAL": "1" if sequential else "0"})
        self.gw.write_python("test_account.py",
                             "#!/usr/bin/env python3\nimport time\ntime.sleep(3)\nprint('Success')\n")
        self.gw.write_wd("fw_update", harness.recorder(self.gw.fw_log, "time.sleep(3)"))
        self.gw.start()

    def close(self):
        self.gw.stop()

    def until_answered(self, client, line):
        """Sends line, then the sentinel in a segment of its own; the time
        until the sentinel's reply (the client is served in order)."""
        t0 = time.monotonic()
        client.send(line)
        time.sleep(0.002)
        client.send(SENTINEL[0])
        client.recv_until(SENTINEL[1], timeout=60)
        return time.monotonic() - t0

    def fan_out(self, rounds):
        c = self.gw.native()
        one, all_ = [], []
        for _ in range(rounds):
            one.append(self.until_answered(c, ("QSIRPULSE ID=%s %s\r" % (IDS[0], CODE)).encode()))
            all_.append(self.until_answered(c, ("QSIRPULSE %s\r" % CODE).encode()))
        c.close()
        return one, all_

    def worst_probe_during(self, start, finished, limit=60):
        """The worst QSTATZK round trip of a probing client from start() until
        finished() is true."""
        probe = self.gw.native()
        start()
        worst = 0.0
        n = 0
        deadline = time.monotonic() + limit
        while not finished() and time.monotonic() < deadline:
            t0 = time.monotonic()
            probe.send(STATZK[0])
            probe.recv_until(STATZK[1], timeout=60)
            worst = max(worst, time.monotonic() - t0)
            n += 1
            time.sleep(0.005)
        probe.close()
        return worst, n

    def run_to_sentinel(self, client, line):
        """Starts line and its sentinel; returns a check that is true once
        the sentinel's reply has come."""
        client.send(line)
        time.sleep(0.002)
        client.send(SENTINEL[0])
        done = threading.Event()

        def wait():
            client.recv_until(SENTINEL[1], timeout=120)
            done.set()
        threading.Thread(target=wait, daemon=True).start()
        return done.is_set

    def statzk_during_r04(self):
        c = self.gw.native()
        box = {}
        worst, n = self.worst_probe_during(
            lambda: box.update(done=self.run_to_sentinel(c, ("QSIRPULSE R=04 %s\r" % CODE).encode())),
            lambda: "done" in box and box["done"]())
        c.close()
        return worst, n

    def frame_while_others_send(self):
        senders = [self.gw.native() for _ in range(DEVICES - 1)]
        listener = self.gw.native()
        ev = self.gw.emu.mark()
        for k, c in enumerate(senders):
            c.send(("QSIRPULSE ID=%s R=04 %s\r" % (IDS[k], CODE)).encode())
        # Every sender's transmission is under way.
        self.gw.emu.wait_event(kind="transmit", since=ev, count=DEVICES - 1, timeout=60)
        t0 = time.monotonic()
        self.gw.emu.send_frame(DEVICES - 1, [300, 150, 300, 150, 40, 2000])
        listener.recv_until(b"\r", timeout=60)
        took = time.monotonic() - t0
        for c in senders:
            c.send(SENTINEL[0])
            c.recv_until(SENTINEL[1], timeout=60)
            c.close()
        listener.close()
        return took

    def statzk_during(self, line):
        c = self.gw.native()
        box = {}
        worst, n = self.worst_probe_during(
            lambda: box.update(done=self.run_to_sentinel(c, line)),
            lambda: "done" in box and box["done"]())
        c.close()
        return worst, n

    def itach_ports(self, rounds):
        alone, beside = [], []
        a, b = self.gw.itach(), self.gw.itach()

        def sendir(client, port, ident, repeat):
            t0 = time.monotonic()
            client.send(("sendir,1:%d,%d,%s\r" % (port, ident, TIMING.replace(",1,1,", ",%d,1," % repeat, 1))).encode())
            client.recv_until(("completeir,1:%d,%d\r" % (port, ident)).encode(), timeout=60)
            return time.monotonic() - t0

        for k in range(rounds):
            alone.append(sendir(b, 2, 100 + k, 1))
            time.sleep(0.3)  # a new burst
            box = {}
            t = threading.Thread(target=lambda: box.update(t=sendir(a, 1, 200 + k, 4)))
            t.start()
            time.sleep(0.05)  # port 1's transmission is under way
            beside.append(sendir(b, 2, 300 + k, 1))
            t.join()
            time.sleep(0.3)
        a.close()
        b.close()
        return alone, beside


def flash_alone(sequential):
    """QUPDATEFW flashes every transceiver and ends the life: measured on a
    gateway of its own with one transceiver."""
    gw = harness.Gateway(devices=1, ids=IDS[:1],
                         env={"VELNA_SEQUENTIAL": "1" if sequential else "0"})
    gw.write_wd("fw_update", harness.recorder(gw.fw_log, "time.sleep(3)"))
    gw.start()
    try:
        c = gw.native()
        c.send(b"QUPDATEFW\r")
        probe = gw.native()
        worst, n = 0.0, 0
        t_end = time.monotonic() + 60
        while time.monotonic() < t_end:
            t0 = time.monotonic()
            probe.send(STATZK[0])
            try:
                probe.recv_until(STATZK[1], timeout=60)
            except AssertionError:
                # The life ended with the probe unanswered: it waited this long.
                worst = max(worst, time.monotonic() - t0)
                break
            worst = max(worst, time.monotonic() - t0)
            n += 1
            if b"DONE RESTARTING" in c.buf or c.peer_closed():
                break
            time.sleep(0.005)
        return worst, n
    finally:
        gw.stop()


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--app", required=True)
    ap.add_argument("--rounds", type=int, default=5)
    a = ap.parse_args(argv)
    harness.APP = os.path.abspath(a.app)
    rows = {}
    for sequential in (True, False):
        name = "sequential" if sequential else "live"
        b = Bench(sequential)
        try:
            one, all_ = b.fan_out(a.rounds)
            r04 = b.statzk_during_r04()
            frame = b.frame_while_others_send()
            script = b.statzk_during(b"QZKCHECK\r")
            alone, beside = b.itach_ports(a.rounds)
        finally:
            b.close()
        flash = flash_alone(sequential)
        rows[name] = dict(one=[ms(x) for x in one], all=[ms(x) for x in all_],
                          ratio=[x / y for x, y in zip(all_, one)],
                          r04=(ms(r04[0]), r04[1]), frame=ms(frame),
                          script=(ms(script[0]), script[1]), flash=(ms(flash[0]), flash[1]),
                          alone=[ms(x) for x in alone], beside=[ms(x) for x in beside],
                          itach=[x / y for x, y in zip(beside, alone)])
    print("| Figure | Sequential | Live |")
    print("|---|---|---|")
    s, v = rows["sequential"], rows["live"]
    print("| send to 1 transceiver, ms | %s | %s |" % (spread(s["one"]), spread(v["one"])))
    print("| send to 24 transceivers, ms | %s | %s |" % (spread(s["all"]), spread(v["all"])))
    print("| 24 vs 1 (ratio) | %s | %s |" % (spread(s["ratio"]), spread(v["ratio"])))
    print("| worst QSTATZK during 24 x R=04, ms (probes) | %.1f (%d) | %.1f (%d) |"
          % (s["r04"] + v["r04"]))
    print("| frame line while 23 others transmit, ms | %.1f | %.1f |" % (s["frame"], v["frame"]))
    print("| worst QSTATZK during a 3-s account script, ms (probes) | %.1f (%d) | %.1f (%d) |"
          % (s["script"] + v["script"]))
    print("| worst QSTATZK during a flash, ms (probes) | %.1f (%d) | %.1f (%d) |"
          % (s["flash"] + v["flash"]))
    print("| iTach port 2 alone, ms | %s | %s |" % (spread(s["alone"]), spread(v["alone"])))
    print("| iTach port 2 while port 1 sends 4 times, ms | %s | %s |"
          % (spread(s["beside"]), spread(v["beside"])))
    print("| port 2 beside vs alone (ratio) | %s | %s |" % (spread(s["itach"]), spread(v["itach"])))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
