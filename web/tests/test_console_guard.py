#!/usr/bin/env python3
"""The console against strangers: requests for other hosts and from other
sites, bodies over the limit, and slow clients, sent as raw bytes to the real
velna_web in front of the real daemon on emulated transceivers.

Environment: VELNA_APP, VELNA_LANPOKE, VELNA_WEB, VELNA_SOURCE_DIR.
"""

import json
import os
import socket
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import gateway_fixture  # noqa: E402

sys.path.insert(0, os.path.join(gateway_fixture.SOURCE_DIR, "bench"))
import codedb_e2e  # noqa: E402

SEND = b'{"kind":"number","value":"005","device":"0a1b2c3d"}'
MIB = 1024 * 1024
# The longest body the console reads (MAX_BODY in web/guard.h).
MAX_BODY = 16 * 1024


def connect(port, source="127.0.0.1"):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.settimeout(10)
    s.bind((source, 0))
    s.connect(("127.0.0.1", port))
    return s


def read_reply(s):
    """The status and headers of one reply, and its body; (None, ...) when
    the connection ended first."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = s.recv(65536)
        if not chunk:
            return None, {}, data
        data += chunk
    head, body = data.split(b"\r\n\r\n", 1)
    lines = head.decode("latin-1").split("\r\n")
    headers = {}
    for line in lines[1:]:
        k, _, v = line.partition(":")
        headers.setdefault(k.strip().lower(), v.strip())
    length = int(headers.get("content-length", "0"))
    while len(body) < length:
        chunk = s.recv(65536)
        if not chunk:
            break
        body += chunk
    return int(lines[0].split()[1]), headers, body


def closed_by_server(s, timeout):
    """Whether the server ends the connection within timeout seconds (any
    reply it writes first is read and dropped)."""
    s.settimeout(timeout)
    try:
        while s.recv(65536):
            pass
        return True
    except ConnectionResetError:
        return True
    except socket.timeout:
        return False


def request(method, path, host, headers=(), body=b""):
    lines = ["%s %s HTTP/1.1" % (method, path), "Host: " + host]
    lines += list(headers)
    if body or method == "POST":
        lines.append("Content-Length: %d" % len(body))
    return ("\r\n".join(lines) + "\r\n\r\n").encode() + body


def peak_rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise RuntimeError("no VmHWM for %d" % pid)


class ConsoleGuardTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.fx = gateway_fixture.Fixture()
        cls.fx.start()
        cls.port = cls.fx.port
        cls.me = "127.0.0.1:%d" % cls.port

    @classmethod
    def tearDownClass(cls):
        status = cls.fx.close()
        if status not in (0, None):
            raise AssertionError("the daemon ended with status %s" % status)

    def exchange(self, raw, check_close=False):
        with connect(self.port) as s:
            s.sendall(raw)
            status, headers, body = read_reply(s)
            return status, headers, body, check_close and closed_by_server(s, 3)

    def commands_since(self, mark):
        return [ln for ln in self.fx.gw.log_lines(mark) if "Cmd_len" in ln]

    def test_host_and_origin_table(self):
        me, port = self.me, self.port
        json_type = "Content-Type: application/json"
        cases = [
            # what, method, path, Host, further headers, body, status
            ("own address", "GET", "/api/link", me, [], b"", 200),
            ("localhost", "GET", "/api/link", "localhost:%d" % port, [], b"", 200),
            ("listed name", "GET", "/api/link", gateway_fixture.LISTED_HOST, [], b"", 200),
            ("listed name sends", "POST", "/api/send", gateway_fixture.LISTED_HOST,
             [json_type, "Origin: http://" + gateway_fixture.LISTED_HOST], SEND, 200),
            ("rebinding name reads", "GET", "/api/status", "rebind.attacker.example", [], b"", 421),
            ("rebinding name sends", "POST", "/api/send", "rebind.attacker.example:%d" % port,
             [json_type, "Origin: http://rebind.attacker.example:%d" % port], SEND, 421),
            ("rebinding name, page", "GET", "/", "rebind.attacker.example", [], b"", 421),
            ("another address", "GET", "/api/link", "192.0.2.1:%d" % port, [], b"", 421),
            ("foreign origin", "POST", "/api/send", me,
             [json_type, "Origin: http://evil.example"], SEND, 403),
            ("other port of this host", "POST", "/api/send", me,
             [json_type, "Origin: http://127.0.0.1:%d" % (port + 1)], SEND, 403),
            ("opaque origin", "POST", "/api/restart", me, [json_type, "Origin: null"],
             b'{"confirm":true}', 403),
            ("fetch from another site", "POST", "/api/restart", me,
             [json_type, "Sec-Fetch-Site: cross-site"], b'{"confirm":true}', 403),
            ("form post", "POST", "/api/restart", me,
             ["Content-Type: application/x-www-form-urlencoded"], b"confirm=true", 415),
            ("json prefix", "POST", "/api/restart", me, ["Content-Type: application/jsonx"],
             b'{"confirm":true}', 415),
            ("no content type", "POST", "/api/restart", me, [], b'{"confirm":true}', 415),
            ("encoded body", "POST", "/api/restart", me, [json_type, "Content-Encoding: gzip"],
             b'{"confirm":true}', 415),
            ("preflight", "OPTIONS", "/api/send", me,
             ["Origin: http://evil.example", "Access-Control-Request-Method: POST"], b"", 405),
            ("POST elsewhere", "POST", "/api/other", me, [json_type], b"{}", 404),
            ("two hosts", "GET", "/api/link", me, ["Host: rebind.attacker.example"], b"", 400),
            ("same origin", "POST", "/api/send", me,
             [json_type + "; charset=utf-8", "Origin: http://" + me,
              "Sec-Fetch-Site: same-origin"], SEND, 200),
        ]
        for what, method, path, host, headers, body, want in cases:
            with self.subTest(what):
                mark = self.fx.gw.log_mark()
                emark = self.fx.gw.emu.mark()
                status, hdrs, reply, closed = self.exchange(
                    request(method, path, host, headers, body), check_close=want >= 400)
                self.assertEqual(status, want, reply)
                self.assertEqual(hdrs.get("x-content-type-options"), "nosniff")
                self.assertEqual(hdrs.get("referrer-policy"), "no-referrer")
                self.assertIn("default-src 'self'", hdrs.get("content-security-policy", ""))
                self.assertIn("frame-ancestors 'none'", hdrs.get("content-security-policy", ""))
                if path.startswith("/api/"):
                    self.assertEqual(hdrs.get("cache-control"), "no-store")
                if want == 200 and method == "POST":
                    self.fx.gw.emu.wait_event(dev=0, kind="transmit", since=emark)
                    continue
                if want >= 400:
                    # A refused request with a body must not leave it to be read as
                    # the next request.
                    self.assertTrue(closed, "the connection stayed open")
                time.sleep(0.3)
                self.assertEqual(self.commands_since(mark), [])
                self.assertEqual(self.fx.gw.emu.events(kind="transmit", since=emark), [])

    def test_bad_host_list_setting_is_refused_at_start(self):
        for value in ["", " , ", "gw.example.lan,bad_name", "host:8080"]:
            with self.subTest(value=value):
                env = dict(os.environ, VELNA_WEB_PORT="1", VELNA_WEB_ADDR="127.0.0.1",
                           VELNA_WEB_HOSTS=value)
                r = subprocess.run([gateway_fixture.WEB], env=env, capture_output=True,
                                   timeout=10, cwd=self.fx.gw.wd)
                self.assertEqual(r.returncode, 2)
                self.assertIn(b"VELNA_WEB_HOSTS", r.stderr)

    def test_chunked_body_over_the_limit_is_refused_without_being_held(self):
        pid = self.fx.web.pid
        before = peak_rss_kib(pid)
        emark = self.fx.gw.emu.mark()
        s = connect(self.port)
        s.sendall(request("POST", "/api/send", self.me,
                          ["Content-Type: application/json", "Transfer-Encoding: chunked"])
                  .replace(b"Content-Length: 0\r\n", b""))
        chunk = b"%x\r\n%s\r\n" % (64 * 1024, b" " * (64 * 1024))
        sent = [0]

        def push():
            try:
                for _ in range(16 * MIB // (64 * 1024)):
                    s.sendall(chunk)
                    sent[0] += 64 * 1024
                s.sendall(b"0\r\n\r\n")
            except OSError:
                pass  # the console closed the connection, as it should

        writer = threading.Thread(target=push)
        writer.start()
        status, _, body = read_reply(s)
        writer.join(30)
        self.assertFalse(writer.is_alive())
        self.assertEqual(status, 413, body)
        self.assertTrue(closed_by_server(s, 5))
        s.close()
        self.assertLess(sent[0], 16 * MIB, "the whole body was read")
        grown = peak_rss_kib(pid) - before
        self.assertLess(grown, 8 * 1024, "peak memory grew by %d KiB" % grown)
        self.assertEqual(self.fx.gw.emu.events(kind="transmit", since=emark), [])

        # An announced length over the limit is refused before any of it is read,
        # and a body at the limit, chunked, still goes through.
        with connect(self.port) as s:
            s.sendall(request("POST", "/api/send", self.me, ["Content-Type: application/json"])
                      .replace(b"Content-Length: 0", b"Content-Length: %d" % (16 * MIB)))
            status, _, _ = read_reply(s)
            self.assertEqual(status, 413)
            self.assertTrue(closed_by_server(s, 5))
        padded = SEND[:-1] + b" " * (16 * 1024 - len(SEND)) + b"}"
        emark = self.fx.gw.emu.mark()
        with connect(self.port) as s:
            s.sendall(request("POST", "/api/send", self.me,
                              ["Content-Type: application/json", "Transfer-Encoding: chunked"])
                      .replace(b"Content-Length: 0\r\n", b"") +
                      b"%x\r\n%s\r\n0\r\n\r\n" % (len(padded), padded))
            status, _, body = read_reply(s)
            self.assertEqual(status, 200, body)
        self.fx.gw.emu.wait_event(dev=0, kind="transmit", since=emark)

    def test_slow_clients_do_not_starve_the_console(self):
        # 16 connections that trickle a header line now and then, from two other
        # addresses of this host (8 each: a client's own limit).
        slow = []
        for k in range(16):
            s = connect(self.port, "127.0.0.%d" % (2 + k // 8))
            s.sendall(b"GET /api/status HTTP/1.1\r\nHost: %s\r\n" % self.me.encode())
            slow.append(s)
        opened = time.monotonic()
        # A ninth connection from the same address is refused at once.
        with connect(self.port, "127.0.0.2") as s:
            status, _, _ = read_reply(s)
            self.assertEqual(status, 503)
            self.assertTrue(closed_by_server(s, 2))

        worst = 0.0
        while time.monotonic() - opened < 6:
            for s in slow:
                try:
                    s.sendall(b"X-Slow: 1\r\n")
                except OSError:
                    pass
            t0 = time.monotonic()
            status, _, _, _ = self.exchange(request("GET", "/api/link", self.me,
                                                    ["Connection: close"]))
            worst = max(worst, time.monotonic() - t0)
            self.assertEqual(status, 200)
            time.sleep(1)
        self.assertLess(worst, 1.0)

        # The whole request has a deadline (10 s), however steadily it trickles.
        ended = []
        for s in slow:
            left = opened + 13 - time.monotonic()
            ended.append(closed_by_server(s, max(left, 0.1)))
            s.close()
        self.assertEqual(ended, [True] * 16)


def smuggling_request(inner):
    """A complete POST of inner's JSON body to inner's path, with no Origin, as
    one request inside the body of another."""
    path, body = inner
    return request("POST", path, SMUGGLE_HOST, ["Content-Type: application/json"], body)


# The console's own address, as the inner requests name it.
SMUGGLE_HOST = "localhost"


class SmugglingTest(unittest.TestCase):
    """A request that the console or httplib refuses ends its connection, so
    that a request hidden in the refused one's body never runs."""

    @classmethod
    def setUpClass(cls):
        # The console as it is left open to its network, so that a smuggled
        # request is refused by nothing but the end of its connection.
        cls.fx = gateway_fixture.Fixture(web_env={"VELNA_WEB_AUTH": "off"})
        # What a console stopped in the middle of a save leaves behind.
        cls.stale = ["txcodes.xml.bak.tmp-Ab12Cd", "txcodes.xml.k3Jd9s"]
        for name in cls.stale:
            cls.fx.gw.write_data(name, "<txcodes>" * 5000)
        cls.fx.start()
        cls.port = cls.fx.port
        cls.me = "127.0.0.1:%d" % cls.port

    @classmethod
    def tearDownClass(cls):
        status = cls.fx.close()
        if status not in (0, None):
            raise AssertionError("the daemon ended with status %s" % status)

    def test_the_console_removes_its_unfinished_copies_at_start(self):
        left = [n for n in self.stale if os.path.exists(os.path.join(self.fx.gw.data, n))]
        self.assertEqual(left, [])
        self.assertTrue(os.path.exists(os.path.join(self.fx.gw.data, "txcodes.xml")))

    def test_no_request_hidden_behind_a_refused_one_runs(self):
        me = self.me
        send = ("/api/send", SEND)
        restart = ("/api/restart", b'{"confirm":true}')
        long_text = "a" * 9000
        json_type = "Content-Type: application/json"
        cases = [
            # what, method, path, Host, further headers, inner request, status
            ("URI over 8 KiB (httplib)", "POST", "/api/send?" + long_text, me,
             ["Content-Type: text/plain"], send, 414),
            ("URI over 8 KiB, restart (httplib)", "POST", "/api/restart?" + long_text, me,
             ["Content-Type: text/plain"], restart, 414),
            ("header line over 8 KiB (httplib)", "POST", "/api/send", me,
             ["Content-Type: text/plain", "X-Pad: " + long_text], send, 400),
            ("body over the limit", "POST", "/api/send", me, [json_type],
             send, 413),
            ("not JSON", "POST", "/api/send", me, ["Content-Type: text/plain"], send, 415),
            ("method", "PUT", "/api/send", me, [json_type], restart, 405),
            ("host of another name", "POST", "/api/send", "rebind.attacker.example", [json_type],
             send, 421),
            ("another site", "POST", "/api/restart", me,
             [json_type, "Origin: http://evil.example"], restart, 403),
        ]
        for what, method, path, host, headers, inner, want in cases:
            with self.subTest(what):
                smuggled = smuggling_request(inner)
                body = smuggled
                if want == 413:
                    body += b" " * (MAX_BODY + 1 - len(smuggled))
                mark = self.fx.gw.log_mark()
                emark = self.fx.gw.emu.mark()
                with connect(self.port) as s:
                    s.sendall(request(method, path, host, headers, body))
                    status, hdrs, reply = read_reply(s)
                    # Anything the console still answered would be the inner request's.
                    s.settimeout(3)
                    rest, closed = b"", True
                    try:
                        while True:
                            chunk = s.recv(65536)
                            if not chunk:
                                break
                            rest += chunk
                    except ConnectionResetError:
                        pass
                    except socket.timeout:
                        closed = False
                time.sleep(0.3)
                self.assertEqual(self.commands_since(mark), [])
                self.assertEqual(self.fx.gw.emu.events(kind="transmit", since=emark), [])
                self.assertEqual(status, want, reply)
                self.assertEqual(hdrs.get("connection"), "close")
                self.assertTrue(closed, "the connection stayed open")
                self.assertEqual(rest, b"")

        # The inner request on its own does run: what the refused requests
        # carried was a command.
        emark = self.fx.gw.emu.mark()
        with connect(self.port) as s:
            s.sendall(smuggling_request(send))
            status, _, reply = read_reply(s)
        self.assertEqual(status, 200, reply)
        self.fx.gw.emu.wait_event(dev=0, kind="transmit", since=emark)

    def commands_since(self, mark):
        return [ln for ln in self.fx.gw.log_lines(mark) if "Cmd_len" in ln]


def get_json(port, path, me, source="127.0.0.1"):
    """One GET read to its end: (status, decoded JSON body)."""
    with connect(port, source) as s:
        s.settimeout(60)
        s.sendall(request("GET", path, me, ["Connection: close"]))
        data = b""
        while True:
            chunk = s.recv(1 << 16)
            if not chunk:
                break
            data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    if b"transfer-encoding: chunked" in head.lower():
        out = b""
        while True:
            size, _, body = body.partition(b"\r\n")
            n = int(size, 16)
            if n == 0:
                break
            out, body = out + body[:n], body[n + 2:]
        body = out
    return int(head.split(b" ", 2)[1]), json.loads(body)


def sanitized(program):
    """Whether program is built with AddressSanitizer, whose quarantine keeps
    freed memory resident: its peak memory says nothing of the program's."""
    with open(program, "rb") as f:
        return b"__asan_init" in f.read()


class CodeListTest(unittest.TestCase):
    """The list of codes under many readers, and a database over the limit."""

    @classmethod
    def setUpClass(cls):
        cls.fx = gateway_fixture.Fixture()
        cls.fx.start()
        cls.port = cls.fx.port
        cls.me = "127.0.0.1:%d" % cls.port

    @classmethod
    def tearDownClass(cls):
        status = cls.fx.close()
        if status not in (0, None):
            raise AssertionError("the daemon ended with status %s" % status)

    def test_parallel_readers_of_a_large_list_share_one_copy(self):
        # 10 devices of 999 codes, 4.2 MB: each reader used to hold its own
        # parse and answer (8 readers: about 480 MiB more).
        self.fx.gw.write_data("txcodes.xml", codedb_e2e.txcodes(9990))
        before = peak_rss_kib(self.fx.web.pid)
        results = []

        def read():
            status, body = get_json(self.port, "/api/codes", self.me)
            results.append((status, sum(len(d["codes"]) for d in body["devices"])))

        threads = [threading.Thread(target=read) for _ in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(results, [(200, 9990)] * 8)
        grown = peak_rss_kib(self.fx.web.pid) - before
        if not sanitized(gateway_fixture.WEB):
            self.assertLess(grown, 64 * 1024, "peak memory grew by %d KiB" % grown)

    def test_a_database_over_16_mib_is_refused_with_a_message(self):
        pad = "<!--%s-->\n" % (" " * 1017)
        text = gateway_fixture.TXCODES.replace("</txcodes>", pad * (16 * 1024 + 1) + "</txcodes>")
        self.fx.gw.write_data("txcodes.xml", text)
        try:
            status, body = get_json(self.port, "/api/codes", self.me)
            self.assertEqual(status, 200)
            self.assertEqual(body["devices"], [])
            self.assertIn("larger than 16 MiB", " ".join(body["problems"]))
            # The daemon refuses it too, and says why.
            mark = self.fx.gw.log_mark()
            with connect(self.fx.gw.native_port) as s:
                s.sendall(b"QSIRCODE005 ID=0a1b2c3d\r")
                self.fx.gw.wait_log("is larger than 16 MiB, not read", since=mark)
        finally:
            self.fx.gw.write_data("txcodes.xml", gateway_fixture.TXCODES)


if __name__ == "__main__":
    unittest.main(verbosity=2)
