"""Faults, load and bad input against the running daemon: clients that vanish,
flood or stop reading, a full connection table, transceivers that fail during
a handshake or are pulled mid-transmission, a cloud agent that keeps dying,
databases rewritten under the lookups, and a missing data folder."""

import os
import random
import shutil
import socket
import struct
import threading
import time
import unittest

from harness import (ITACH_SENTINEL, TIMEOUT, Client, Gateway, GatewayCase, exchange,
                     never_reading_client, pronto_tx_ticks, read_json_lines, tick_bytes, wait_for)

IDS = ["0a1b2c3d", "1b2c3d4e"]
STATVER = b"QSTATVER\rOK\rVELNA 1.1\r1.05 0a1b2c3d\r1.05 1b2c3d4e\r"


def pronto(first, pairs=5):
    return "0000 006D %04X 0000 " % pairs + " ".join("%04X" % (first + k)
                                                     for k in range(2 * pairs))


CODE = pronto(0x15)
TXCODES = ("<txcodes><device><devid>0A1B2C3D</devid><Codes><type>0</type><number>5</number>"
           "<data>%s</data></Codes></device></txcodes>\n" % CODE.replace(" ", "_"))


def fd_count(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def zombie_children(pid):
    out = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if fields[0] == "Z" and int(fields[1]) == pid:
            out.append(int(entry))
    return out


class Reader(threading.Thread):
    """Reads and discards everything a socket receives until it closes."""

    def __init__(self, sock):
        super().__init__(daemon=True)
        self.sock = sock
        self.count = 0

    def run(self):
        try:
            while True:
                part = self.sock.recv(65536)
                if not part:
                    return
                self.count += len(part)
        except OSError:
            return


class Clients(GatewayCase):
    """Many clients, vanishing clients, flooding clients, clients that stop reading."""

    @classmethod
    def gateway_args(cls):
        return {"devices": 2, "ids": IDS}

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.idle_fds = fd_count(cls.gw.proc.pid)

    def pid(self):
        return self.gw.proc.pid

    def settle_fds(self):
        """Waits until the daemon holds exactly its descriptors of no client."""
        wait_for(lambda: fd_count(self.pid()) == self.idle_fds,
                 what="%d descriptors (now %d)" % (self.idle_fds, fd_count(self.pid())))

    @staticmethod
    def reset(sock):
        """Closes with a reset, so bytes still queued for the daemon are dropped."""
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        sock.close()

    def test_clients_vanishing_mid_reply_leave_the_others_served(self):
        steady = self.gw.native()
        mark = self.gw.log_mark()
        # Clients that close (some with a reset) right after asking: their
        # replies hit a gone connection, which is closed with one log line
        # and without a signal; their later lines are not run.
        for k in range(60):
            s = socket.create_connection(("127.0.0.1", self.gw.native_port), timeout=TIMEOUT)
            s.sendall(b"QSTATVER\r" * (1 + k % 3))
            if k % 2:
                s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            s.close()
            if k % 10 == 9:
                self.assertEqual(exchange(steady, b"QSTATVER\r"), STATVER)
        self.assertTrue(self.gw.alive())
        self.assertEqual(exchange(steady, b"QSTATVER\r"), STATVER)
        itach = self.gw.itach()
        self.assertEqual(exchange(itach, b"getdevices\r", ITACH_SENTINEL),
                         b"device,0,0 WIFI\rdevice,1,2,IR\rendlistdevices\r")
        self.gw.close_clients()
        self.settle_fds()
        lines = self.gw.log_lines(mark)
        self.assertFalse([ln for ln in lines if "SIGPIPE" in ln])
        # Every connection is closed exactly once, whichever way it went
        # (the steady client, accepted before the mark, too).
        accepted = [ln for ln in lines if "Accepted new TCP connection" in ln]
        closed = [ln for ln in lines if "Closing TCP socket" in ln]
        self.assertEqual(len(accepted), 60)
        self.assertEqual(len(closed), len(accepted) + 1)
        self.assertTrue([ln for ln in closed if "write failed" in ln],
                        "no reply ever hit a gone client")

    def test_full_tables_and_churn_beyond_them(self):
        natives = [self.gw.native() for _ in range(48)]
        itachs = [self.gw.itach() for _ in range(48)]
        start = mark = self.gw.log_mark()
        # Churn: every extra connection takes slot 47 from the one before it;
        # clients in the middle of the table come and go as well.
        rng = random.Random(7)
        for k in range(40):
            door = k % 2
            extra = self.gw.native() if door == 0 else self.gw.itach()
            table = natives if door == 0 else itachs
            self.assertTrue(table[47].wait_closed(), "slot 47 was not given up")
            table[47] = extra
            i = rng.randrange(47)
            table[i].close()
            self.gw.clients.remove(table[i])
            self.gw.wait_log("Closing %s socket %d" % ("TCP" if door == 0 else "GC", i),
                             since=mark)
            table[i] = self.gw.native() if door == 0 else self.gw.itach()
            mark = self.gw.log_mark()
        self.assertEqual(self.gw.log_lines(start).count("info: Stomping open TCP socket"), 40)
        # Every client now in the tables is served, replies in its own order.
        for i, c in enumerate(natives):
            c.send(b"QSIRSTOP\rQSIRSTART\r")
        for i, c in enumerate(itachs):
            c.send(b"get_IR,1:%d\rgetversion\r" % (i + 1))
        for i, c in enumerate(natives):
            self.assertEqual(c.recv_exact(len(b"QSIRSTOP\rNAK\rQSIRSTART\rNAK\r")),
                             b"QSIRSTOP\rNAK\rQSIRSTART\rNAK\r", "native %d" % i)
        for i, c in enumerate(itachs):
            want = b"IR,1:%d,IR_BLASTER\rversion,0,1.0\r" % (i + 1)
            self.assertEqual(c.recv_exact(len(want)), want, "iTach %d" % i)
        live = [c for c in self.gw.clients if not c.peer_closed()]
        self.assertEqual(len(live), 96)
        self.gw.close_clients()
        self.settle_fds()

    def test_garbage_flood_leaves_other_clients_answered_in_order(self):
        rng = random.Random(11)
        # No Q anywhere, so no flood line can be a native command; LF, NUL,
        # blanks and high bytes are all there, and carriage returns only where
        # placed, so some lines run far past the ring.
        alphabet = bytes(b for b in range(256) if b not in b"Q\r")
        chunks = []
        for _ in range(64):
            n = rng.choice([1, 7, 255, 256, 1022, 1023, 1024, 3000])
            body = bytes(rng.choice(alphabet) for _ in range(n))
            chunks.append(body + (b"\r" if rng.random() < 0.5 else b""))
        flood_native = self.gw.native()
        flood_itach = self.gw.itach()
        readers = [Reader(flood_native.sock), Reader(flood_itach.sock)]
        for r in readers:
            r.start()
        stop = threading.Event()
        sent = [0]

        def flood():
            k = 0
            while not stop.is_set():
                data = chunks[k % len(chunks)]
                try:
                    flood_native.sock.sendall(data)
                    flood_itach.sock.sendall(data)
                except OSError:
                    return
                sent[0] += 2 * len(data)
                k += 1

        mark = self.gw.log_mark()
        flooder = threading.Thread(target=flood, daemon=True)
        flooder.start()
        try:
            native, itach = self.gw.native(), self.gw.itach()
            script = [(b"QSTATVER\r", STATVER), (b"QSIRSTOP\r", b"QSIRSTOP\rNAK\r"),
                      (b"QSTATZK\r", b"QSTATZK\rOK\r1 0\r"), (b"QCAPNEXT\r", b"QCAPNEXT\rOK\r"),
                      (b"QSIRSTART\r", b"QSIRSTART\rNAK\r")]
            deadline = time.monotonic() + 4
            rounds = 0
            while time.monotonic() < deadline or rounds < 5:
                # A whole round in one segment: the replies must come back
                # complete and in the order asked.
                native.send(b"".join(line for line, _ in script))
                want = b"".join(reply for _, reply in script)
                self.assertEqual(native.recv_exact(len(want)), want, "round %d" % rounds)
                itach.send(b"getversion\rget_IR,1:2\r")
                want = b"version,0,1.0\rIR,1:2,IR_BLASTER\r"
                self.assertEqual(itach.recv_exact(len(want)), want, "round %d" % rounds)
                rounds += 1
        finally:
            stop.set()
            flooder.join(TIMEOUT)
            for c in (flood_native, flood_itach):
                self.gw.clients.remove(c)
                self.reset(c.sock)
        self.assertGreater(sent[0], 100000, "the flood never got going")
        self.assertTrue(self.gw.log_has("Line too long on native client", since=mark))
        self.assertTrue(self.gw.log_has("Line too long on iTach client", since=mark))
        self.assertFalse(self.gw.log_has("VELNA restarting", since=mark))
        self.assertEqual(exchange(native, b"QSTATVER\r"), STATVER)

    def test_client_that_never_reads_is_cut_off(self):
        # Lines with QSTAT in them are not logged, so the daemon answers them
        # as fast as it can read them; a client that never reads fills its
        # socket and the daemon's write to it stops.
        rows = [("itach", self.gw.itach_port, b"QSTAT\r", "Closing GC socket"),
                ("native", self.gw.native_port, b"QSTATZK\r", "Closing TCP socket")]
        for door, port, line, closing in rows:
            with self.subTest(door=door):
                mark = self.gw.log_mark()
                stop = threading.Event()
                s, flooder = never_reading_client(port, line, stop)
                try:
                    other = self.gw.native()
                    t_end = time.monotonic() + 6
                    while time.monotonic() < t_end:
                        self.assertEqual(exchange(other, b"QSTATVER\r", timeout=5), STATVER)
                        time.sleep(0.2)
                    self.gw.wait_log(closing, since=mark)
                finally:
                    stop.set()
                    flooder.join(TIMEOUT)
                    self.reset(s)
                self.gw.close_clients()
                self.settle_fds()


class Transceivers(GatewayCase):
    """Transceivers that fail the status exchange or the transmit handshake."""

    @classmethod
    def gateway_args(cls):
        return {"devices": 2, "ids": IDS}

    def story(self, dev, since):
        return [e for e in self.gw.emu.events(dev=dev, since=since)
                if e["kind"] not in ("handshake", "tx_result", "status_reply")]

    def test_handshake_silence_or_garbage_costs_only_that_transmission(self):
        native, itach = self.gw.native(), self.gw.itach()
        want = tick_bytes(pronto_tx_ticks(CODE))
        for mode, message in [("none", "Failed to handshake write 0"),
                              ("garbage", "Failed to handshake write 3"),
                              (0, "Failed to handshake write 1")]:
            with self.subTest(mode=mode):
                self.gw.emu.set_handshake(1, mode)
                mark, ev = self.gw.log_mark(), self.gw.emu.mark()
                try:
                    # Without an identifier both devices get the code, in slot
                    # order; a command queued behind it must still be answered.
                    native.send(b"QSIRPULSE R=02 " + CODE.encode() + b"\rQSIRSTOP\r")
                    self.assertEqual(native.recv_until(b"QSIRSTOP\rNAK\r"),
                                     b"QSIRPULSE\rOK\rQSIRSTOP\rNAK\r")
                    itach.send(b"getversion\r")
                    self.assertEqual(itach.recv_until(b"\r"), b"version,0,1.0\r")
                finally:
                    self.gw.emu.set_handshake(1, 62)
                self.assertTrue(self.gw.log_has(message, since=mark))
                good = [e for e in self.story(0, ev) if e["kind"] == "transmit"]
                self.assertEqual([bytes.fromhex(e["hex"])[4:] for e in good], [want, want])
                bad = [e for e in self.story(1, ev) if e["kind"] == "transmit"]
                self.assertEqual([(e["complete"], e["chunks"]) for e in bad], [(False, [])] * 2)
                self.assertEqual(self.story(1, ev)[-1]["kind"], "sample",
                                 "the failing device was not put back into sample mode")
                # Healed, it transmits whole again.
                ev = self.gw.emu.mark()
                self.assertEqual(exchange(native, b"QSIRPULSE ID=1B2C3D4E " + CODE.encode() + b"\r"),
                                 b"QSIRPULSE\rOK\r")
                tx = self.gw.emu.events(dev=1, kind="transmit", since=ev)
                self.assertEqual([bytes.fromhex(e["hex"])[4:] for e in tx], [want])

    def test_status_exchange_silent_or_garbage(self):
        native = self.gw.native()
        rows = [
            ({"silent": True}, b""),
            ({"reply": b"\x00\xff\x9c>?"}, b"\x00\xff\x9c>?\r"),
            ({"reply": bytes(range(1, 256)) * 5}, b""),   # longer than any status reply
            ({"reply": b"1.05.07.99 0A1B2C3D4E5F60"}, b"1.05.07.99 0A1B2C3D4E5F60\r"),
        ]
        try:
            for change, shown in rows:
                with self.subTest(change=change):
                    self.gw.emu.set_status(1, **change)
                    got = exchange(native, b"QSTATVER\r")
                    self.assertEqual(got, b"QSTATVER\rOK\rVELNA 1.1\r1.05 0a1b2c3d\r" + shown)
                    self.gw.emu.set_status(1, silent=False)
        finally:
            self.gw.emu.set_status(1, silent=False, reply=b"1.05 1b2c3d4e")
        self.assertEqual(exchange(native, b"QSTATVER\r"), STATVER)


class UnpluggedMidTransmission(unittest.TestCase):
    def test_pulled_during_transmission_ends_the_life_and_the_rest_goes_on(self):
        gw = Gateway(devices=2, ids=IDS, restart_pause=0)
        try:
            gw.start()
            native = gw.native()
            # A silent handshake keeps the transmission of four repetitions
            # going for over a second; the cable goes in its middle.
            gw.emu.set_handshake(1, "none")
            mark, ev = gw.log_mark(), gw.emu.mark()
            native.send(b"QSIRPULSE ID=1B2C3D4E R=04 " + CODE.encode() + b"\r")
            self.assertEqual(native.recv_until(b"QSIRPULSE\rOK\r"), b"QSIRPULSE\rOK\r")
            gw.emu.wait_event(dev=1, kind="transmit", since=ev)
            gw.emu.vanish(1)
            gw.wait_log("Closing serial socket 1", since=mark)
            gw.wait_log("VELNA restarting!", since=mark)
            gw.wait_log("Starting monitoring loop", since=mark)
            gw.emu.wait_event(dev=0, kind="status_reply", since=ev)
            self.assertTrue(native.wait_closed(), "clients of the old life stay open")
            native = gw.native()
            self.assertEqual(exchange(native, b"QSTATVER\r"),
                             b"QSTATVER\rOK\rVELNA 1.1\r1.05 0a1b2c3d\r")
            ev = gw.emu.mark()
            self.assertEqual(exchange(native, b"QSIRPULSE " + CODE.encode() + b"\r"),
                             b"QSIRPULSE\rOK\r")
            tx = gw.emu.events(dev=0, kind="transmit", since=ev)
            self.assertEqual([bytes.fromhex(e["hex"])[4:] for e in tx],
                             [tick_bytes(pronto_tx_ticks(CODE))])
        finally:
            self.assertEqual(gw.stop(), 0)


# Each agent leaves the start of a restart command unfinished in its pipe and
# dies; if the next agent's bytes were joined to it, the gateway would restart.
CRASHING_AGENT = r'''#!/usr/bin/env python3
import json, os, sys, time
with open(%(log)r, "a") as f:
    f.write(json.dumps({"pid": os.getpid(), "t": time.monotonic()}) + "\n")
os.write(1, b"RT\rQSTATZK\rQRESTA")
time.sleep(0.05)
os.kill(os.getpid(), %(sig)d)
'''


class AgentCrashLoop(GatewayCase):
    @classmethod
    def gateway_args(cls):
        return {"devices": 1, "creds": "1 user1 pass1\n", "agent_restart": 0,
                "restart_pause": 0}

    @classmethod
    def prepare(cls, gw):
        cls.starts_log = gw.path("crash_starts.log")
        gw.write_python("runOrvantaVelna.py",
                        CRASHING_AGENT % {"log": cls.starts_log, "sig": 11})

    def test_agent_dying_over_and_over(self):
        pid = self.gw.proc.pid
        native = self.gw.native()
        wait_for(lambda: len(read_json_lines(self.starts_log)) >= 2, what="a restarted agent")
        fds = fd_count(pid)
        mark = self.gw.log_mark()
        n0 = len(read_json_lines(self.starts_log))
        deadline = time.monotonic() + 8
        while time.monotonic() < deadline:
            self.assertEqual(exchange(native, b"QSIRSTOP\r"), b"QSIRSTOP\rNAK\r")
            time.sleep(0.1)
        n1 = len(read_json_lines(self.starts_log))
        self.assertGreaterEqual(n1 - n0, 4, "the agent was not restarted again and again")
        self.assertGreaterEqual(
            len([ln for ln in self.gw.log_lines(mark) if "Received SIGCHLD from firebase" in ln]),
            n1 - n0 - 1)
        self.assertFalse(self.gw.log_has("VELNA restarting", since=mark),
                         "a dead agent's unfinished line was joined to the next agent's")
        # Nothing piles up: no unreaped agents and no pipe ends left behind.
        # Sampled between two lives of the agent, the counts agree.
        wait_for(lambda: not zombie_children(pid) or None, what="no zombie children")
        counts = set()
        for _ in range(6):
            counts.add(fd_count(pid))
            time.sleep(0.35)
        self.assertLessEqual(max(counts), fds + 2, "descriptors grow: %s vs %d" % (counts, fds))
        self.assertLessEqual(min(counts), fds)
        self.assertEqual(exchange(native, b"QSTATVER\r"),
                         b"QSTATVER\rOK\rVELNA 1.1\r1.05 0a1b2c3d\r")


class DatabasesUnderFoot(GatewayCase):
    @classmethod
    def gateway_args(cls):
        return {"devices": 1, "ids": IDS[:1]}

    @classmethod
    def prepare(cls, gw):
        gw.write_data("txcodes.xml", TXCODES)
        gw.write_data("srcdefs.xml", "<d><def><name>POWER</name><number>5</number></def></d>")

    def test_lookups_while_files_are_replaced_truncated_and_removed(self):
        path = os.path.join(self.gw.data, "txcodes.xml")
        defs = os.path.join(self.gw.data, "srcdefs.xml")
        whole = TXCODES.encode()
        stop = threading.Event()
        rng = random.Random(3)

        def churn():
            while not stop.is_set():
                what = rng.randrange(5)
                if what == 0:  # atomic replacement
                    tmp = path + ".new"
                    with open(tmp, "wb") as f:
                        f.write(whole)
                    os.replace(tmp, path)
                elif what == 1:  # rewritten in place, a few bytes at a time
                    with open(path, "wb") as f:
                        for k in range(0, len(whole), 40):
                            f.write(whole[k:k + 40])
                            f.flush()
                            time.sleep(0.001)
                elif what == 2:  # truncated
                    try:
                        with open(path, "r+b") as f:
                            f.truncate(rng.randrange(len(whole)))
                    except FileNotFoundError:
                        pass
                elif what == 3:
                    try:
                        os.remove(path)
                    except FileNotFoundError:
                        pass
                else:
                    with open(defs, "wb") as f:
                        f.write(b"<d><def><name>POWER</name><num")
                    time.sleep(0.002)
                    with open(defs, "wb") as f:
                        f.write(b"<d><def><name>POWER</name><number>5</number></def></d>")
                time.sleep(rng.random() * 0.01)

        native = self.gw.native()
        mark, ev = self.gw.log_mark(), self.gw.emu.mark()
        churner = threading.Thread(target=churn, daemon=True)
        churner.start()
        try:
            for k in range(60):
                line = b"QSIRCODE005 ID=0A1B2C3D\r" if k % 2 else b"QSIRNCODE POWER\r"
                # The echo comes first, so the sentinel's reply marks the end.
                self.assertEqual(exchange(native, line), line + b"OK\r")
        finally:
            stop.set()
            churner.join(TIMEOUT)
        # Each lookup either found the whole code or nothing: what went out is
        # always the stored code, and both outcomes happened.
        tx = self.gw.emu.events(dev=0, kind="transmit", since=ev)
        want = tick_bytes(pronto_tx_ticks(CODE))
        self.assertTrue(tx, "no lookup ever found the code")
        for e in tx:
            self.assertEqual(bytes.fromhex(e["hex"])[4:], want)
        failed = [ln for ln in self.gw.log_lines(mark)
                  if "Cannot read code file" in ln or "not well-formed" in ln]
        self.assertTrue(failed, "no lookup ever met a broken file")
        with open(path, "wb") as f:
            f.write(whole)
        ev = self.gw.emu.mark()
        self.assertEqual(exchange(native, b"QSIRCODE005\r"), b"QSIRCODE005\rOK\r")
        self.assertEqual(len(self.gw.emu.events(dev=0, kind="transmit", since=ev)), 1)


class MissingDataFolder(unittest.TestCase):
    def test_runs_without_data_and_picks_it_up_after_a_restart(self):
        gw = Gateway(devices=1, ids=IDS[:1], creds="1 user1 pass1\n", restart_pause=0)
        try:
            shutil.rmtree(gw.data)
            gw.start()
            self.assertTrue(gw.log_has("Error binding web socket"))
            self.assertFalse(gw.log_has("Starting Orvanta Cloud"))
            native, itach = gw.native(), gw.itach()
            ev = gw.emu.mark()
            rows = [(b"QSIRCODE005\r", b"QSIRCODE005\rOK\r"),
                    (b"QSIRNCODE POWER\r", b"QSIRNCODE POWER\rOK\r"),
                    (b"QZKCHECK\r", b"QZKCHECK\rOK\r0\r"),
                    (b"QSTATZK\r", b"QSTATZK\rOK\r1 0\r"),
                    (b"QSTATVER\r", b"QSTATVER\rOK\rVELNA 1.1\r1.05 0a1b2c3d\r")]
            for line, reply in rows:
                self.assertEqual(exchange(native, line), reply)
            self.assertEqual(gw.emu.events(kind="transmit", since=ev), [])
            gw.emu.send_frame(0, [300, 150, 21, 64, 21, 1500])
            self.assertTrue(native.recv_until(b"\r").startswith(b"QSIRPULSE000 "))
            itach.send(b"getversion\r")
            self.assertEqual(itach.recv_until(b"\r"), b"version,0,1.0\r")
            # The folder comes back; the next life finds everything in it.
            os.makedirs(gw.data)
            gw.write_data("txcodes.xml", TXCODES)
            gw.write_data("vm_firebase.txt", "1 user1 pass1\n")
            mark = gw.log_mark()
            native.send(b"QRESTART\r")
            self.assertTrue(native.wait_closed())
            gw.wait_log("Starting monitoring loop", since=mark)
            self.assertTrue(gw.log_has("Starting Orvanta Cloud", since=mark))
            web = gw.web()
            ev = gw.emu.mark()
            self.assertEqual(exchange(web, b"QSIRCODE005\r"), b"QSIRCODE005\rOK\r")
            self.assertEqual(len(gw.emu.events(dev=0, kind="transmit", since=ev)), 1)
        finally:
            self.assertEqual(gw.stop(), 0)


if __name__ == "__main__":
    unittest.main()
