"""The iTach learner: get_IRL, the learned sendir lines, stop_IRL and the end
of a connection, and a learned line sent back to the gateway."""

import unittest

from harness import ITACH_SENTINEL, GatewayCase, exchange, rx_line

# One transceiver tick in us, and one carrier period of frequency word 006D.
TICK_US = 1e6 / 46875
PERIOD_US = 0x6D * 0.241246


def nec_ticks(device, function):
    """An NEC frame from its published timings, in transceiver ticks."""
    us = [9000, 4500]
    for byte in (device, device ^ 0xFF, function, function ^ 0xFF):
        for i in range(8):
            us += [560, 1690 if byte >> i & 1 else 560]
    us += [560, 40000]
    return [round(d / TICK_US) for d in us]


def pronto_durations(line):
    """The durations of a native receive line, in carrier periods."""
    words = line.decode().split()[1:]
    return [int(w, 16) for w in words[4:]]


class Learner(GatewayCase):
    @classmethod
    def gateway_args(cls):
        return {"devices": 1, "ids": ["0a1b2c3d"]}

    def setUp(self):
        super().setUp()
        self.native = self.gw.native()

    def play(self, ticks):
        """Plays a frame; returns the native line it becomes."""
        self.gw.emu.send_frame(0, ticks)
        line = self.native.recv_until(b"\r")
        self.assertEqual(line, rx_line(ticks))
        return line

    def test_learned_line_carries_the_pronto_durations_and_replays_the_frame(self):
        itach = self.gw.itach()
        self.assertEqual(exchange(itach, b"get_IRL\r", ITACH_SENTINEL), b"IR Learner Enabled\r")
        ticks = nec_ticks(0x04, 0x08)
        line = self.play(ticks)
        learned = itach.recv_until(b"\r")
        head = b"sendir,1:1,1,38029,1,1,"
        self.assertTrue(learned.startswith(head), learned)
        durations = [int(v) for v in learned[len(head):-1].split(b",")]
        self.assertEqual(durations, pronto_durations(line))
        self.assertEqual(len(durations), len(ticks))

        # Sent back, it transmits the received durations within rounding: a
        # Pronto duration is the received one cut to whole carrier periods,
        # and the engine's own conversion rounds to a tick.
        mark = self.gw.emu.mark()
        self.assertEqual(exchange(itach, learned, ITACH_SENTINEL), b"completeir,1:1,1\r")
        self.gw.emu.wait_event(dev=0, kind="transmit", since=mark)
        sent = self.gw.emu.events(kind="transmit", since=mark)[0]["ticks"]
        self.assertEqual(len(sent), len(ticks))
        for i, (got, want) in enumerate(zip(sent, ticks)):
            got_us, want_us = got * TICK_US, want * TICK_US
            self.assertLessEqual(abs(got_us - want_us), PERIOD_US + TICK_US + 0.002 * want_us,
                                 "duration %d: %.1f us sent, %.1f us received" % (i, got_us, want_us))

    def test_learning_ends_at_stop_irl_and_with_the_connection(self):
        frame = [300, 150, 60, 150, 20, 40]
        other = self.gw.itach()  # never asks: never learns
        itach = self.gw.itach()
        rows = [
            (b"get_IR", b"IR,1:1,IR_BLASTER\r"),  # the port query is unchanged
            (b"get_IRL,1:1", b"IR Learner Enabled\r"),
        ]
        for ask, reply in rows:
            self.assertEqual(exchange(itach, ask + b"\r", ITACH_SENTINEL), reply)
        self.play(frame)
        self.assertTrue(itach.recv_until(b"\r").startswith(b"sendir,1:1,1,38029,1,1,"))

        self.assertEqual(exchange(itach, b"stop_IRL\r", ITACH_SENTINEL), b"IR Learner Disabled\r")
        self.play(frame)
        self.assertEqual(itach.recv_for(0.5), b"")
        self.assertEqual(other.recv_for(0.1), b"")

        # Closing the connection ends learning too: the next client, which
        # gets the freed slot (and likely the same descriptor), learns nothing.
        self.assertEqual(exchange(itach, b"get_IRL\r", ITACH_SENTINEL), b"IR Learner Enabled\r")
        mark = self.gw.log_mark()
        self.gw.clients.remove(itach)
        itach.close()
        self.gw.wait_log(self.gw.CLOSE_TEXT["itach"], since=mark)
        after = self.gw.itach()
        self.assertEqual(exchange(after, b"getversion\r", ITACH_SENTINEL), b"version,0,1.0\r")
        self.play(frame)
        self.assertEqual(after.recv_for(0.5), b"")
        self.assertEqual(other.recv_for(0.1), b"")


if __name__ == "__main__":
    unittest.main()
