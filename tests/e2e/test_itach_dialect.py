"""The iTach door in both dialects: the gateway's own replies (the default,
unchanged) and, with VELNA_ITACH_DIALECT=unit, the replies of an iTach unit,
with its errors, bursts with a repeat offset, busy ports and stopir."""

import time
import unittest

from harness import TIMEOUT, Gateway, GatewayCase, exchange

# Port 1 is slot 1 (the smaller identifier), port 2 is slot 0.
IDS = ["1b2c3d4e", "0a1b2c3d"]
PORT_SLOT = {1: 1, 2: 0}
# get_IR answers alike in both dialects and never waits for a transmission.
SENTINEL = ((b"get_IR,1:7\r", b"IR,1:7,IR_BLASTER\r"),
            (b"get_NET,0:1\r", b"NET,0:1,LOCKED,DHCP,192.168.1.1,255.255.255.0,192.168.1.255\r"))
CODE = [342, 171, 21, 64, 21, 21]


def ticks(values, freq):
    return [v * 46875 // freq for v in values]


def sendir(port, id_, repeat, offset, values, freq=38000, module=1):
    return ("sendir,%d:%d,%d,%d,%d,%d," % (module, port, id_, freq, repeat, offset)
            + ",".join(str(v) for v in values)).encode()


class UnitCase(GatewayCase):
    @classmethod
    def gateway_args(cls):
        # The emulator answers a transmission once its IR would have gone out.
        return {"devices": 2, "ids": IDS, "hold_result": True,
                "env": {"VELNA_ITACH_DIALECT": "unit"}}

    def bursts(self, since, slot):
        """The tick lists of the transmissions slot received, in order."""
        return [e["ticks"] for e in self.gw.emu.events(dev=slot, kind="transmit", since=since)]


class UnitDialect(UnitCase):
    def test_command_table(self):
        itach = self.gw.itach()
        long_gap = sendir(1, 3, 1, 1, [342, 171, 21, 65535])
        rows = [
            (b"getversion", b"710-1001-05\r"),
            (b"getdevices", b"device,0,0 WIFI\rdevice,1,2 IR\rendlistdevices\r"),
            (b"getdevicesXYZ", b"ERR_0:0,001\r"),
            (b"GETVERSION", b"ERR_0:0,001\r"),
            (b"QSTATVER", b"ERR_0:0,001\r"),
            (b"", b"ERR_0:0,001\r"),
            (b"get_NET,0:1", b"NET,0:1,LOCKED,DHCP,192.168.1.1,255.255.255.0,192.168.1.255\r"),
            (b"get_IR,1:2", b"IR,1:2,IR_BLASTER\r"),
            (b"set_IR,1:1,IR", b""),
            (b"stopir,1:1", b"stopir,1:1\r"),
            (b"stopir,3:2", b"stopir,3:2\r"),
            (b"stopir,4:1", b"ERR_4:1,002\r"),
            (b"stopir,1:3", b"ERR_1:3,003\r"),
            (b"stopir", b"ERR_0:0,001\r"),
            (b"sendir", b"ERR_0:0,001\r"),
            (b"sendir,1", b"ERR_0:0,001\r"),
            (b"sendir,0:1,1,38000,1,1,342,171", b"ERR_0:1,002\r"),
            (b"sendir,4:2,1,38000,1,1,342,171", b"ERR_4:2,002\r"),
            (b"sendir,1:3,1,38000,1,1,342,171", b"ERR_1:3,003\r"),
            (b"sendir,1:0,1,38000,1,1,342,171", b"ERR_1:0,003\r"),
            (b"sendir,1:1,65536,38000,1,1,342,171", b"ERR_1:1,004\r"),
            (b"sendir,1:1,x,38000,1,1,342,171", b"ERR_1:1,004\r"),
            (b"sendir,1:1,1,14999,1,1,342,171", b"ERR_1:1,005\r"),
            (b"sendir,1:1,1,500001,1,1,342,171", b"ERR_1:1,005\r"),
            (b"sendir,1:1,1,38000,0,1,342,171", b"ERR_1:1,006\r"),
            (b"sendir,1:1,1,38000,51,1,342,171", b"ERR_1:1,006\r"),
            (b"sendir,1:1,1,38000,1,2,342,171,21,64", b"ERR_1:1,007\r"),
            (b"sendir,1:1,1,38000,1,385,342,171,21,64", b"ERR_1:1,007\r"),
            (b"sendir,1:1,1,38000,1,7,342,171,21,64", b"ERR_1:1,007\r"),
            (b"sendir,1:1,1,38000,1,1", b"ERR_1:1,009\r"),
            (b"sendir,1:1,1,38000,1,1,342,0", b"ERR_1:1,009\r"),
            (b"sendir,1:1,1,38000,1,1,342,65536", b"ERR_1:1,009\r"),
            (b"sendir,1:1,1,38000,1,1,342, 171", b"ERR_1:1,009\r"),
            (b"sendir,1:1,1,38000,1,1,342,171,21", b"ERR_1:1,010\r"),
            # 65535 cycles at 38 kHz are 80840 ticks: more than a duration holds.
            (long_gap, b"ERR_1:1,008\r"),
        ]
        ev = self.gw.emu.mark()
        for line, reply in rows:
            with self.subTest(line=line):
                self.assertEqual(exchange(itach, line + b"\r", SENTINEL), reply)
        self.assertEqual(self.gw.emu.events(kind="transmit", since=ev), [], "no error sends")

    def test_sends_echo_the_module_and_keep_long_values(self):
        itach = self.gw.itach()
        # A learned 100 ms gap (3800 cycles at 38 kHz) keeps its length.
        gap = [342, 171, 21, 3800]
        for line, reply, slot, want in [
            (sendir(1, 7, 1, 1, CODE), b"completeir,1:1,7\r", 1, ticks(CODE, 38000)),
            (sendir(2, 0, 1, 1, CODE, module=2), b"completeir,2:2,0\r", 0, ticks(CODE, 38000)),
            (sendir(1, 65535, 1, 1, gap, module=3), b"completeir,3:1,65535\r", 1,
             ticks(gap, 38000)),
            (sendir(1, 8, 1, 1, gap, freq=455000), b"completeir,1:1,8\r", 1, ticks(gap, 455000)),
        ]:
            with self.subTest(line=line):
                ev = self.gw.emu.mark()
                itach.send(line + b"\r")
                self.assertEqual(itach.recv_until(reply), reply)
                self.assertEqual(self.bursts(ev, slot), [want])
        self.assertEqual(ticks(gap, 38000)[3], 4687)

    def test_repeat_with_offset_is_one_burst(self):
        itach = self.gw.itach()
        whole, part = ticks(CODE, 38000), ticks(CODE[2:], 38000)
        # One past the last value (clients send it for a code without a
        # repeat part): the whole list, as often as asked.
        past = len(CODE) + 1
        for repeat, offset in [(1, 1), (3, 3), (4, 1), (2, 5), (1, past), (3, past)]:
            with self.subTest(repeat=repeat, offset=offset):
                ev = self.gw.emu.mark()
                # Two identical lines in one segment: neither is dropped.
                itach.send(sendir(1, 4, repeat, offset, CODE) + b"\r" +
                           sendir(1, 5, repeat, offset, CODE) + b"\r")
                self.assertEqual(itach.recv_until(b"completeir,1:1,5\r"),
                                 b"completeir,1:1,4\rcompleteir,1:1,5\r")
                part = ticks(CODE[offset - 1:] if offset < past else CODE, 38000)
                one = whole + part * (repeat - 1)
                sent = self.bursts(ev, 1)
                self.assertEqual(sent, [one, one])
                # Back to back: no sample-mode frame between the frames. The
                # transceiver goes back to sample mode after the completeir.
                self.gw.emu.wait_event(dev=1, kind="sample", since=ev, count=4)
                kinds = [e["kind"] for e in self.gw.emu.events(dev=1, since=ev)
                         if e["kind"] in ("sample", "transmit")]
                self.assertEqual(kinds, ["sample", "transmit", "sample"] * 2)

    def test_long_burst_spans_several_handshakes(self):
        itach = self.gw.itach()
        # 60 ms frames: 50 of them take several handshakes, each of whole frames.
        frame = [2280 // 20] * 20
        ev = self.gw.emu.mark()
        itach.send(sendir(2, 9, 50, 1, frame) + b"\r")
        self.assertEqual(itach.recv_until(b"completeir,1:2,9\r", timeout=TIMEOUT),
                         b"completeir,1:2,9\r")
        sent = self.bursts(ev, 0)
        self.assertGreater(len(sent), 1)
        one = ticks(frame, 38000)
        self.assertTrue(all(len(t) % len(one) == 0 for t in sent), "whole frames per handshake")
        self.assertEqual(sum(sent, []), one * 50)


class UnitPorts(UnitCase):
    @classmethod
    def gateway_args(cls):
        # Chunks are asked for as their IR goes out, so a stop can come while
        # a handshake is still being handed over.
        return dict(super().gateway_args(), hold_result="paced")

    def test_busy_port_across_two_connections(self):
        a, b = self.gw.itach(), self.gw.itach()
        frame = [2280 // 20] * 20  # 60 ms
        ev = self.gw.emu.mark()
        a.send(sendir(1, 1, 20, 1, frame) + b"\r")  # 1.2 s on port 1
        time.sleep(0.2)
        # Another connection: port 1 is busy, port 2 is free.
        self.assertEqual(exchange(b, sendir(1, 2, 1, 1, CODE) + b"\r", SENTINEL),
                         b"busyIR,1:1,2\r")
        b.send(sendir(2, 3, 1, 1, CODE) + b"\r")
        self.assertEqual(b.recv_until(b"completeir,1:2,3\r"), b"completeir,1:2,3\r")
        # The same connection queues behind its own send, up to four sends
        # waiting; the fifth is busy.
        a.send(b"".join(sendir(1, i, 1, 1, CODE) + b"\r" for i in (4, 5, 6, 7)))
        self.assertEqual(a.recv_until(b"completeir,1:1,6\r", timeout=TIMEOUT),
                         b"busyIR,1:1,7\rcompleteir,1:1,1\rcompleteir,1:1,4\r"
                         b"completeir,1:1,5\rcompleteir,1:1,6\r")
        # Free again: the other connection is served.
        b.send(sendir(1, 5, 1, 1, CODE) + b"\r")
        self.assertEqual(b.recv_until(b"completeir,1:1,5\r"), b"completeir,1:1,5\r")
        self.assertEqual(len(self.bursts(ev, 0)), 1)
        self.assertEqual(sum(self.bursts(ev, 1), []),
                         ticks(frame, 38000) * 20 + ticks(CODE, 38000) * 4)

    def test_stopir_ends_a_repeat_50_burst_early(self):
        a, b = self.gw.itach(), self.gw.itach()
        frame = [2280 // 20] * 20  # 60 ms: 50 frames would take 3 s
        ev = self.gw.emu.mark()
        # A held button: the burst, a second send queued behind it, then the release.
        a.send(sendir(1, 1, 50, 1, frame) + b"\r" + sendir(1, 2, 50, 1, frame) + b"\r")
        time.sleep(0.5)
        t0 = time.monotonic()
        a.send(b"stopir,1:1\r")
        self.assertEqual(a.recv_until(b"stopir,1:1\r"), b"stopir,1:1\r")
        self.assertEqual(a.recv_until(b"completeir,1:1,1\r", timeout=TIMEOUT),
                         b"completeir,1:1,1\r")
        self.assertLess(time.monotonic() - t0, 1.5, "ended well before its 3 s")
        sent = sum(self.bursts(ev, 1), [])
        one = ticks(frame, 38000)
        self.assertEqual(len(sent) % len(one), 0, "whole frames")
        self.assertLess(len(sent) // len(one), 50)
        self.assertEqual(sent, one * (len(sent) // len(one)))
        # The queued send was dropped; later codes still go out, from both connections.
        ev = self.gw.emu.mark()
        a.send(sendir(1, 3, 1, 1, CODE) + b"\r")
        self.assertEqual(a.recv_until(b"completeir,1:1,3\r"), b"completeir,1:1,3\r")
        b.send(sendir(1, 4, 2, 3, CODE) + b"\r")
        self.assertEqual(b.recv_until(b"completeir,1:1,4\r"), b"completeir,1:1,4\r")
        self.assertEqual(self.bursts(ev, 1),
                         [ticks(CODE, 38000), ticks(CODE, 38000) + ticks(CODE[2:], 38000)])
        self.assertEqual(a.recv_for(0.3), b"", "the dropped send is not answered")


class DialectsSideBySide(unittest.TestCase):
    """The same lines to a gateway in each dialect."""

    ROWS = [
        # line, gateway dialect, unit dialect
        (b"getversion", b"version,0,1.0\r", b"710-1001-05\r"),
        (b"getdevices", b"device,0,0 WIFI\rdevice,1,2,IR\rendlistdevices\r",
         b"device,0,0 WIFI\rdevice,1,2 IR\rendlistdevices\r"),
        (b"stopir,1:1", b"stopir,1:1", b"stopir,1:1\r"),
        (b"sendir,2:1,5,38000,1,1,342,171,21,64", b"completeir,1:1,5\r", b"completeir,2:1,5\r"),
        (b"sendir,1:9,7,38000,1,1,342,171,21,64", b"completeir,1:9,7\r", b"ERR_1:9,003\r"),
        (b"sendir,1:1,6,38000,9,1,342,171,21,64", b"completeir,1:1,6\r", b"completeir,1:1,6\r"),
        (b"sendir,1:1,5", b"completeir,1:1,5\r", b"ERR_1:1,005\r"),
        (b"get_IR,1:2", b"IR,1:2,IR_BLASTER\r", b"IR,1:2,IR_BLASTER\r"),
        (b"set_IR,1:1,IR", b"", b""),
        (b"bogus", b"unknowncommand,ERR_01\r", b"ERR_0:0,001\r"),
    ]

    def test_same_lines_in_both_dialects(self):
        gws = [Gateway(devices=2, ids=IDS), Gateway(devices=2, ids=IDS,
                                                    env={"VELNA_ITACH_DIALECT": "unit"})]
        try:
            for gw in gws:
                gw.start()
            clients = [gw.itach() for gw in gws]
            for line, *replies in self.ROWS:
                for gw, c, want, name in zip(gws, clients, replies, ("gateway", "unit")):
                    with self.subTest(line=line, dialect=name):
                        c.send(line + b"\r")
                        if line.startswith(b"sendir") and want.startswith(b"completeir"):
                            got = c.recv_until(want)
                        else:
                            got = exchange(c, b"", SENTINEL) if not want else c.recv_until(want)
                        self.assertEqual(got, want)
            # Repeat 9: four transmissions at the gateway, one burst of nine at the unit.
            lens = [[len(e["ticks"]) for e in gw.emu.events(dev=1, kind="transmit")]
                    for gw in gws]
            self.assertEqual(lens[0][-4:], [4] * 4)
            self.assertEqual(lens[1][-1], 36)
        finally:
            for gw in gws:
                gw.close_clients()
                self.assertEqual(gw.stop(), 0)


if __name__ == "__main__":
    unittest.main()
