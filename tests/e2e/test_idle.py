"""An idle daemon sleeps in its wait: nothing a client, a child or the agent
leaves behind when it goes away keeps the loop turning. Each case leaves the
daemon with one such remnant (a hung-up socket, a pipe at its end whose
writer lives on, a child's end, a restart countdown) and counts the processor
time the daemon uses while nobody asks it anything.

Processor time, not wall-clock time: a loaded machine slows an idle daemon
down without making it use more of it, while a loop that never waits uses
all it is given."""

import os
import socket
import struct
import time
import unittest

from harness import GatewayCase, read_json_lines, recorder, wait_for

IDS = ["0a1b2c3d", "1b2c3d4e"]
IDLE_S = 3.0
# What an idle daemon may use of the idle spell: its timers and the
# transceivers' sample frames take a few milliseconds a second, a spinning
# loop takes a large part of a core.
IDLE_SHARE = 0.1
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")

# Lives on after closing its output: the pipe it was given is at its end
# while its writer's process still runs.
OUTPUT_CLOSER = r'''#!/usr/bin/env python3
import json, os, sys, time
with open(%(log)r, "a") as f:
    f.write(json.dumps({"argv": sys.argv, "pid": os.getpid()}) + "\n")
os.write(1, %(out)r)
os.close(1)
os.close(2)
time.sleep(%(life)d)
'''

TXCODES = """<txcodes><device><devid>0A1B2C3D</devid>
  <Codes><type>2</type><number>3</number><data>wol://127.0.0.1:9/001a2b3c4d5e</data></Codes>
</device></txcodes>
"""


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    # utime and stime: fields 14 and 15 of the whole line
    return (int(fields[11]) + int(fields[12])) / CLOCK_TICKS


class IdleDaemon(GatewayCase):
    # The tests run in the order of their names; each leaves its remnants
    # in place for the ones after it.

    @classmethod
    def gateway_args(cls):
        # The agent is not started again within the test: its restart
        # countdown runs the whole time.
        return {"devices": 2, "ids": IDS, "creds": "1 user1 pass1\n", "agent_restart": 3600,
                "restart_pause": 0}

    @classmethod
    def prepare(cls, gw):
        gw.write_data("txcodes.xml", TXCODES)
        life = 60
        gw.write_python("runOrvantaVelna.py", OUTPUT_CLOSER % {
            "log": gw.path("agent.log"), "out": b"", "life": life})
        gw.write_python("test_account.py", OUTPUT_CLOSER % {
            "log": gw.path("account.log"), "out": b"1\n", "life": life})
        gw.write_wd("lanpoke", OUTPUT_CLOSER % {"log": gw.path("lanpoke.log"), "out": b"",
                                                "life": life})

    def assert_idle(self, what):
        pid = self.gw.proc.pid
        before = cpu_seconds(pid)
        time.sleep(IDLE_S)
        used = cpu_seconds(pid) - before
        if os.environ.get("VELNA_IDLE_SHOW"):
            print("%s: %.3f s" % (what, used))
        self.assertTrue(self.gw.alive())
        self.assertLess(used, IDLE_S * IDLE_SHARE,
                        "%s: the daemon used %.2f s of processor time in %.1f s of idling"
                        % (what, used, IDLE_S))

    def drop(self, client):
        """Closes a client here, so that the daemon sees it leave."""
        self.gw.clients.remove(client)
        client.close()

    def test_0_quiet_daemon_with_quiet_clients(self):
        self.gw.native()
        self.gw.itach()
        self.assert_idle("clients connected and silent")

    def test_1_agent_that_closed_its_output_and_lives_on(self):
        wait_for(lambda: read_json_lines(self.gw.path("agent.log")), what="the agent's start")
        self.gw.wait_log("Closing FIREBASE socket")
        self.assert_idle("agent alive with its output closed")

    def test_2_clients_that_hung_up(self):
        mark = self.gw.log_mark()
        half = self.gw.native()
        half.sock.shutdown(socket.SHUT_WR)  # half-closed, kept open on this side
        reset = self.gw.itach()
        reset.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.drop(reset)  # ends with a reset
        self.drop(self.gw.web())
        # A client that leaves while its transmission is under way: the
        # daemon holds its connection unread meanwhile.
        self.gw.emu.set_handshake(1, "none")
        held = self.gw.native()
        held.send(b"QSIRPULSE ID=1B2C3D4E R=04 0000 006D 0002 0000 0015 0016 0017 0018\r")
        held.recv_until(b"QSIRPULSE\rOK\r")
        self.drop(held)
        self.gw.wait_log("Closing TCP socket", since=mark, count=2)
        self.gw.wait_log("Closing GC socket", since=mark)
        self.gw.wait_log("Closing web socket", since=mark)
        self.assert_idle("clients hung up")
        self.gw.emu.set_handshake(1, 62)

    def test_3_children_that_closed_their_output_and_live_on(self):
        action, account = self.gw.native(), self.gw.native()
        action.send(b"QSIRCODE003\r")
        action.recv_until(b"QSIRCODE003\rOK\r")
        account.send(b"QZKCHECK\r")
        for log in ("account.log", "lanpoke.log"):
            wait_for(lambda: read_json_lines(self.gw.path(log)), what="the start of " + log)
        self.assert_idle("account script and action alive with their output closed")
        # The end of the script's output, not of the script, gave the answer.
        self.assertTrue(self.gw.alive())
        self.assertRegex(account.recv_until(b"OK\r").decode() + account.recv_until(b"\r").decode(),
                         r"^QZKCHECK\rOK\r\d\r$")
        self.assertTrue(all(os.path.exists("/proc/%d" % r["pid"]) for log in
                            ("account.log", "lanpoke.log")
                            for r in read_json_lines(self.gw.path(log))),
                        "the children were to outlive the idle spell")

if __name__ == "__main__":
    unittest.main()
