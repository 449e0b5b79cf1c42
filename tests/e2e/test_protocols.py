"""Both command languages against the running daemon, byte for byte."""

import os
import time
import unittest

from harness import (ITACH_SENTINEL, Gateway, GatewayCase, exchange, pronto_tx_ticks,
                     read_json_lines, recorder, tick_bytes)

# Slot 0 ranks second on the iTach side: its identifier is the larger one.
IDS = ["1b2c3d4e", "0a1b2c3d"]


def code(first):
    return "0000 006D 0005 0000 " + " ".join("%04X" % (first + k) for k in range(10))


CODE_A5, CODE_A7, CODE_B5 = code(0x15), code(0x30), code(0x50)


def xml_code(number, data, type_=0):
    return ("<Codes><type>%d</type><number>%d</number><data>%s</data></Codes>"
            % (type_, number, data.replace(" ", "_") if type_ == 0 else data))


TXCODES = """<?xml version="1.0"?>
<txcodes>
  <device><devid>0A1B2C3D</devid>%s%s%s%s%s%s</device>
  <device>%s<devid>1B2C3D4E</devid></device>
</txcodes>
""" % (xml_code(5, CODE_A5), xml_code(7, CODE_A7),
       xml_code(20, "wol://127.0.0.1:9/001122334455", 2),
       xml_code(21, "tcp://127.0.0.1:9/a b", 2),
       xml_code(22, "WOL://127.0.0.1:9/001122334455", 2),
       xml_code(23, "http://127.0.0.1:9/x?a=1&amp;b='2'", 2),
       xml_code(5, CODE_B5))

SRCDEFS = "<defs><def><name>POWER</name><number>5</number></def></defs>"
SINKDEFS = "<defs><def><name>VOLUP</name><number>7</number></def></defs>"

SENDIR = b"sendir,1:1,1,38000,1,1,342,171,21,64\r"


class Protocols(GatewayCase):
    @classmethod
    def gateway_args(cls):
        return {"devices": 2, "ids": IDS}

    @classmethod
    def prepare(cls, gw):
        gw.write_data("txcodes.xml", TXCODES)
        gw.write_data("srcdefs.xml", SRCDEFS)
        gw.write_data("sinkdefs.xml", SINKDEFS)
        cls.actions = gw.path("actions.log")
        # Stand-ins for the action programs: they record their arguments and
        # take their time, so a launcher that waits for them is seen.
        body = "time.sleep(6)"
        gw.write_wd("lanpoke", recorder(cls.actions, body))
        fake_bin = gw.path("fakebin")
        os.makedirs(fake_bin)
        with open(os.path.join(fake_bin, "curl"), "w") as f:
            f.write(recorder(cls.actions, body))
        os.chmod(os.path.join(fake_bin, "curl"), 0o755)
        gw.env["PATH"] = fake_bin + os.pathsep + gw.env.get("PATH", "")

    def setUp(self):
        super().setUp()
        self.native = self.gw.native()

    def transmissions(self, since):
        """{slot: [tick data bytes of each transmission]}."""
        out = {}
        for e in self.gw.emu.events(kind="transmit", since=since):
            out.setdefault(e["dev"], []).append(bytes.fromhex(e["hex"])[4:])
        return out

    def test_native_command_table(self):
        statver = b"VELNA 1.1\r1.05 1b2c3d4e\r1.05 0a1b2c3d\r"
        rows = [
            (b"QSTATVER", b"QSTATVER\rOK\r" + statver),
            (b"QSTATVERX", b"QSTATVERX\rOK\r" + statver),
            (b"QCAPNEXT", b"QCAPNEXT\rOK\r"),
            (b"QZKCREATE", b"QZKCREATE\rOK\r0\r"),
            (b"QZKEMAIL", b"QZKEMAIL\rOK\r0\r"),
            (b"QZKRESET", b"QZKRESET\rOK\r0\r"),
            (b"QZKCHECK", b"QZKCHECK\rOK\r0\r"),
            (b"QSTATZK", b"QSTATZK\rOK\r1 0\r"),
            (b"QSIRPULSE 0000 006D 00", b"QSIRPULSE\rOK\r"),
            (b"QHIDCODE10020", b"QHIDCODE10020\rOK\r"),
            (b"QSIRSTART", b"QSIRSTART\rNAK\r"),
            (b"QSIRSTOP", b"QSIRSTOP\rNAK\r"),
            (b"QDIRCODE999", b"QDIRCODE999\rOK\r"),
            (b"QSIRCODE999", b"QSIRCODE999\rOK\r"),
            (b"QSIRNCODE X", b"QSIRNCODE X\rOK\r"),
            (b"QSIRNCODE NOSUCHNAME", b"QSIRNCODE NOSUCHNAME\rOK\r"),
            (b"qstatver", b""),
            (b"XSTATVER", b""),
            (b"QSTAT", b""),
            (b"", b""),
        ]
        ev = self.gw.emu.mark()
        for line, reply in rows:
            with self.subTest(line=line):
                self.assertEqual(exchange(self.native, line + b"\r"), reply)
        self.assertEqual(self.transmissions(ev), {}, "none of these rows sends IR")

    def test_hid_frames_reach_every_device(self):
        rows = [(b"QHIDCODE1002004", "50 01 02 04"), (b"QHIDCODE1258004", "50 01 02 04"),
                (b"QHIDCODE9255128", "50 09 ff 80")]
        for line, frame in rows:
            with self.subTest(line=line):
                ev = self.gw.emu.mark()
                self.assertEqual(exchange(self.native, line + b"\r"), line + b"\rOK\r")
                for dev in range(2):
                    # The frames go to both transceivers at once; the reply may
                    # come before the emulator has parsed the last of them.
                    self.gw.emu.wait_event(dev=dev, kind="hid", since=ev)
                    sent = self.gw.emu.events(dev=dev, kind="hid", since=ev)
                    self.assertEqual([e["hex"] for e in sent], [frame])

    def test_itach_command_table(self):
        itach = self.gw.itach()
        devices = b"device,0,0 WIFI\rdevice,1,2,IR\rendlistdevices\r"
        unknown = b"unknowncommand,ERR_01\r"
        rows = [
            (b"getdevices", devices),
            (b"getdevicesXYZ", devices),
            (b"getversion", b"version,0,1.0\r"),
            (b"get_NET,0:1", b"NET,0:1,LOCKED,DHCP,192.168.1.1,255.255.255.0,192.168.1.255\r"),
            (b"get_IR,1:2", b"IR,1:2,IR_BLASTER\r"),
            (b"get_IR", b"IR,1:1,IR_BLASTER\r"),
            (b"set_IR,1:1,IR", b""),
            (b"stopir,1:1", b"stopir,1:1"),
            (b"sendir", b"completeir,1:1,1\r"),
            (b"sendir,1:2,5", b"completeir,1:2,5\r"),
            (b"sendir,1:1,6,38000,1,1", b"completeir,1:1,6\r"),
            (b"sendir,1:9,7,38000,1,1,342,171,21,64", b"completeir,1:9,7\r"),
            (b"GETDEVICES", unknown),
            (b"QSTATVER", unknown),
            (b"", unknown),
        ]
        ev = self.gw.emu.mark()
        for line, reply in rows:
            with self.subTest(line=line):
                self.assertEqual(exchange(itach, line + b"\r", ITACH_SENTINEL), reply)
        # Too few fields, or a port with no transceiver: nothing is sent.
        self.assertEqual(self.transmissions(ev), {})

    def test_codes_by_number_and_name_reach_the_right_device(self):
        a5, a7, b5 = (tick_bytes(pronto_tx_ticks(c)) for c in (CODE_A5, CODE_A7, CODE_B5))
        rows = [
            # Without an identifier the first entry answers and every device sends.
            (b"QSIRCODE005", {0: [a5], 1: [a5]}),
            (b"QSIRCODE005 ID=1B2C3D4E R=02", {0: [b5, b5]}),
            (b"QDIRCODE005 ID=0a1b2c3d", {1: [a5]}),
            (b"QSIRNCODE ID=0A1B2C3D power", {1: [a5]}),
            (b"QSIRNCODE ID=0A1B2C3D R=02 VOLUP", {1: [a7, a7]}),
            (b"QSIRCODE006 ID=0A1B2C3D", {}),
            (b"QSIRCODE005 ID=2C3D4E5F", {}),
        ]
        for line, want in rows:
            with self.subTest(line=line):
                ev = self.gw.emu.mark()
                self.assertEqual(exchange(self.native, line + b"\r"), line + b"\rOK\r")
                self.assertEqual(self.transmissions(ev), want)

    def test_network_action_entries_start_programs_without_waiting(self):
        rows = [
            (b"QSIRCODE020 ID=0A1B2C3D", "lanpoke", "wol://127.0.0.1:9/001122334455"),
            (b"QSIRCODE021 ID=0A1B2C3D", "lanpoke", "tcp://127.0.0.1:9/a b"),
            (b"QSIRCODE022 ID=0A1B2C3D", "curl", "WOL://127.0.0.1:9/001122334455"),
            (b"QSIRCODE023 ID=0A1B2C3D", "curl", "http://127.0.0.1:9/x?a=1&b='2'"),
        ]
        ev = self.gw.emu.mark()
        for line, program, url in rows:
            with self.subTest(line=line):
                before = len(read_json_lines(self.actions))
                t0 = time.monotonic()
                # Twice in one segment: an action is never taken for a repeat.
                self.assertEqual(exchange(self.native, line + b"\r" + line + b"\r"),
                                 line + b"\rOK\r" + line + b"\rOK\r")
                self.assertLess(time.monotonic() - t0, 4, "the daemon waited for the action")
                deadline = time.monotonic() + 10
                while (len(read_json_lines(self.actions)) < before + 2
                       and time.monotonic() < deadline):
                    time.sleep(0.05)
                started = read_json_lines(self.actions)[before:]
                self.assertEqual(len(started), 2)
                for s in started:
                    self.assertEqual(os.path.basename(s["argv"][0]), program)
                    # The URL arrives as one argument; curl is told that it
                    # is a URL, so that no URL can pass as an option, and
                    # gets a time limit of its own.
                    self.assertEqual(s["argv"][-1], url)
                    self.assertEqual(s["argv"][1:-1],
                                     ["--max-time", "60", "--url"] if program == "curl" else [])
        self.assertEqual(self.transmissions(ev), {})

    def test_http_lines_close_the_connection_with_nothing_run(self):
        # What a browser sends when a page points it at a command port. The
        # lines after the request line or header would be commands.
        rows = [
            ("native", b"GET / HTTP/1.1\r\nHost: gw:9093\r\n\r\nQRESTART\r"),
            ("native", b"POST /x HTTP/1.0\r\nContent-Type: text/plain\r\n\r\nQSIRCODE005 ID=0A1B2C3D\r"),
            ("native", b"Origin: http://example.com\rQRESTART\r"),
            ("itach", b"OPTIONS * HTTP/1.1\r\nUser-Agent: x\r\n\r\n" + SENDIR),
            ("itach", b"Host: gw:4998\r" + SENDIR),
        ]
        for door, data in rows:
            with self.subTest(door=door, data=data):
                mark = self.gw.log_mark()
                ev = self.gw.emu.mark()
                c = self.gw.native() if door == "native" else self.gw.itach()
                c.send(data)
                self.assertTrue(c.wait_closed(), "connection left open")
                self.assertEqual(c.buf, b"", "something was answered")
                closing = [ln for ln in self.gw.log_lines(mark) if "Closing" in ln]
                self.assertEqual(len(closing), 1, closing)
                self.assertRegex(closing[0], r"Closing (TCP|GC) socket \d+: HTTP request from "
                                             r"127\.0\.0\.1")
                self.assertFalse(self.gw.log_has("VELNA restarting", since=mark))
                self.assertEqual(self.transmissions(ev), {})
                self.gw.clients.remove(c)
                c.close()
        # Lines with a colon that are commands are answered as before.
        native, itach = self.gw.native(), self.gw.itach()
        self.assertEqual(exchange(native, b"QSTATZK:x\r"), b"QSTATZK:x\rOK\r1 0\r")
        self.assertEqual(exchange(itach, b"get_IR,1:3\r", ITACH_SENTINEL), b"IR,1:3,IR_BLASTER\r")

    def test_repeats_in_one_burst_are_dropped(self):
        itach = self.gw.itach()
        pulse = b"QSIRPULSE ID=1B2C3D4E " + CODE_A7.encode() + b"\r"
        other_id = SENDIR.replace(b"1:1,1,", b"1:1,2,")
        rows = [
            # (client, first segment, second segment or None, expected reply, sends)
            ("native", pulse + pulse, None, b"QSIRPULSE\rOK\r" * 2, 1),
            ("native", pulse, pulse, b"QSIRPULSE\rOK\r" * 2, 2),
            ("itach", SENDIR + SENDIR, None, b"completeir,1:1,1\r" * 2, 1),
            ("itach", SENDIR + other_id, None, b"completeir,1:1,1\rcompleteir,1:1,2\r", 1),
            ("itach", SENDIR, SENDIR, b"completeir,1:1,1\r" * 2, 2),
        ]
        for who, first, second, reply, sends in rows:
            with self.subTest(who=who, first=first, second=second):
                client, sentinel = ((self.native, None) if who == "native"
                                    else (itach, ITACH_SENTINEL))
                args = (sentinel,) if sentinel else ()
                ev, mark = self.gw.emu.mark(), self.gw.log_mark()
                got = exchange(client, first, *args)
                if second:
                    got += exchange(client, second, *args)
                self.assertEqual(got, reply)
                self.assertEqual(len(self.gw.emu.events(kind="transmit", since=ev)), sends)
                if sends == 1:
                    text = {"native": "Queued command ignored 1",
                            "itach": "Queued IR code ignored 1"}[who]
                    self.assertTrue(self.gw.log_has(text, since=mark))

    def test_control_system_session(self):
        itach = self.gw.itach()
        ev = self.gw.emu.mark()
        steps = [
            (b"getdevices\r", b"device,0,0 WIFI\rdevice,1,2,IR\rendlistdevices\r"),
            (b"get_IR,1:1\r", b"IR,1:1,IR_BLASTER\r"),
            (b"sendir,1:1,11,38000,1,1,342,171,21,64\r", b"completeir,1:1,11\r"),
            (b"sendir,1:2,12,40000,2,1,100,50,100,50,100\r", b"completeir,1:2,12\r"),
            (b"sendir,1:1,13,36000,1,1,20,20,20,20\r", b"completeir,1:1,13\r"),
        ]
        for line, reply in steps:
            itach.send(line)
            self.assertEqual(itach.recv_until(reply), reply)
        self.assertEqual(itach.recv_for(0.5), b"", "nothing beyond one reply per line")
        # Port 1 is the smaller identifier (slot 1), port 2 the larger (slot 0).
        self.assertEqual(self.transmissions(ev), {
            1: [bytes.fromhex("01a5 00d2 0019 004e ffff"),
                tick_bytes([26, 26, 26, 26])],
            0: [tick_bytes([117, 58, 117, 58, 117])] * 2,
        })


class AccountScripts(GatewayCase):
    @classmethod
    def gateway_args(cls):
        # Flag 0: no cloud agent, but the account scripts still run.
        return {"devices": 0, "creds": "0 user1 pass1\n"}

    def test_zkcheck_runs_the_test_script(self):
        calls = self.gw.path("account.log")
        native = self.gw.native()
        rows = [
            ('print("Success")', b"1"),
            ('print("login\\nSuccessful")', b"1"),
            ('print("success")', b"0"),
            (None, b"0"),
        ]
        for body, result in rows:
            with self.subTest(body=body):
                script = os.path.join(self.gw.python, "test_account.py")
                if body is None:
                    os.remove(script)
                else:
                    self.gw.write_python("test_account.py", recorder(calls, body))
                before = len(read_json_lines(calls))
                self.assertEqual(exchange(native, b"QZKCHECK\r"),
                                 b"QZKCHECK\rOK\r" + result + b"\r")
                runs = read_json_lines(calls)[before:]
                self.assertEqual([r["argv"][1:] for r in runs],
                                 [] if body is None else [["user1", "pass1"]])
        self.assertFalse(self.gw.log_has("pass1"), "the password reached the log")


class RestartCommands(unittest.TestCase):
    def test_restart_and_firmware_update_start_a_new_life(self):
        gw = Gateway(devices=2, ids=IDS, restart_pause=0)
        try:
            gw.start()
            for line, reply in [(b"QRESTART\r", b"QRESTART\rOK\r"),
                                (b"QUPDATEFW\r", b"QUPDATEFW\rOK\rDONE RESTARTING\r")]:
                with self.subTest(line=line):
                    c = gw.native()
                    mark, ev = gw.log_mark(), gw.emu.mark()
                    c.send(line)
                    self.assertEqual(c.recv_until(reply), reply)
                    self.assertTrue(c.wait_closed(), "the life's teardown closes its clients")
                    gw.wait_log("VELNA restarting!", since=mark)
                    gw.wait_log("Starting monitoring loop", since=mark)
                    for dev in range(2):
                        gw.emu.wait_event(dev=dev, kind="status_reply", since=ev)
                    loaders = gw.emu.events(kind="loader", since=ev)
                    defaults = gw.emu.events(kind="default", since=ev)
                    if line == b"QUPDATEFW\r":
                        # Loader entry instead of default mode, one flasher run each.
                        self.assertEqual(sorted(e["dev"] for e in loaders), [0, 1])
                        self.assertEqual(defaults, [])
                        runs = read_json_lines(gw.fw_log)
                        self.assertEqual([r["argv"][1:] for r in runs], [
                            ["-e", "-w", "-v", "-m", "flash", "-vid", "0x04d8", "-pid", "0xf06a",
                             "-ix", "../../bin/velna.hex"]] * 2)
                    else:
                        self.assertEqual(loaders, [])
                        self.assertEqual(sorted(e["dev"] for e in defaults), [0, 1])
            self.assertEqual(exchange(gw.native(), b"QSTATVER\r"),
                             b"QSTATVER\rOK\rVELNA 1.1\r1.05 1b2c3d4e\r1.05 0a1b2c3d\r")
        finally:
            self.assertEqual(gw.stop(), 0)


if __name__ == "__main__":
    unittest.main()
