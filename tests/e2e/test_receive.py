"""Received IR: Pronto lines to native clients, once/repeat form, web capture."""

import unittest

from harness import GatewayCase, exchange, rx_line


def frame(*pairs):
    return [v for p in pairs for v in p]


class Receive(GatewayCase):
    @classmethod
    def gateway_args(cls):
        return {"devices": 3}

    def test_frame_reaches_every_native_client_as_pronto_line(self):
        a, b, itach = self.gw.native(), self.gw.native(), self.gw.itach()
        # (00 04 00 04 cannot stand in a frame: its 04 00 would end it.)
        ticks = frame((0x012C, 0x0096), (3, 3), (5, 0), (0xFFFF, 0xFFFF), (0x012C, 2))
        want = (b"QSIRPULSE000 0000 006d 0005 0000 "
                b"00f3 0079 0004 0004 0004 0004 8000 8000 00f3 0004 \r")
        self.assertEqual(rx_line(ticks), want)
        self.gw.emu.send_frame(0, ticks)
        for c in (a, b):
            self.assertEqual(c.recv_until(b"\r"), want)
        # A frame of no complete pair still makes a line, and a trailing
        # incomplete group is not read as a pair.
        self.gw.emu.send_frames(0, [b"\x04\x00", b"\x01\x2c\x00\x96\x01\x04\x00"])
        self.assertEqual(a.recv_until(b"\r"), b"QSIRPULSE000 0000 006d 0000 0000 \r")
        self.assertEqual(a.recv_until(b"\r"), b"QSIRPULSE000 0000 006d 0001 0000 00f3 0079 \r")
        self.assertEqual(itach.recv_for(0.5), b"", "iTach clients never get received IR")

    def test_series_turns_from_once_to_repeat_form(self):
        c = self.gw.native()
        ticks = [frame((300 + k, 150)) for k in range(6)]
        # Frames 1-3 one by one (counts 0, 10, 20), frames 4 and 5 cut from one
        # read (counts 30 and 40), frame 6 alone (50).
        for k in range(3):
            self.gw.emu.send_frame(1, ticks[k])
            self.assertEqual(c.recv_until(b"\r"), rx_line(ticks[k]))
        self.gw.emu.send_frames(1, [ticks[3], ticks[4]])
        self.assertEqual(c.recv_until(b"\r"), rx_line(ticks[3]))
        self.assertEqual(c.recv_until(b"\r"), rx_line(ticks[4], repeat_form=True))
        self.gw.emu.send_frame(1, ticks[5])
        self.assertEqual(c.recv_until(b"\r"), rx_line(ticks[5], repeat_form=True))

    def test_capture_delivers_only_the_fourth_frame_to_the_web_client(self):
        native, web = self.gw.native(), self.gw.web()
        mark = self.gw.log_mark()
        self.assertEqual(exchange(native, b"QCAPNEXT\r"), b"QCAPNEXT\rOK\r")
        lines = []
        for k in range(5):
            ticks = frame((1000 + k, 500))
            self.gw.emu.send_frame(2, ticks)
            lines.append(native.recv_until(b"\r"))
        self.assertEqual(web.recv_for(0.5), lines[3])
        captured = [ln for ln in self.gw.log_lines(mark) if "Wrote webcap data" in ln]
        self.assertEqual(len(captured), 1)

    def test_capture_waits_at_one_without_a_web_client(self):
        native = self.gw.native()
        mark = self.gw.log_mark()
        self.assertEqual(exchange(native, b"QCAPNEXT\r"), b"QCAPNEXT\rOK\r")
        for k in range(6):
            self.gw.emu.send_frame(2, frame((2000 + k, 500)))
            native.recv_until(b"\r")
        self.assertFalse(self.gw.log_has("Wrote webcap data", since=mark))
        web = self.gw.web()
        ticks = frame((3000, 700))
        self.gw.emu.send_frame(2, ticks)
        line = native.recv_until(b"\r")
        self.assertEqual(web.recv_until(b"\r"), line)
        # The capture has ended: the next frame is not captured.
        self.gw.emu.send_frame(2, frame((3001, 700)))
        native.recv_until(b"\r")
        self.assertEqual(web.recv_for(0.5), b"")


if __name__ == "__main__":
    unittest.main()
