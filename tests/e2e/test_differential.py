"""The transceivers' jobs run side by side, yet nobody can tell from the wire.

Every scenario of the table runs twice on fresh emulated transceivers: once
with VELNA_SEQUENTIAL=1, the reference in which every exchange runs to its
end inside the handler while the whole loop waits, and once with the live
engine. The bytes every transceiver received (in order, frame by frame) and
every client's transcript must be identical.
"""

import threading
import time
import unittest

from harness import ITACH_SENTINEL, NATIVE_SENTINEL, TIMEOUT, Gateway, wait_for

IDS = ["0a1b2c3d", "1b2c3d4e", "2c3d4e5f"]
# Bytes a transceiver received from the gateway, as the emulator parses them.
RECEIVED = {"reset", "sample", "default", "status", "loader", "transmit", "hid", "unknown"}

CODE = "0000 006D 0000 0006 0015 0040 0015 0040 0015 0015 0015 0040 0015 0015 0015 0400"
OTHER = "0000 006D 0005 0000 0016 0041 0016 0016 0016 0041 0016 0016 0016 0300"
GC = "38000,1,1,342,171,21,64,21,64,21,1500"


def pulse(prefix, code=CODE):
    return ("QSIRPULSE %s%s\r" % (prefix, code)).encode()


def sendir(port, ident, repeat, timing=GC):
    freq, rest = timing.split(",", 1)
    rest = rest.split(",", 2)[2]
    return ("sendir,1:%d,%d,%s,%d,1,%s\r" % (port, ident, freq, repeat, rest)).encode()


# (name, clients, steps). Clients: n* native, i* iTach, w web. Steps:
#   ("send", client, bytes)   ("sync", client): sentinel round trip
#   ("frame", dev, ticks)     ("wait_tx", dev, n): n transmissions seen on dev
#   ("silent", dev)           ("vanish", dev)
#   ("eof", client): read until the gateway closes the client
#   ("life", n): wait for the n-th "Starting monitoring loop" of the run
SCENARIOS = [
    ("sends with and without identifier and R= prefixes", ["n1"], [
        ("send", "n1", pulse("R=02 ")), ("sync", "n1"),
        ("send", "n1", pulse("ID=1B2C3D4E R=03 ")), ("sync", "n1"),
        ("send", "n1", pulse("id=2c3d4e5f ", OTHER)), ("sync", "n1"),
        ("send", "n1", pulse("")), ("sync", "n1"),
        ("send", "n1", pulse("ID=FFFFFFFF R=02 ")), ("sync", "n1"),
    ]),
    ("bursts with repeats", ["n1", "i1"], [
        # One segment: the repeat is dropped, the other code is sent.
        ("send", "n1", pulse("ID=0A1B2C3D ") + pulse("ID=0A1B2C3D ") + pulse("R=02 ", OTHER)
         + pulse("ID=0A1B2C3D ")),
        ("sync", "n1"),
        ("send", "n1", pulse("ID=0A1B2C3D ")), ("sync", "n1"),
        ("send", "i1", sendir(1, 5, 2) + sendir(2, 6, 2) + sendir(3, 7, 1)), ("sync", "i1"),
        ("send", "i1", sendir(2, 8, 1)), ("sync", "i1"),
    ]),
    ("iTach ports side by side", ["i1", "i2", "i3"], [
        ("send", "i1", sendir(1, 1, 4)),
        ("send", "i2", sendir(2, 2, 1)),
        ("send", "i3", sendir(3, 3, 2) + b"getdevices\r"),
        ("sync", "i1"), ("sync", "i2"), ("sync", "i3"),
    ]),
    ("status queries, HID and a silent transceiver", ["n1", "w"], [
        ("silent", 1),
        ("send", "n1", b"QSTATVER\rQHIDCODE1002004\r"),
        ("sync", "n1"),
        ("send", "w", b"QSTATVER\r"),
        ("sync", "w"),
        ("send", "n1", pulse("ID=1B2C3D4E ") + b"QSTATZK\r"), ("sync", "n1"),
    ]),
    ("clients on different transceivers, a frame meanwhile", ["n1", "n2", "i1"], [
        ("send", "n1", pulse("ID=0A1B2C3D R=04 ")),
        ("send", "n2", pulse("ID=1B2C3D4E R=01 ", OTHER)),
        ("sync", "n2"),
        ("frame", 2, [300, 150, 300, 150, 40, 2000]),
        ("sync", "n1"), ("sync", "n2"), ("sync", "i1"),
    ]),
    ("restart after a send", ["n1"], [
        ("send", "n1", pulse("R=02 ") + b"QRESTART\r" + pulse("ID=0A1B2C3D ")),
        ("eof", "n1"),
        ("life", 2),
    ]),
    ("a transceiver vanishes mid-job", ["n1"], [
        ("send", "n1", pulse("ID=0A1B2C3D R=04 ")),
        ("wait_tx", 0, 2),
        ("vanish", 0),
        ("eof", "n1"),
        ("life", 2),
    ]),
]


class Run:
    """One scenario on one gateway; keeps what every client received."""

    def __init__(self, sequential, clients):
        self.gw = Gateway(devices=3, ids=IDS, env={"VELNA_SEQUENTIAL": "1" if sequential else "0"})
        self.clients = {}
        self.got = {}
        try:
            self.gw.start()
            for name in clients:
                make = {"n": self.gw.native, "i": self.gw.itach, "w": self.gw.web}[name[0]]
                self.clients[name] = make()
                self.got[name] = b""
        except BaseException:
            # The caller only gets to stop a run that was made.
            self.gw.stop()
            raise
        self.ev = self.gw.emu.mark()

    def sentinel(self, name):
        return (ITACH_SENTINEL if name[0] == "i" else NATIVE_SENTINEL)[0]

    def step(self, step):
        kind = step[0]
        emu = self.gw.emu
        if kind == "send":
            self.clients[step[1]].send(step[2])
            time.sleep(0.05)  # each send is a segment of its own
        elif kind == "sync":
            c = self.clients[step[1]]
            ask, answer = self.sentinel(step[1])
            c.send(ask)
            self.got[step[1]] += c.recv_until(answer, timeout=TIMEOUT)
        elif kind == "frame":
            emu.send_frame(step[1], step[2])
        elif kind == "wait_tx":
            emu.wait_event(dev=step[1], kind="transmit", since=self.ev, count=step[2])
        elif kind == "silent":
            emu.set_status(step[1], silent=True)
        elif kind == "vanish":
            emu.vanish(step[1])
        elif kind == "eof":
            c = self.clients[step[1]]
            self.assertTrue(c.wait_closed(), step)
            self.got[step[1]] += c.buf
            c.buf = b""
        elif kind == "life":
            self.gw.wait_log("Starting monitoring loop", count=step[1])

    @staticmethod
    def assertTrue(cond, what):
        if not cond:
            raise AssertionError("step %r did not happen" % (what,))

    def streams(self):
        """Each transceiver's received frames, once the emulator has been
        quiet for a while; a vanished transceiver's stream ends there."""
        emu = self.gw.emu

        def count():
            return len(emu.events(since=self.ev))
        last, quiet_since = count(), time.monotonic()
        deadline = time.monotonic() + TIMEOUT
        while time.monotonic() - quiet_since < 0.6 and time.monotonic() < deadline:
            time.sleep(0.1)
            n = count()
            if n != last:
                last, quiet_since = n, time.monotonic()
        out = {}
        for dev in range(len(IDS)):
            seq = []
            for e in emu.events(dev=dev, since=self.ev):
                if e["kind"] == "vanished":
                    break
                if e["kind"] in RECEIVED:
                    seq.append((e["kind"], e["hex"], tuple(e.get("chunks", ()))))
            out[dev] = seq
        return out


class Differential(unittest.TestCase):
    def run_one(self, sequential, clients, steps):
        run = Run(sequential, clients)
        try:
            for step in steps:
                run.step(step)
            streams = run.streams()
            return streams, dict(run.got)
        finally:
            run.gw.stop()

    def run_both(self, clients, steps):
        """The reference and the live engine, each on a gateway of its own,
        at the same time."""
        out = {}

        def run(sequential):
            try:
                out[sequential] = self.run_one(sequential, clients, steps)
            except BaseException as e:  # reported by the caller
                out[sequential] = e
        threads = [threading.Thread(target=run, args=(m,)) for m in (True, False)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        for m in (True, False):
            if isinstance(out[m], BaseException):
                raise out[m]
        return out[True], out[False]

    def test_scenarios_match_the_sequential_reference(self):
        for name, clients, steps in SCENARIOS:
            with self.subTest(scenario=name):
                (ref_streams, ref_got), (new_streams, new_got) = self.run_both(clients, steps)
                # The scenario did something on the wire.
                self.assertTrue(any(ref_streams.values()), name)
                for dev in ref_streams:
                    self.assertEqual(new_streams[dev], ref_streams[dev],
                                     "%s: transceiver %d" % (name, dev))
                self.assertEqual(new_got, ref_got, name)

    def test_lines_held_for_a_job_run_after_other_clients_earlier_lines(self):
        # The one order that side by side cannot keep: a client's later line
        # waits for its job, so another client's line that arrives meanwhile
        # reaches a shared transceiver first. Each client's own order, and
        # each transceiver's order of the jobs as they were asked for, hold.
        steps = [("silent", 1), ("send", "n1", b"QSTATVER\rQHIDCODE1002004\r"),
                 ("send", "w", b"QSTATVER\r"), ("sync", "n1"), ("sync", "w")]
        (ref, ref_got), (new, new_got) = self.run_both(["n1", "w"], steps)
        kinds = [[e[0] for e in s[0]] for s in (ref, new)]
        self.assertEqual(kinds[0], ["status", "sample", "hid", "status", "sample"])
        self.assertEqual(kinds[1], ["status", "sample", "status", "sample", "hid"])
        self.assertEqual(new_got, ref_got)


if __name__ == "__main__":
    unittest.main()
