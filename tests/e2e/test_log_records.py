"""Outside text in the log: whatever bytes a client, the agent or a
transceiver sends, one line gives exactly one record, with its control bytes
and the bytes above 0x7f escaped, so nobody can forge a record."""

import unittest

from harness import GatewayCase, wait_for

# A line as a client sends it (the carriage return that ends it comes on
# top) and the text its record shows.
LINES = [
    (b"getversion\ngetdevices", rb"getversion\ngetdevices"),
    (b"LOGA\nerror: forged record", rb"LOGA\nerror: forged record"),
    (b"LOGB\x00after a NUL\x00", rb"LOGB\x00after a NUL\x00"),
    (b"LOGC\x1b[2J\x1b]0;title\x07\x7f", rb"LOGC\x1b[2J\x1b]0;title\x07\x7f"),
    (b"LOGD caf\xc3\xa9 \xff\x80", rb"LOGD caf\xc3\xa9 \xff\x80"),
    (b"LOGE back\\slash, \\n as two bytes", rb"LOGE back\\slash, \\n as two bytes"),
    (b"LOGF\n\n\n", rb"LOGF\n\n\n"),
]

# A transceiver's status reply with both line ends and a NUL, shown by its record.
STATUS_REPLY = b"1.05\r\nerror: forged\x1b[0m\x00 0a1b2c3d"


def record(line, shown):
    return b"info: Cmd_len %d cmd:%s" % (len(line), shown)


class LogRecords(GatewayCase):
    @classmethod
    def gateway_args(cls):
        return {"devices": 1, "ids": ["0a1b2c3d"], "creds": "1 user1 pass1\n"}

    @classmethod
    def prepare(cls, gw):
        # The stand-in agent sends these on its output as soon as it starts.
        with open(gw.path("agent_cmds"), "wb") as f:
            f.write(b"".join(line + b"\r" for line, _ in LINES))

    def log_bytes(self, since=0):
        with open(self.gw.log_path, "rb") as f:
            f.seek(since)
            return f.read()

    def assert_one_record_each(self, since, expected):
        """Every line of the log after since is a whole record of printable
        ASCII, and each expected record is there exactly once."""
        wait_for(lambda: all(e in self.log_bytes(since) for e in expected),
                 what="the records %r" % expected)
        lines = self.log_bytes(since).split(b"\n")
        self.assertEqual(lines[-1], b"")  # the last record is whole
        for ln in lines[:-1]:
            self.assertTrue(ln.startswith((b"info: ", b"error: ")), ln)
            self.assertTrue(all(0x20 <= b < 0x7f for b in ln), ln)
            self.assertFalse(ln.startswith(b"error: forged"), ln)
        for e in expected:
            self.assertEqual(lines.count(e), 1, e)

    def test_lines_of_every_door_give_one_record_each(self):
        expected = [record(line, shown) for line, shown in LINES]
        # The agent's lines arrived when it started.
        self.assert_one_record_each(0, expected)
        for door in ("native", "itach", "web"):
            with self.subTest(door=door):
                mark = self.gw.log_mark()
                client = getattr(self.gw, door)()
                for line, _ in LINES:
                    client.send(line + b"\r")
                self.assert_one_record_each(mark, expected)
                self.gw.close_clients()

    def test_carriage_return_ends_a_line_and_makes_its_own_record(self):
        mark = self.gw.log_mark()
        client = self.gw.native()
        client.send(b"LOGG first\rLOGG\nsecond\r")
        self.assert_one_record_each(mark, [record(b"LOGG first", b"LOGG first"),
                                           record(b"LOGG\nsecond", rb"LOGG\nsecond")])
        self.gw.close_clients()

    def test_transceiver_reply_gives_one_record(self):
        self.gw.emu.set_status(0, reply=STATUS_REPLY)
        try:
            mark = self.gw.log_mark()
            client = self.gw.native()
            client.send(b"QSTATVER\r")
            self.assert_one_record_each(
                mark, [rb"info: Result 1.05\r\nerror: forged\x1b[0m\x00 0a1b2c3d"])
        finally:
            self.gw.emu.set_status(0, reply=b"1.05 0a1b2c3d")
            self.gw.close_clients()


if __name__ == "__main__":
    unittest.main()
