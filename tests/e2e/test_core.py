"""Start-up, doors, connection table, framing limits, restart cycle, signals."""

import os
import socket
import subprocess
import time
import unittest

from harness import (APP, DEFAULT_FRAME, SAMPLE_FRAME, TIMEOUT, Client, Gateway, GatewayCase,
                     NetNs, exchange, netns_available)


class RunningGateway(GatewayCase):
    @classmethod
    def gateway_args(cls):
        return {"devices": 2}

    def test_devices_get_sample_mode_then_one_status_exchange(self):
        # At open: sample mode. After the first pass: reset prefix + V, the
        # reply, and sample mode again. Nothing else, and only once per life.
        for d in range(2):
            kinds = [e["kind"] for e in self.gw.emu.events(dev=d)[:4]]
            self.assertEqual(kinds, ["sample", "status", "status_reply", "sample"], "device %d" % d)
            first, status = self.gw.emu.events(dev=d)[:2]
            self.assertEqual(bytes.fromhex(first["hex"]), SAMPLE_FRAME)
            self.assertEqual(bytes.fromhex(status["hex"]), bytes.fromhex("ffff0000000000 56"))
        time.sleep(2.5)  # at least one more pass of the loop
        self.assertEqual(len(self.gw.emu.events(kind="status")), 2)

    def test_each_door_accepts_and_answers(self):
        native, itach, web = self.gw.native(), self.gw.itach(), self.gw.web()
        self.assertEqual(exchange(native, b"QSIRSTART\r"), b"QSIRSTART\rNAK\r")
        self.assertEqual(exchange(web, b"QSIRSTART\r"), b"QSIRSTART\rNAK\r")
        itach.send(b"getversion\r")
        self.assertEqual(itach.recv_until(b"\r"), b"version,0,1.0\r")

    def test_49th_native_client_displaces_slot_47_only(self):
        mark = self.gw.log_mark()
        clients = [self.gw.native() for _ in range(48)]
        self.assertTrue(self.gw.log_has("Accepted new TCP connection 47 127.0.0.1", since=mark))
        extra = self.gw.native(wait=False)
        self.gw.wait_log("Stomping open TCP socket", since=mark)
        self.assertTrue(clients[47].wait_closed(), "slot 47's client stays open")
        for i, c in enumerate(clients[:47]):
            c.send(b"QSIRSTOP\r")
            self.assertEqual(c.recv_until(b"NAK\r", timeout=5), b"QSIRSTOP\rNAK\r", i)
        self.assertEqual(exchange(extra, b"QSIRSTART\r"), b"QSIRSTART\rNAK\r")

    def test_over_long_line_never_reaches_a_handler(self):
        c = self.gw.native()
        mark = self.gw.log_mark()
        # Leading blanks are stripped from a line, so if any tail of this line
        # were handed on, it would read as QSIRSTART and be answered.
        c.send(b" " * 1091 + b"QSIRSTART\r")
        self.gw.wait_log("error:", since=mark)
        c.send(b"QSIRSTOP\r")
        self.assertEqual(c.recv_until(b"QSIRSTOP\rNAK\r"), b"QSIRSTOP\rNAK\r",
                         "part of the long line was answered")
        self.assertFalse(self.gw.log_has("QSIRSTART", since=mark))
        # Long lines that fit the ring still work.
        self.assertEqual(exchange(c, b" " * 990 + b"QSIRSTART\r"), b"QSIRSTART\rNAK\r")


class VanishingDevice(unittest.TestCase):
    def test_unplugged_device_ends_the_life_and_the_rest_reopen(self):
        gw = Gateway(devices=3, ids=["0a1b2c3d", "1b2c3d4e", "2c3d4e5f"], restart_pause=0)
        try:
            gw.start()
            mark, ev = gw.log_mark(), gw.emu.mark()
            gw.emu.vanish(1)
            gw.wait_log("Closing serial socket 1", since=mark)
            gw.wait_log("VELNA restarting!", since=mark)
            for d in (0, 2):
                frame = gw.emu.wait_event(dev=d, kind="default", since=ev)[0]
                self.assertEqual(bytes.fromhex(frame["hex"]), DEFAULT_FRAME)
            # The next life opens the two that are left and queries them.
            gw.wait_log("Starting monitoring loop", since=mark)
            for d in (0, 2):
                gw.emu.wait_event(dev=d, kind="status_reply", since=ev)
            self.assertEqual(exchange(gw.native(), b"QSTATVER\r"),
                             b"QSTATVER\rOK\rVELNA 1.1\r1.05 0a1b2c3d\r1.05 2c3d4e5f\r")
        finally:
            self.assertEqual(gw.stop(), 0)


class Termination(unittest.TestCase):
    def test_sigterm_returns_devices_to_default_mode_and_exits_0(self):
        gw = Gateway(devices=2)
        try:
            gw.start()
            gw.native()
            ev = gw.emu.mark()
            self.assertEqual(gw.terminate(), 0)
            for d in range(2):
                # The emulator reads what the daemon wrote just before it
                # ended in its own time.
                gw.emu.wait_event(dev=d, kind="default", since=ev)
                last = gw.emu.events(dev=d, since=ev)
                self.assertEqual([e["kind"] for e in last], ["default"], "device %d" % d)
        finally:
            gw.stop()

    def test_port_held_by_another_process_leaves_the_other_doors(self):
        gw = Gateway(devices=1, port_retry=False)
        holder = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            holder.bind(("0.0.0.0", gw.native_port))
            holder.listen(1)
            gw.start()
            self.assertTrue(gw.log_has("Error naming ethernet channel! Errnum 98"))
            itach, web = gw.itach(), gw.web()
            itach.send(b"getversion\r")
            self.assertEqual(itach.recv_until(b"\r"), b"version,0,1.0\r")
            self.assertEqual(exchange(web, b"QSIRSTART\r"), b"QSIRSTART\rNAK\r")
        finally:
            holder.close()
            self.assertEqual(gw.stop(), 0)

    def test_ports_taken_after_they_were_chosen_are_replaced(self):
        # Another program takes both ports between the harness choosing them
        # and the daemon binding them: the daemon is started again elsewhere.
        gw = Gateway(devices=1)
        held = [socket.socket(socket.AF_INET, socket.SOCK_STREAM) for _ in range(2)]
        try:
            taken = (gw.native_port, gw.itach_port)
            for s, port in zip(held, taken):
                s.bind(("0.0.0.0", port))
                s.listen(1)
            gw.start()
            self.assertNotIn(gw.native_port, taken)
            self.assertNotIn(gw.itach_port, taken)
            self.assertFalse(gw.log_has(gw.PORT_TAKEN))
            self.assertEqual(exchange(gw.native(), b"QSIRSTART\r"), b"QSIRSTART\rNAK\r")
            itach = gw.itach()
            itach.send(b"getversion\r")
            self.assertEqual(itach.recv_until(b"\r"), b"version,0,1.0\r")
        finally:
            for s in held:
                s.close()
            self.assertEqual(gw.stop(), 0)

    def test_malformed_setting_exits_2(self):
        for var, value in [("VELNA_STARTUP_PAUSE", "abc"), ("VELNA_NATIVE_PORT", "70000"),
                           ("VELNA_RESTART_PAUSE", "-1"), ("VELNA_TTY_PREFIX", ""),
                           ("VELNA_LOG_CONSOLE", "2"), ("VELNA_LOG_FILE", "/tmp/" + "x" * 300),
                           ("VELNA_ALLOW_FROM", "127.0.0.1,"), ("VELNA_ALLOW_FROM", "10.0.0.0/33"),
                           ("VELNA_ALLOW_FROM", "gateway.lan"), ("VELNA_ITACH_DIALECT", "Unit"),
                           ("VELNA_ITACH_DIALECT", ""), ("VELNA_ITACH_DIALECT", "unit ")]:
            with self.subTest(var=var, value=value):
                env = dict(os.environ, **{var: value})
                r = subprocess.run([APP], env=env, capture_output=True, timeout=TIMEOUT,
                                   stdin=subprocess.DEVNULL)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertIn(var.encode(), r.stdout + r.stderr, "the message names the setting")


class AllowList(unittest.TestCase):
    """VELNA_ALLOW_FROM on both command ports."""

    def test_only_listed_addresses_are_served_on_both_ports(self):
        gw = Gateway(devices=1, env={"VELNA_ALLOW_FROM": "127.0.0.1"})
        try:
            gw.start()
            for port, probe, want in [(gw.native_port, b"QSTATVER\r", b"QSTATVER\r"),
                                      (gw.itach_port, b"getversion\r", b"version,0,1.0\r")]:
                with self.subTest(port=port):
                    mark = gw.log_mark()
                    with socket.socket() as s:
                        s.settimeout(TIMEOUT)
                        s.bind(("127.0.0.2", 0))
                        s.connect(("127.0.0.1", port))
                        # Closed at once, before anything it sends is read.
                        try:
                            s.sendall(probe)
                            self.assertEqual(s.recv(100), b"")
                        except ConnectionResetError:
                            pass
                    if port == gw.native_port:
                        gw.wait_log("Refused TCP connection from 127.0.0.2", since=mark)
                    self.assertFalse([ln for ln in gw.log_lines(mark)
                                      if "Cmd_len" in ln or "Accepted new" in ln])
                    with socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT) as s:
                        s.sendall(probe)
                        got = b""
                        while len(got) < len(want):
                            chunk = s.recv(100)
                            if not chunk:
                                break
                            got += chunk
                        self.assertEqual(got[:len(want)], want)
            # A flood of refusals writes one line a spell, not one each.
            mark = gw.log_mark()
            for _ in range(20):
                with socket.socket() as s:
                    s.bind(("127.0.0.3", 0))
                    s.connect(("127.0.0.1", gw.native_port))
            with socket.create_connection(("127.0.0.1", gw.native_port), timeout=TIMEOUT) as s:
                s.sendall(b"QSTATVER\r")
                s.recv(100)
            self.assertLessEqual(len([ln for ln in gw.log_lines(mark) if "Refused" in ln]), 1)
        finally:
            self.assertEqual(gw.stop(), 0)

    def test_ipv6_peers_are_served_and_judged_by_the_list(self):
        # Both doors take IPv6 peers; the list judges them as it judges IPv4
        # ones, and an IPv4 client still reads as IPv4 in the log.
        if not socket.has_ipv6 or not os.path.exists("/proc/net/if_inet6"):
            self.skipTest("no IPv6 on this machine")
        for allow, served, refused in [("::1", ["::1"], ["127.0.0.1"]),
                                       ("127.0.0.1", ["127.0.0.1"], ["::1"]),
                                       ("fd00::/8, 127.0.0.0/8", ["127.0.0.1"], ["::1"])]:
            with self.subTest(allow=allow):
                gw = Gateway(devices=1, env={"VELNA_ALLOW_FROM": allow})
                try:
                    gw.start()
                    for host in served:
                        for port, probe, want in [(gw.native_port, b"QSIRSTART\r",
                                                   b"QSIRSTART\rNAK\r"),
                                                  (gw.itach_port, b"getversion\r",
                                                   b"version,0,1.0\r")]:
                            mark = gw.log_mark()
                            c = Client.tcp(port, host)
                            try:
                                c.send(probe)
                                self.assertEqual(c.recv_until(want), want, (host, port))
                            finally:
                                c.close()
                            gw.wait_log("Accepted new", since=mark)
                            self.assertTrue(gw.log_has(" " + host, since=mark),
                                            gw.log_lines(mark))
                    for host in refused:
                        mark = gw.log_mark()
                        c = Client.tcp(gw.native_port, host)
                        try:
                            self.assertTrue(c.wait_closed(), host)
                        finally:
                            c.close()
                        gw.wait_log("Refused TCP connection from %s:" % host, since=mark)
                finally:
                    self.assertEqual(gw.stop(), 0)

    def test_without_ipv6_the_doors_serve_ipv4(self):
        reason = netns_available()
        if reason:
            self.skipTest(reason)
        ns = NetNs()
        gw = None
        try:
            for conf in ("all", "default", "lo", "eth0"):
                ns._ip("netns", "exec", ns.name, "sysctl", "-qw",
                       "net.ipv6.conf.%s.disable_ipv6=1" % conf)
            gw = Gateway(devices=1, netns=ns)
            gw.start()
            self.assertEqual(exchange(gw.native(), b"QSIRSTART\r"), b"QSIRSTART\rNAK\r")
            itach = gw.itach()
            itach.send(b"getversion\r")
            self.assertEqual(itach.recv_until(b"\r"), b"version,0,1.0\r")
            self.assertTrue(gw.log_has("Accepted new GC connection 0 %s" % ns.addr))
        finally:
            if gw is not None:
                self.assertEqual(gw.stop(), 0)
            ns.close()


if __name__ == "__main__":
    unittest.main()
