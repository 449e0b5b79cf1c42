"""Slow work runs beside the loop: transceivers' jobs at once, children as
sources. Only the client that asked waits; the others, and the asking
client's own order, are served as before."""

import signal
import time
import unittest

from harness import TIMEOUT, Gateway, GatewayCase, exchange, recorder, wait_for

IDS = ["0a1b2c3d", "1b2c3d4e", "2c3d4e5f"]
CODE = "0000 006D 0000 0006 0015 0040 0015 0040 0015 0015 0015 0040 0015 0015 0015 0400"
STATZK = b"QSTATZK\rOK\r1 0\r"
# Far above a reply that is not held up (well under a millisecond here), far
# below the 2 s the slow work takes.
BOUND = 0.5


class Children(GatewayCase):
    @classmethod
    def gateway_args(cls):
        return {"devices": 2, "ids": IDS[:2], "creds": "0 someuser somepass\n",
                "env": {"VELNA_FLASH_LIMIT": "1"}}

    def test_account_script_holds_only_its_client(self):
        self.gw.write_python("test_account.py",
                             "#!/usr/bin/env python3\nimport time\ntime.sleep(2)\nprint('Success')\n")
        asker, other = self.gw.native(), self.gw.native()
        t0 = time.monotonic()
        # The line after the command waits for the command's result.
        asker.send(b"QZKCHECK\rQSIRSTOP\r")
        for _ in range(3):
            t = time.monotonic()
            self.assertEqual(exchange(other, b"QSTATZK\r"), STATZK)
            self.assertLess(time.monotonic() - t, BOUND)
        self.assertEqual(asker.recv_until(b"QSIRSTOP\rNAK\r"),
                         b"QZKCHECK\rOK\r1\rQSIRSTOP\rNAK\r")
        self.assertGreater(time.monotonic() - t0, 1.5)

    def test_flasher_past_its_limit_is_stopped_and_the_life_restarts(self):
        self.gw.write_wd("fw_update", recorder(self.gw.fw_log, "time.sleep(30)"))
        mark = self.gw.log_mark()
        asker, other = self.gw.native(), self.gw.native()
        asker.send(b"QUPDATEFW\r")
        self.assertEqual(asker.recv_until(b"QUPDATEFW\rOK\r"), b"QUPDATEFW\rOK\r")
        # The others are served while the flasher runs.
        t = time.monotonic()
        self.assertEqual(exchange(other, b"QSTATZK\r"), STATZK)
        self.assertLess(time.monotonic() - t, BOUND)
        self.assertEqual(asker.recv_until(b"DONE RESTARTING\r", timeout=TIMEOUT),
                         b"DONE RESTARTING\r")
        stopped = [ln for ln in self.gw.log_lines(mark) if "Flasher did not end" in ln]
        self.assertEqual(stopped, ["error: Flasher did not end within 1 s and was stopped"] * 2)
        self.gw.wait_log("Starting monitoring loop", since=mark)
        self.gw.close_clients()


class Transceivers(GatewayCase):
    @classmethod
    def gateway_args(cls):
        return {"devices": 3, "ids": IDS, "hold_result": True}

    def test_send_without_identifier_runs_on_every_transceiver_at_once(self):
        c = self.gw.native()
        ev = self.gw.emu.mark()
        self.assertEqual(exchange(c, ("QSIRPULSE R=02 %s\r" % CODE).encode()), b"QSIRPULSE\rOK\r")
        events = self.gw.emu.events(since=ev)
        first_result = min(e["seq"] for e in events if e["kind"] == "tx_result")
        for dev in range(3):
            starts = [e["seq"] for e in events if e["dev"] == dev and e["kind"] == "sample"]
            # Every transceiver had begun before the first one finished.
            self.assertLess(starts[0], first_result, dev)
            self.assertEqual(len([e for e in events if e["dev"] == dev
                                  and e["kind"] == "transmit" and e["complete"]]), 2)


class Termination(unittest.TestCase):
    def test_sigterm_lets_the_repetition_under_way_finish(self):
        gw = Gateway(devices=2, ids=IDS[:2], hold_result=True)
        try:
            gw.start()
            c = gw.native()
            ev = gw.emu.mark()
            c.send(("QSIRPULSE ID=0A1B2C3D R=04 %s\r" % CODE).encode())
            gw.emu.wait_event(dev=0, kind="transmit", since=ev)
            gw.proc.send_signal(signal.SIGTERM)
            self.assertEqual(gw.proc.wait(TIMEOUT), 0)
            txs = gw.emu.events(dev=0, kind="transmit", since=ev)
            self.assertTrue(all(e["complete"] for e in txs), txs)
            self.assertLess(len(txs), 4)
            # Back to sample mode after the last repetition, then default mode.
            kinds = [e["kind"] for e in gw.emu.events(dev=0, since=ev)
                     if e["kind"] in ("sample", "default", "transmit")]
            self.assertEqual(kinds[-3:], ["transmit", "sample", "default"])
            gw.emu.wait_event(dev=1, kind="default", since=ev)
        finally:
            gw.stop()


if __name__ == "__main__":
    unittest.main()
