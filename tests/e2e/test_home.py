"""Devices and activities: the engine paces a transceiver by its devices'
delays, activities power devices on and off and choose their inputs side by
side, and the state they leave survives a restart without a code sent."""

import unittest

from harness import (GatewayCase, exchange, pronto_tx_ticks, tick_bytes, wait_for)

IDS = ["0a1b2c3d", "1b2c3d4e"]


def pronto(n):
    """A short code of its own for every button, so a transmission tells
    which button it was."""
    return "0000 006D 0005 0000 %04X 0020 0010 0020 0010 0020 0010 0020 0010 0400" % (0x20 + n)


BUTTONS = {"TV": ["POWER_ON", "POWER_OFF", "HDMI1", "TUNER", "MUTE"],
           "Amp": ["POWER", "TV", "STREAM", "VOL"],
           "Lamp": ["POWER_ON", "POWER_OFF"]}
CODES = {}
for dev, names in BUTTONS.items():
    for name in names:
        CODES[(dev, name)] = pronto(len(CODES))

INPUTS = {"HDMI1", "TUNER", "TV", "STREAM"}


def button_xml(dev, name):
    return '<button name="%s" pronto="%s"%s/>' % (
        name, CODES[(dev, name)], ' input="yes"' if name in INPUTS else "")


HOME = """<home>
  <device name="TV" transceiver="0A1B2C3D" inter-key="600" power-on="900" input="0"
          power="discrete">%s</device>
  <device name="Amp" transceiver="1B2C3D4E" input="500" power="toggle">%s</device>
  <device name="Lamp" transceiver="9ABCDEF0" power="discrete">%s</device>
  <group name="Both"><member device="TV"/><member device="Amp"/></group>
  <activity name="Watch TV"><use device="TV" input="HDMI1"/><use device="Amp" input="TV"/>
    <then device="TV" button="MUTE"/><then device="Amp" button="VOL"/></activity>
  <activity name="Music"><use device="Amp" input="STREAM"/></activity>
  <activity name="Lights"><use device="Lamp"/><use device="TV" input="TUNER"/></activity>
</home>
""" % tuple("".join(button_xml(d, n) for n in BUTTONS[d]) for d in ("TV", "Amp", "Lamp"))


class HomeCase(GatewayCase):
    """Two emulated transceivers and the home above."""

    @classmethod
    def gateway_args(cls):
        return {"devices": 2, "ids": IDS}

    @classmethod
    def prepare(cls, gw):
        gw.write_data("home.xml", HOME)


class Home(HomeCase):
    def setUp(self):
        super().setUp()
        self.c = self.gw.native()
        self.assertEqual(self.home(b"QHOMESYNC Off\r"), b"DONE\r")
        self.assertEqual(self.home(b"QHOMESYNC TV/off/\r"), b"DONE\r")
        self.assertEqual(self.home(b"QHOMESYNC Amp/off/\r"), b"DONE\r")

    def home(self, line):
        """What a home command answers after its echo, up to its last line
        ("DONE" or "ERR ...")."""
        self.c.send(line)
        self.assertEqual(self.c.recv_until(b"\rOK\r", timeout=30), line.rstrip(b"\r") + b"\rOK\r")
        got = b""
        while True:
            got += self.c.recv_until(b"\r", timeout=30)
            last = got[:-1].rsplit(b"\r", 1)[-1]
            if last == b"DONE" or last.startswith(b"ERR "):
                return got

    def sent(self, since, dev):
        """The buttons a transceiver transmitted since the mark, with the
        moment each began (its sample-mode frame) and ended."""
        out = []
        start = None
        for e in self.gw.emu.events(dev=dev, since=since):
            if e["kind"] == "sample" and start is None:
                start = e["t"]
            elif e["kind"] == "transmit":
                data = bytes.fromhex(e["hex"])
                which = [k for k, code in CODES.items()
                         if tick_bytes(pronto_tx_ticks(code)) in data]
                out.append((which[0] if which else None, start, e["t"]))
            elif e["kind"] == "sample" and out and out[-1][2] is not None:
                start = None
        return out

    def test_inter_key_delay_paces_plain_sends_of_every_door(self):
        ev = self.gw.emu.mark()
        other = self.gw.itach()
        line = ("QSIRPULSE ID=0A1B2C3D %s\r" % CODES[("TV", "MUTE")]).encode()
        self.assertEqual(exchange(self.c, line), b"QSIRPULSE\rOK\r")
        self.assertEqual(exchange(self.c, line.replace(b"ID=", b"id=")), b"QSIRPULSE\rOK\r")
        self.gw.emu.wait_event(dev=0, kind="transmit", since=ev, count=2)
        tx = self.sent(ev, 0)
        self.assertEqual([t[0] for t in tx], [("TV", "MUTE")] * 2)
        # The second began no sooner than the inter-key delay after the first ended.
        self.assertGreaterEqual(tx[1][1] - tx[0][2], 0.6)
        # The other transceiver has no device with a delay: not paced.
        other.send(b"sendir,1:2,1,38000,1,1,342,171,21,1500\r")
        self.assertEqual(other.recv_until(b"\r"), b"completeir,1:2,1\r")

    def test_activity_side_by_side_with_power_on_delay_then_off(self):
        ev = self.gw.emu.mark()
        self.assertEqual(self.home(b"QHOMEACTIVITY Watch TV\r"), b"DONE\r")
        tv, amp = self.sent(ev, 0), self.sent(ev, 1)
        self.assertEqual([t[0] for t in tv],
                         [("TV", "POWER_ON"), ("TV", "HDMI1"), ("TV", "MUTE")])
        self.assertEqual([t[0] for t in amp], [("Amp", "POWER"), ("Amp", "TV"), ("Amp", "VOL")])
        # The TV's input waited for its power-on delay; the amplifier did not
        # wait for the TV; its next code waited for its input delay.
        self.assertGreaterEqual(tv[1][1] - tv[0][2], 0.9)
        self.assertLess(amp[0][1], tv[1][1])
        self.assertGreaterEqual(amp[2][1] - amp[1][2], 0.5)
        self.assertEqual(self.home(b"QHOMESTATE\r"),
                         b"ACTIVITY Watch TV\rDEVICE TV/on/HDMI1\rDEVICE Amp/on/TV\r"
                         b"DEVICE Lamp/off/\rDONE\r")

        # Another activity keeps what both use, and turns off the rest.
        ev = self.gw.emu.mark()
        self.assertEqual(self.home(b"QHOMEACTIVITY Music\r"), b"DONE\r")
        self.assertEqual([t[0] for t in self.sent(ev, 0)], [("TV", "POWER_OFF")])
        self.assertEqual([t[0] for t in self.sent(ev, 1)], [("Amp", "STREAM")])

        ev = self.gw.emu.mark()
        self.assertEqual(self.home(b"QHOMEACTIVITY Off\r"), b"DONE\r")
        self.assertEqual(self.sent(ev, 0), [])
        # A toggle is pressed only because the state says it is on.
        self.assertEqual([t[0] for t in self.sent(ev, 1)], [("Amp", "POWER")])
        self.assertEqual(self.home(b"QHOMESTATE\r"),
                         b"ACTIVITY Off\rDEVICE TV/off/HDMI1\rDEVICE Amp/off/STREAM\r"
                         b"DEVICE Lamp/off/\rDONE\r")

    def test_an_activity_started_meanwhile_replaces_the_running_one(self):
        ev = self.gw.emu.mark()
        other = self.gw.native()
        self.c.send(b"QHOMEACTIVITY Watch TV\r")
        self.c.recv_until(b"\rOK\r")
        # The TV's input waits for its power-on delay meanwhile.
        self.gw.emu.wait_event(dev=0, kind="transmit", since=ev)
        other.send(b"QHOMEACTIVITY Music\r")
        self.assertEqual(self.c.recv_until(b"\r", timeout=30), b"ERR replaced by Music\r")
        self.assertEqual(other.recv_until(b"DONE\r", timeout=30), b"QHOMEACTIVITY Music\rOK\rDONE\r")
        tv = [t[0][1] for t in self.sent(ev, 0)]
        # It ended after the step under way: no extra step ran, and the state
        # says what was sent.
        self.assertIn(tv, (["POWER_ON", "POWER_OFF"], ["POWER_ON", "HDMI1", "POWER_OFF"]))
        self.assertNotIn("VOL", [t[0][1] for t in self.sent(ev, 1)])
        self.assertEqual(self.home(b"QHOMESTATE\r"),
                         b"ACTIVITY Music\rDEVICE TV/off/%s\rDEVICE Amp/on/STREAM\r"
                         b"DEVICE Lamp/off/\rDONE\r" % (b"HDMI1" if "HDMI1" in tv else b""))

    def test_resync_sets_the_state_and_sends_nothing(self):
        ev = self.gw.emu.mark()
        self.assertEqual(self.home(b"QHOMESYNC Watch TV\r"), b"DONE\r")
        self.assertEqual(self.home(b"QHOMESTATE\r"),
                         b"ACTIVITY Watch TV\rDEVICE TV/on/HDMI1\rDEVICE Amp/on/TV\r"
                         b"DEVICE Lamp/off/\rDONE\r")
        self.assertEqual(self.home(b"QHOMESYNC Amp/off\r"), b"DONE\r")
        self.assertIn(b"DEVICE Amp/off/TV\r", self.home(b"QHOMESTATE\r"))
        self.assertEqual([e for e in self.gw.emu.events(since=ev) if e["kind"] == "transmit"], [])

    def test_bad_requests_send_nothing_and_say_why(self):
        ev = self.gw.emu.mark()
        cases = [
            (b"QHOMEPRESS Nope/POWER\r", b"ERR unknown device Nope\r"),
            (b"QHOMEPRESS TV/NOPE\r", b"ERR unknown button NOPE of TV\r"),
            (b"QHOMEPRESS TV\r", b"ERR a press names device/button\r"),
            (b"QHOMEGROUP Nobody/POWER\r", b"ERR unknown group Nobody\r"),
            (b"QHOMEGROUP Both/POWER_ON\r", b"ERR unknown button POWER_ON of Amp\r"),
            (b"QHOMEACTIVITY Dancing\r", b"ERR unknown activity Dancing\r"),
            (b"QHOMESYNC TV/maybe\r",
             b"ERR resync names device/on|off[/input] of a known device\r"),
        ]
        for line, answer in cases:
            with self.subTest(line=line):
                self.assertEqual(self.home(line), answer)
        self.assertEqual([e for e in self.gw.emu.events(since=ev) if e["kind"] == "transmit"], [])

    def test_a_device_on_a_missing_transceiver_fails_while_the_others_run(self):
        ev = self.gw.emu.mark()
        self.assertEqual(self.home(b"QHOMEACTIVITY Lights\r"),
                         b"ERR Lamp/POWER_ON: transceiver 9ABCDEF0 is not attached\r")
        self.assertEqual([t[0] for t in self.sent(ev, 0)], [("TV", "POWER_ON"), ("TV", "TUNER")])
        state = self.home(b"QHOMESTATE\r")
        self.assertIn(b"DEVICE Lamp/off/\r", state)
        self.assertIn(b"DEVICE TV/on/TUNER\r", state)

    def test_group_press_reaches_every_member_at_once(self):
        ev = self.gw.emu.mark()
        self.assertEqual(self.home(b"QHOMEPRESS Amp/POWER\r"), b"DONE\r")
        self.assertEqual(self.home(b"QHOMEGROUP Both/HDMI1\r"),
                         b"ERR unknown button HDMI1 of Amp\r")
        self.assertEqual([t[0] for t in self.sent(ev, 1)], [("Amp", "POWER")])
        self.assertIn(b"DEVICE Amp/on/\r", self.home(b"QHOMESTATE\r"))


class HomeAcrossRestarts(HomeCase):
    def test_state_is_read_back_and_nothing_is_sent(self):
        c = self.gw.native()
        c.send(b"QHOMEACTIVITY Watch TV\r")
        self.assertTrue(c.recv_until(b"DONE\r", timeout=30).endswith(b"DONE\r"))
        state = exchange(c, b"QHOMESTATE\r")
        mark = self.gw.log_mark()
        c.send(b"QRESTART\r")
        self.assertTrue(c.wait_closed())
        self.gw.wait_log("Starting monitoring loop", since=mark)
        for d in range(2):
            self.gw.emu.wait_event(dev=d, kind="status_reply", since=0, count=2)
        ev = self.gw.emu.mark()
        c = self.gw.native()
        self.assertEqual(exchange(c, b"QHOMESTATE\r"), state)
        self.assertIn(b"ACTIVITY Watch TV\r", state)
        self.assertEqual([e for e in self.gw.emu.events(since=ev) if e["kind"] == "transmit"], [])

    def test_a_home_file_that_does_not_read_leaves_the_one_before(self):
        c = self.gw.native()
        self.assertIn(b"DEVICE Amp/", exchange(c, b"QHOMESTATE\r"))
        mark = self.gw.log_mark()
        self.gw.write_data("home.xml", HOME.replace('power="toggle"', 'power="sometimes"'))
        c.send(b"QHOMESTATE\r")
        got = c.recv_until(b"DONE\r", timeout=30)
        self.assertIn(b"DEVICE Amp/", got)
        wait_for(lambda: self.gw.log_has("home.xml refused, line", since=mark),
                 what="the refusal in the log")
        self.gw.write_data("home.xml", HOME)


if __name__ == "__main__":
    unittest.main()
