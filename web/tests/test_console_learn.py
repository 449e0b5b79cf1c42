#!/usr/bin/env python3
"""The console's learning from several presses over HTTP, against the real
velna_web in front of the real daemon on emulated transceivers: a frame whose
last space is exactly 1024 ticks (the bytes that also end a frame) reaches
the console as the frame without its last pair and a line of no pairs; the
presses are still analysed, to the code they were made from.

Environment: VELNA_APP, VELNA_LANPOKE, VELNA_WEB, VELNA_SOURCE_DIR.
"""

import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import gateway_fixture  # noqa: E402

TICK_US = 1e6 / 46875
FRAME_END_TICKS = 0x0400  # a space of this many ticks is written 04 00


def sony15_ticks(device, function, last_space):
    """One Sony15 frame from its published timings (600 us units), in ticks,
    its last space given in ticks."""
    us = [2400, 600]
    for value, width in ((function, 7), (device, 8)):
        for i in range(width):
            us += [1200 if value >> i & 1 else 600, 600]
    ticks = [round(d / TICK_US) for d in us]
    ticks[-1] = last_space
    return ticks


class ConsoleLearnTest(gateway_fixture.ConsoleCase):
    def frames_after(self, since, want, besides=None):
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            status, got = self.call("GET", "/api/learn?since=%d" % since)
            self.assertEqual(status, 200)
            got["frames"] = [f for f in got["frames"] if f["pronto"] != besides]
            if len(got["frames"]) >= want:
                return got["frames"]
            time.sleep(0.1)
        self.fail("the console kept %d frames, not %d" % (len(got["frames"]), want))

    def test_a_frame_cut_at_its_last_space_is_joined_not_refused(self):
        status, got = self.call("POST", "/api/learn", {"action": "listen"})
        self.assertEqual(status, 200)
        whole = sony15_ticks(151, 26, 1000)
        cut = sony15_ticks(151, 26, FRAME_END_TICKS)
        # The gateway takes the console's connection in its own time: a frame
        # that arrives shows it is there.
        # A probe of its own shape, so that one late to arrive is told apart.
        probe = [300, 150, 300, 1500]
        since = got["seq"]
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            self.fx.gw.emu.send_frames(0, [probe])
            time.sleep(0.3)
            status, got = self.call("GET", "/api/learn?since=%d" % since)
            if got["frames"]:
                break
        start = got["seq"]
        probe_text = got["frames"][0]["pronto"]
        # Three presses of three frames; two frames end on a 1024-tick space.
        presses = [[whole, whole, whole], [whole, cut, whole], [cut, whole, whole]]
        self.fx.gw.emu.send_frames(0, [f for p in presses for f in p])
        frames = self.frames_after(start, 11, besides=probe_text)
        texts = [f["pronto"] for f in frames]
        # As the framing gives them: the cut frame one pair short, then no pairs.
        self.assertEqual(texts[4].split()[4:], texts[0].split()[4:-2])
        self.assertEqual(texts[5], "0000 006d 0000 0000")
        self.assertEqual(texts[8], "0000 006d 0000 0000")
        seqs = [f["seq"] for f in frames]
        ranges = [[seqs[0], seqs[2]], [seqs[3], seqs[6]], [seqs[7], seqs[10]]]
        status, r = self.call("POST", "/api/learn", {"action": "analyse", "presses": ranges})
        self.assertEqual(status, 200, r)
        self.assertEqual(r["protocol"], "Sony15 D=151 F=26")
        self.assertEqual(r["odd_presses"], [])
        self.assertGreaterEqual(r["score"], 90)
        self.call("POST", "/api/learn", {"action": "stop"})


if __name__ == "__main__":
    unittest.main()
