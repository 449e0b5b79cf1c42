"""IR transmission: device choice, repetitions, tick data and the handshake."""

import unittest

from harness import GatewayCase, ITACH_SENTINEL, exchange, pronto_tx_ticks, tick_bytes

IDS = ["0a1b2c3d", "1b2c3d4e"]


def pronto(words, once=None, rep=0):
    pairs = len(words) // 2
    head = [0, 0x6D, pairs if once is None else once, rep]
    return " ".join("%04X" % w for w in head + list(words))


SHORT = pronto([0x15, 0x40, 0x16, 0x41, 0x17, 0x42, 0x18, 0x43, 0x19, 0x44])  # 10 durations
LONG = pronto([0x15 + (i % 7) * 3 for i in range(100)])  # 100 durations, 202 bytes of tick data


class Transmit(GatewayCase):
    @classmethod
    def gateway_args(cls):
        return {"devices": 2, "ids": IDS}

    def send_native(self, text):
        """Sends one QSIRPULSE line; returns the emulator events it caused."""
        c = self.native
        ev = self.gw.emu.mark()
        self.assertEqual(exchange(c, b"QSIRPULSE " + text.encode() + b"\r"), b"QSIRPULSE\rOK\r")
        return ev

    def setUp(self):
        super().setUp()
        self.native = self.gw.native()

    def device_story(self, dev, since):
        """What the device saw from the daemon, answers left out."""
        return [e for e in self.gw.emu.events(dev=dev, since=since)
                if e["kind"] not in ("handshake", "tx_result", "status_reply")]

    def test_golden_duration_and_long_code_chunks(self):
        # 0x15 carrier periods at frequency word 006D are 25 ticks: 00 19.
        self.assertEqual(pronto_tx_ticks(SHORT)[0], 25)
        ev = self.send_native("ID=0A1B2C3D " + LONG)
        story = self.device_story(0, ev)
        self.assertEqual([e["kind"] for e in story], ["sample", "transmit", "sample"])
        tx = story[1]
        self.assertEqual(tx["chunks"], [62, 62, 62, 16])
        self.assertTrue(tx["complete"])
        self.assertEqual(bytes.fromhex(tx["hex"])[4:], tick_bytes(pronto_tx_ticks(LONG)))
        self.assertEqual(self.device_story(1, ev), [])

    def test_prefixes_choose_devices_and_transmission_count(self):
        rows = [
            ("ID=0A1B2C3D R=03 ", [3, 0]),
            ("id=1b2c3d4e ", [0, 1]),
            ("R=02 ", [2, 2]),
            ("R=09 ", [4, 4]),
            ("R=00 ", [1, 1]),
            ("", [1, 1]),
            ("ID=0A1B2C3E ", [0, 0]),       # no such device
            ("R=02 ID=0A1B2C3D ", [0, 0]),  # the identifier must come first
        ]
        want = tick_bytes(pronto_tx_ticks(SHORT))
        for prefix, counts in rows:
            with self.subTest(prefix=prefix):
                ev = self.send_native(prefix + SHORT)
                for dev, n in enumerate(counts):
                    story = self.device_story(dev, ev)
                    expect = ["sample", "transmit"] * n + (["sample"] if n else [])
                    self.assertEqual([e["kind"] for e in story], expect, "device %d" % dev)
                    for tx in story[1::2]:
                        self.assertEqual(bytes.fromhex(tx["hex"])[4:], want)
                        self.assertEqual(tx["chunks"], [len(want)])

    def test_sendir_timing_list_ticks(self):
        itach = self.gw.itach()
        ev = self.gw.emu.mark()
        got = exchange(itach, b"sendir,1:1,1,38000,1,1,342,171,21,64\r", ITACH_SENTINEL)
        self.assertEqual(got, b"completeir,1:1,1\r")
        tx = self.gw.emu.events(dev=0, kind="transmit", since=ev)
        self.assertEqual(len(tx), 1)
        self.assertEqual(tx[0]["hex"], "26 25 24 03 01 a5 00 d2 00 19 00 4e ff ff")
        self.assertEqual(self.gw.emu.events(dev=1, kind="transmit", since=ev), [])

    def test_request_counts_other_than_62(self):
        rows = [
            (100, "ID=1B2C3D4E " + LONG, "Handshake not 62:100", 1, [100, 100, 2]),
            (0, "ID=1B2C3D4E R=02 " + SHORT, "Failed to handshake write 1", 2, []),
            ("none", "ID=1B2C3D4E R=02 " + SHORT, "Failed to handshake write 0", 2, []),
            ("garbage", "ID=1B2C3D4E " + SHORT, "Failed to handshake write 3", 1, []),
        ]
        for mode, text, message, n, chunks in rows:
            with self.subTest(mode=mode):
                self.gw.emu.set_handshake(1, mode)
                try:
                    mark = self.gw.log_mark()
                    ev = self.send_native(text)
                finally:
                    self.gw.emu.set_handshake(1, 62)
                self.assertTrue(self.gw.log_has(message, since=mark), message)
                story = self.device_story(1, ev)
                # A fresh handshake for every transmission, no tick byte after
                # a refused one, and sample mode at the end in every case.
                self.assertEqual([e["kind"] for e in story],
                                 ["sample", "transmit"] * n + ["sample"])
                for tx in story[1::2]:
                    self.assertEqual(tx["chunks"], chunks)
                    self.assertEqual(tx["complete"], bool(chunks))
                if chunks:
                    self.assertEqual(bytes.fromhex(story[1]["hex"])[4:],
                                     tick_bytes(pronto_tx_ticks(LONG)))


if __name__ == "__main__":
    unittest.main()
