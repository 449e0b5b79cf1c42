"""The supervised cloud agent: start, pipes, recognised codes, restarts."""

import array
import fcntl
import os
import termios
import time
import unittest

from harness import MUUID, TIMEOUT, GatewayCase, exchange, read_json_lines, rx_line, wait_for

AGENT = "../../python/runOrvantaVelna.py"
TICKS = [342, 171, 21, 21, 21, 64, 21, 21, 21, 64, 21, 21, 21, 64, 21, 1500]
STORED = rx_line(TICKS)[13:].strip().decode()  # the Pronto text the frame turns into


class Agent(GatewayCase):
    @classmethod
    def gateway_args(cls):
        return {"devices": 1, "ids": ["0a1b2c3d"], "creds": "1 user1 pass1\n",
                "agent_restart": 2, "restart_pause": 0}

    @classmethod
    def prepare(cls, gw):
        with open(gw.path("agent_cmds"), "w") as f:
            f.write("QSTATZK\r")
        gw.write_data("rxcodes.xml", """<rx><device><devid>0A1B2C3D</devid><devtype>0</devtype>
            <Codes><type>0</type><number>5</number><data>%s</data></Codes></device></rx>"""
                      % STORED.replace(" ", "_"))
        gw.write_data("srcdefs.xml", "<d><def><name>POWER</name><number>5</number></def></d>")

    def starts(self):
        return read_json_lines(self.gw.path("agent_starts.log"))

    def agent_input(self):
        try:
            with open(self.gw.path("agent_stdin.log"), "rb") as f:
                return f.read()
        except FileNotFoundError:
            return b""

    def statzk(self, client, want):
        return wait_for(lambda: exchange(client, b"QSTATZK\r") == b"QSTATZK\rOK\r" + want,
                        what="QSTATZK reply " + repr(want))

    def test_1_agent_runs_with_its_arguments_and_is_answered(self):
        starts = wait_for(self.starts, what="the agent's start")
        self.assertEqual(starts[0]["argv"], [AGENT, "user1", "pass1", MUUID])
        wait_for(lambda: b"QSTATZK\rOK\r1 1\r" in self.agent_input(), what="the agent's answer")
        self.assertEqual(self.agent_input(), b"QSTATZK\rOK\r1 1\r")
        self.assertFalse(self.gw.log_has("pass1"), "the password reached the log")

    def test_2_recognised_code_reaches_the_agent_before_native_clients(self):
        native = self.gw.native()
        pid = self.starts()[-1]["pid"]
        before = self.agent_input()
        hold, held = self.gw.path("agent_hold"), self.gw.path("agent_held")
        open(hold, "w").close()
        try:
            wait_for(lambda: os.path.exists(held), what="the agent to stop reading")
            self.gw.emu.send_frame(0, TICKS)
            self.assertEqual(native.recv_until(b"\r"), rx_line(TICKS))
            # The native line is here; the name must already wait in the
            # agent's pipe, unread.
            fd = os.open("/proc/%d/fd/0" % pid, os.O_RDONLY | os.O_NONBLOCK)
            try:
                pending = array.array("i", [0])
                fcntl.ioctl(fd, termios.FIONREAD, pending)
            finally:
                os.close(fd)
            self.assertEqual(pending[0], len(b"QSIRNCODE POWER\r"))
        finally:
            os.remove(hold)
            os.remove(held)
        wait_for(lambda: self.agent_input() == before + b"QSIRNCODE POWER\r",
                 what="the code's name at the agent")
        # A frame the database does not know reaches the clients only.
        self.gw.emu.send_frame(0, [900, 900] * 8)
        native.recv_until(b"\r")
        time.sleep(0.3)
        self.assertEqual(self.agent_input(), before + b"QSIRNCODE POWER\r")

    def test_3_ended_agent_is_restarted_after_the_countdown(self):
        native = self.gw.native()
        count = len(self.starts())
        quit_file = self.gw.path("agent_quit")
        open(quit_file, "w").close()
        t_quit = time.monotonic()
        try:
            self.statzk(native, b"1 0\r")
        finally:
            os.remove(quit_file)
        starts = wait_for(lambda: len(self.starts()) > count and self.starts(),
                          timeout=TIMEOUT + 6, what="the agent's restart")
        self.assertEqual(len(starts), count + 1)
        self.assertGreaterEqual(starts[-1]["t"] - t_quit, 1.5,
                                "restarted before the countdown ran out")
        self.assertEqual(starts[-1]["argv"], [AGENT, "user1", "pass1", MUUID])
        self.statzk(native, b"1 1\r")

    def test_4_agent_ended_by_a_gateway_restart_arms_no_countdown(self):
        native = self.gw.native()
        count = len(self.starts())
        mark = self.gw.log_mark()
        native.send(b"QRESTART\r")
        self.assertEqual(native.recv_until(b"QRESTART\rOK\r"), b"QRESTART\rOK\r")
        self.assertTrue(native.wait_closed())
        self.gw.wait_log("Starting monitoring loop", since=mark)
        wait_for(lambda: len(self.starts()) == count + 1, what="the new life's agent")
        # Longer than the countdown and the pause an interrupted wait costs.
        time.sleep(2 + 4 + 1.5)
        self.assertEqual(len(self.starts()), count + 1, "an extra agent was started")
        self.statzk(self.gw.native(), b"1 1\r")


class Credentials(GatewayCase):
    @classmethod
    def gateway_args(cls):
        return {"devices": 0, "creds": "", "restart_pause": 0}

    def test_short_or_disabled_credentials_start_nothing(self):
        rows = [
            ("1 abc pass1\n", False),
            ("1 user1 abc\n", False),
            ("0 user1 pass1\n", False),
            ("\n", False),
            ("1 abcd efgh\n", True),
        ]
        for creds, runs in rows:
            with self.subTest(creds=creds):
                self.gw.write_data("vm_firebase.txt", creds)
                mark = self.gw.log_mark()
                native = self.gw.native()
                native.send(b"QRESTART\r")
                self.assertEqual(native.recv_until(b"QRESTART\rOK\r"), b"QRESTART\rOK\r")
                self.assertTrue(native.wait_closed())
                self.gw.wait_log("Starting monitoring loop", since=mark)
                self.assertEqual(self.gw.log_has("Starting Orvanta Cloud", since=mark), runs)
                want = b"1 1\r" if runs else b"1 0\r"
                self.assertEqual(exchange(self.gw.native(), b"QSTATZK\r"), b"QSTATZK\rOK\r" + want)


if __name__ == "__main__":
    unittest.main()
