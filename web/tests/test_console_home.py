#!/usr/bin/env python3
"""The console's home routes over HTTP, against the real velna_web in front
of the real daemon on emulated transceivers: what the home holds, presses,
activities and the state they leave, and requests the gateway refuses.

Environment: VELNA_APP, VELNA_LANPOKE, VELNA_WEB, VELNA_SOURCE_DIR.
"""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import gateway_fixture  # noqa: E402

ON, OFF, HDMI = (gateway_fixture.code(0x20), gateway_fixture.code(0x40),
                 gateway_fixture.code(0x60))
HOME = """<home>
  <device name="Living room TV" transceiver="0A1B2C3D" power="discrete">
    <button name="POWER_ON" pronto="%s"/><button name="POWER_OFF" pronto="%s"/>
    <button name="HDMI1" pronto="%s" input="yes"/></device>
  <activity name="Watch TV"><use device="Living room TV" input="HDMI1"/></activity>
</home>
""" % (ON, OFF, HDMI)


class ConsoleHomeTest(gateway_fixture.ConsoleCase):
    HOME = HOME

    def transmitted(self, since):
        return [bytes.fromhex(e["hex"]) for e in self.fx.gw.emu.events(dev=0, since=since)
                if e["kind"] == "transmit"]

    def ticks(self, pronto):
        return gateway_fixture.harness.tick_bytes(gateway_fixture.harness.pronto_tx_ticks(pronto))

    def test_the_home_presses_and_an_activity_with_its_state(self):
        status, home = self.call("GET", "/api/home")
        self.assertEqual(status, 200)
        self.assertEqual([d["name"] for d in home["devices"]], ["Living room TV"])
        self.assertEqual([(b["name"], b["input"]) for b in home["devices"][0]["buttons"]],
                         [("POWER_ON", False), ("POWER_OFF", False), ("HDMI1", True)])
        self.assertEqual(home["activities"][0]["uses"], [{"device": "Living room TV",
                                                          "input": "HDMI1"}])

        ev = self.fx.gw.emu.mark()
        self.assertEqual(self.call("POST", "/api/home/activity", {"name": "Watch TV"}),
                         (200, {"ok": True}))
        sent = self.transmitted(ev)
        self.assertEqual(len(sent), 2)
        self.assertIn(self.ticks(ON), sent[0])
        self.assertIn(self.ticks(HDMI), sent[1])
        self.assertEqual(self.call("GET", "/api/home/state"), (200, {
            "activity": "Watch TV",
            "devices": [{"name": "Living room TV", "power": "on", "input": "HDMI1"}]}))

        ev = self.fx.gw.emu.mark()
        self.assertEqual(self.call("POST", "/api/home/press",
                                   {"device": "Living room TV", "button": "POWER_OFF"}),
                         (200, {"ok": True}))
        self.assertEqual(len(self.transmitted(ev)), 1)
        self.assertEqual(self.call("POST", "/api/home/resync",
                                   {"device": "Living room TV", "power": "on", "input": None}),
                         (200, {"ok": True}))
        self.assertEqual(self.call("GET", "/api/home/state")[1]["devices"][0]["power"], "on")

    def test_refusals_name_what_is_wrong_and_send_nothing(self):
        ev = self.fx.gw.emu.mark()
        cases = [
            ("/api/home/press", {"device": "Kitchen TV", "button": "POWER_ON"}, 409,
             "unknown device Kitchen TV"),
            ("/api/home/press", {"device": "Living room TV", "button": "HDMI9"}, 409,
             "unknown button HDMI9 of Living room TV"),
            ("/api/home/activity", {"name": "Dance"}, 409, "unknown activity Dance"),
            ("/api/home/group", {"group": "All", "button": "POWER_ON"}, 409, "unknown group All"),
            ("/api/home/press", {"device": "TV/POWER_ON", "button": "X"}, 400, None),
            ("/api/home/press", {"device": "TV\r", "button": "X"}, 400, None),
            ("/api/home/resync", {"device": "Living room TV", "power": "maybe"}, 400,
             "The field power is on or off."),
        ]
        for path, body, want, error in cases:
            with self.subTest(path=path, body=body):
                status, got = self.call("POST", path, body)
                self.assertEqual(status, want, got)
                if error:
                    self.assertEqual(got["error"], error)
        self.assertEqual(self.transmitted(ev), [])


if __name__ == "__main__":
    unittest.main()
