"""lanpoke on its own and started by the gateway: Wake-on-LAN, TCP text, HTTP."""

import http.server
import socket
import subprocess
import threading
import unittest

from harness import LANPOKE, TIMEOUT, GatewayCase, NetNs, exchange, free_port, netns_available

MAC = bytes.fromhex("001a2b3c4d5e")


def magic(mac):
    return b"\xff" * 6 + mac * 16


def run(*args, netns=None):
    argv = [LANPOKE, *args]
    if netns:
        argv = netns.wrap(argv)
    return subprocess.run(argv, capture_output=True, timeout=TIMEOUT, stdin=subprocess.DEVNULL)


def udp_listener(sock=None, addr="127.0.0.1", port=0):
    s = sock or socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((addr, port))
    s.settimeout(TIMEOUT)
    return s


class TcpSink:
    """Accepts connections on loopback and keeps what each one sent."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(4)
        self.sock.settimeout(TIMEOUT)
        self.port = self.sock.getsockname()[1]

    def take(self):
        conn, _ = self.sock.accept()
        with conn:
            conn.settimeout(TIMEOUT)
            data = b""
            while True:
                part = conn.recv(65536)
                if not part:
                    return data
                data += part

    def close(self):
        self.sock.close()


class WakeOnLan(unittest.TestCase):
    def test_magic_packet_arrives_byte_exact(self):
        rows = [
            ("001a2b3c4d5e", MAC),
            ("001A2B3C4D5Etrailing", MAC),
            # Pairs are read at fixed places; separators count as zero digits.
            ("00:1A:2B:3C:4D:5E", bytes([0x00, 0x01, 0xA0, 0x2B, 0x03, 0xC0])),
        ]
        for mac_text, mac in rows:
            with self.subTest(mac=mac_text):
                with udp_listener() as rx:
                    port = rx.getsockname()[1]
                    r = run("wol://127.0.0.1:%d/%s" % (port, mac_text))
                    self.assertEqual(r.returncode, 0, r.stderr)
                    data, _ = rx.recvfrom(4096)
                    self.assertEqual(data, magic(mac))

    def test_port_above_65535_wraps(self):
        with udp_listener() as rx:
            port = rx.getsockname()[1]
            r = run("wol://127.0.0.1:%d/001a2b3c4d5e" % (port + 65536))
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(rx.recvfrom(4096)[0], magic(MAC))


class TcpText(unittest.TestCase):
    def test_decoded_text_arrives_byte_for_byte(self):
        rows = [
            ("PWR%0D%0A", b"PWR\r\n"),
            ("vol+up", b"vol up"),
            ("%41%4a", b"AJ"),
            ("ON%", b"ON"),
            ("AB%00CD", b"AB"),
            ("a%2Fb%25", b"a/b%"),
        ]
        sink = TcpSink()
        try:
            for text, want in rows:
                with self.subTest(text=text):
                    got = {}
                    t = threading.Thread(target=lambda: got.setdefault("data", sink.take()))
                    t.start()
                    r = run("tcp://127.0.0.1:%d/%s" % (sink.port, text))
                    t.join(TIMEOUT)
                    self.assertEqual(r.returncode, 0, r.stderr)
                    self.assertEqual(got.get("data"), want)
        finally:
            sink.close()


class Failures(unittest.TestCase):
    def test_failure_rows_exit_1(self):
        closed = free_port()
        sink = TcpSink()
        try:
            rows = [
                (),
                ("ftp://127.0.0.1:9/x",),
                ("WOL://127.0.0.1:9/001a2b3c4d5e",),
                ("wol://127.0.0.1/001a2b3c4d5e",),
                ("wol://127.0.0.1:9",),
                ("wol://127.0.0.1:9/00112233445",),
                ("tcp://127.0.0.1:%d/hello" % closed,),
                ("tcp://127.0.0.1:%d/%%00hello" % sink.port,),
                ("tcp://127.0.0.1:%d" % sink.port,),
            ]
            for args in rows:
                with self.subTest(args=args):
                    self.assertEqual(run(*args).returncode, 1)
            # The empty message was refused before any connection was made.
            sink.sock.settimeout(0.2)
            self.assertRaises(socket.timeout, sink.sock.accept)
        finally:
            sink.close()


class Http(unittest.TestCase):
    def test_url_and_extra_arguments_reach_curl(self):
        seen = []

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
                seen.append((self.path, body))
                self.send_response(200)
                self.end_headers()

            def log_message(self, *args):
                pass

        server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
        t = threading.Thread(target=server.handle_request)
        t.start()
        try:
            port = server.server_address[1]
            r = run("http://127.0.0.1:%d/set?x=1;echo" % port, "-d a=b")
            t.join(TIMEOUT)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(seen, [("/set?x=1;echo", b"a=b")])
            # A failed transfer is no failure of lanpoke.
            self.assertEqual(run("http://127.0.0.1:%d/" % free_port()).returncode, 0)
        finally:
            server.server_close()


class ThroughTheGateway(GatewayCase):
    """A network-action entry makes the daemon start the real ./lanpoke."""

    @classmethod
    def gateway_args(cls):
        return {"devices": 0}

    def test_wol_entry_sends_the_magic_packet(self):
        with udp_listener() as rx:
            port = rx.getsockname()[1]
            self.gw.write_data("txcodes.xml", """<t><device><devid>0A1B2C3D</devid>
                <Codes><type>2</type><number>3</number>
                <data>wol://127.0.0.1:%d/001a2b3c4d5e</data></Codes></device></t>""" % port)
            native = self.gw.native()
            self.assertEqual(exchange(native, b"QSIRCODE003 ID=0A1B2C3D\r"),
                             b"QSIRCODE003 ID=0A1B2C3D\rOK\r")
            self.assertEqual(rx.recvfrom(4096)[0], magic(MAC))


@unittest.skipIf(netns_available(), netns_available())
class InNamespace(unittest.TestCase):
    """Broadcast and unparsable addresses, inside a namespace of our own."""

    def setUp(self):
        try:
            self.ns = NetNs()
        except RuntimeError as exc:
            self.skipTest("cannot make a network namespace here: %s" % exc)
        self.addCleanup(self.ns.close)

    def test_broadcast_address_receives_the_magic_packet(self):
        rx = udp_listener(self.ns.socket(socket.AF_INET, socket.SOCK_DGRAM), "0.0.0.0", 0)
        with rx:
            port = rx.getsockname()[1]
            r = run("wol://192.0.2.255:%d/001a2b3c4d5e" % port, netns=self.ns)
            self.assertEqual(r.returncode, 0, r.stderr)
            data, peer = rx.recvfrom(4096)
            self.assertEqual(data, magic(MAC))

    def test_host_names_are_not_looked_up(self):
        rx = udp_listener(self.ns.socket(socket.AF_INET, socket.SOCK_DGRAM), "0.0.0.0", 0)
        with rx:
            port = rx.getsockname()[1]
            for url in ("wol://localhost:%d/001a2b3c4d5e" % port, "tcp://localhost:%d/hi" % port):
                with self.subTest(url=url):
                    self.assertEqual(run(url, netns=self.ns).returncode, 1)
            rx.settimeout(0.3)
            self.assertRaises(socket.timeout, rx.recvfrom, 4096)


if __name__ == "__main__":
    unittest.main()
