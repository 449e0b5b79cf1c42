#!/usr/bin/env python3
"""Sign-in to the console, sent as HTTP to the real velna_web in front of the
real daemon on emulated transceivers: the first-run password, sessions and
their CSRF tokens, throttled wrong passwords, sign-out, API tokens used from
curl, password changes, and the console with sign-in off.

Environment: VELNA_APP, VELNA_LANPOKE, VELNA_WEB, VELNA_SOURCE_DIR.
"""

import http.client
import json
import os
import re
import shutil
import socket
import stat
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import gateway_fixture  # noqa: E402
import harness  # noqa: E402  (put on the path by gateway_fixture)

PASSWORD = "correct horse battery"
SEND = {"kind": "number", "value": "005", "device": "0a1b2c3d"}


class Console:
    """One velna_web with sign-in on and a password file of its own, in
    front of the fixture's daemon."""

    def __init__(self, fx, password=None, auth=True):
        self.fx = fx
        self.dir = tempfile.mkdtemp(prefix="velna-web-auth-", dir=fx.gw.tmp)
        self.password_file = os.path.join(self.dir, "password")
        if password:
            fx.passwd(password, password_file=self.password_file)
        self.out_path = os.path.join(self.dir, "web.out")
        self.proc, self.port = fx.start_console(
            lambda port: fx.web_env(port, auth=auth, password_file=self.password_file),
            self.out_path, harness.free_port())
        self.host = "127.0.0.1:%d" % self.port
        try:
            fx.wait_health("http://" + self.host, self.proc)
        except BaseException:
            self.proc.velna_stop()
            raise

    def output(self):
        with open(self.out_path, errors="replace") as f:
            return f.read()

    def request(self, method, path, body=None, cookie=None, csrf=None, headers=None,
                source="127.0.0.1"):
        """(status, headers, decoded JSON or text) of one request on a fresh connection."""
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30,
                                          source_address=(source, 0))
        hdrs = {"Host": self.host}
        data = None
        if body is not None:
            data = json.dumps(body).encode()
            hdrs["Content-Type"] = "application/json"
        elif method == "POST":
            data = b"{}"
            hdrs["Content-Type"] = "application/json"
        if cookie:
            hdrs["Cookie"] = "velna_session=" + cookie
        if csrf:
            hdrs["X-CSRF-Token"] = csrf
        hdrs.update(headers or {})
        try:
            conn.request(method, path, body=data, headers=hdrs)
            r = conn.getresponse()
            raw = r.read()
            got = {k.lower(): v for k, v in r.getheaders()}
        finally:
            conn.close()
        try:
            parsed = json.loads(raw)
        except ValueError:
            parsed = raw.decode(errors="replace")
        return r.status, got, parsed

    def sign_in(self, password=PASSWORD):
        status, hdrs, body = self.request("POST", "/api/session", {"password": password})
        if status != 200:
            raise AssertionError("sign-in: %s %s" % (status, body))
        return cookie_of(hdrs), body["csrf"]

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
        status = self.proc.wait(10)
        harness.forget(self.proc)
        if status != 0:
            raise AssertionError("velna_web ended with %s:\n%s" % (status, self.output()))


def cookie_of(headers):
    m = re.match(r"velna_session=([0-9a-f]{64});", headers.get("set-cookie", ""))
    if not m:
        raise AssertionError("no session cookie in %r" % headers.get("set-cookie"))
    return m.group(1)


class ConsoleAuthTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.fx = gateway_fixture.Fixture(auth=True)
        cls.fx.start()
        # The daemon has one web client: each test's console takes that place
        # alone, so no two consoles keep replacing each other's connection.
        cls.fx.web.terminate()
        if cls.fx.web.wait(10) != 0:
            raise AssertionError("the fixture's console did not stop cleanly")

    @classmethod
    def tearDownClass(cls):
        status = cls.fx.close()
        if status not in (0, None):
            raise AssertionError("the daemon ended with status %s" % status)

    def console(self, **kw):
        c = Console(self.fx, **kw)
        self.addCleanup(c.close)
        return c

    def commands_since(self, mark):
        return [ln for ln in self.fx.gw.log_lines(mark) if "Cmd_len" in ln]

    def test_first_run_sets_the_password_then_signs_in(self):
        c = self.console()
        status, _, body = c.request("GET", "/api/status")
        self.assertEqual((status, body.get("setup")), (401, True))
        for path in ("/", "/app.js", "/style.css"):
            self.assertEqual(c.request("GET", path)[0], 200, path)
        status, hdrs, body = c.request("GET", "/api/health")
        self.assertEqual((status, body), (200, {"status": "ok"}))
        self.assertEqual(c.request("POST", "/api/session", {"password": PASSWORD})[0], 401)
        status, _, body = c.request("POST", "/api/password", {"password": "short"})
        self.assertEqual(status, 400, body)
        self.assertFalse(os.path.exists(c.password_file))

        status, hdrs, body = c.request("POST", "/api/password", {"password": PASSWORD})
        self.assertEqual(status, 200, body)
        cookie = hdrs["set-cookie"]
        for part in ("HttpOnly", "SameSite=Strict", "Path=/"):
            self.assertIn(part, cookie.split("; "))
        token, csrf = cookie_of(hdrs), body["csrf"]
        self.assertRegex(csrf, "^[0-9a-f]{64}$")
        with open(c.password_file) as f:
            stored = f.read()
        self.assertTrue(stored.startswith("$argon2id$"), stored)
        self.assertNotIn(PASSWORD, stored)
        self.assertEqual(stat.S_IMODE(os.stat(c.password_file).st_mode) & 0o007, 0)
        self.assertEqual(c.request("GET", "/api/status", cookie=token)[0], 200)
        self.assertEqual(c.request("GET", "/api/session", cookie=token)[2],
                         {"auth": True, "csrf": csrf})

        # Once set, the password is no longer anyone's to set.
        status, _, _ = c.request("POST", "/api/password", {"password": "another password"})
        self.assertEqual(status, 401)
        self.assertEqual(c.sign_in()[0] != token, True)
        self.assertEqual(c.request("POST", "/api/session", {"password": "nope nope"})[0], 401)

    def test_every_api_route_needs_a_session_or_token(self):
        c = self.console(password=PASSWORD)
        token, csrf = c.sign_in()
        gets = ["/api/link", "/api/status", "/api/names", "/api/codes", "/api/capture", "/api/backup",
                "/api/learn", "/api/tokens", "/api/session", "/api/nothing-here"]
        # Bodies that are served without changing anything.
        posts = [("/api/send", {"kind": "number", "value": "x"}, 400),
                 ("/api/capture", {}, 200),
                 ("/api/restart", {"confirm": False}, 400),
                 ("/api/library", {"action": "delete_code"}, 400),
                 ("/api/learn", {"action": "forget"}, 400),
                 ("/api/import", {"version": "v", "codes": []}, 400),
                 ("/api/restore", {"version": "v", "backup": "!"}, 400),
                 ("/api/tokens", {"name": ""}, 400),
                 ("/api/tokens/revoke", {"id": "0000000000000000"}, 404),
                 ("/api/password", {"current": "wrong password", "password": "x"}, 400),
                 ("/api/session/end", {}, 200)]
        mark = self.fx.gw.log_mark()
        for path in gets:
            with self.subTest(path=path, session=False):
                status, _, body = c.request("GET", path)
                self.assertEqual(status, 401, body)
                status, _, body = c.request("GET", path, cookie="0" * 64)
                self.assertEqual(status, 401, body)
        for path, body, _ in posts:
            with self.subTest(path=path, session=False):
                self.assertEqual(c.request("POST", path, body)[0], 401)
            with self.subTest(path=path, csrf=False):
                status, _, reply = c.request("POST", path, body, cookie=token)
                self.assertEqual(status, 403, reply)
                status, _, reply = c.request("POST", path, body, cookie=token, csrf="0" * 64)
                self.assertEqual(status, 403, reply)
        time.sleep(0.3)
        self.assertEqual(self.commands_since(mark), [])

        for path in gets:
            with self.subTest(path=path, session=True):
                status, _, body = c.request("GET", path, cookie=token)
                self.assertEqual(status, 404 if path == "/api/nothing-here" else 200, body)
        for path, body, want in posts:
            with self.subTest(path=path, session=True):
                status, _, reply = c.request("POST", path, body, cookie=token, csrf=csrf)
                self.assertEqual(status, want, reply)
        # The last of them signed out.
        self.assertEqual(c.request("GET", "/api/status", cookie=token)[0], 401)

    def test_wrong_passwords_are_throttled_per_address_and_logged(self):
        c = self.console(password=PASSWORD)
        wrong = "Wrong-Guess-4711"
        for n in range(5):
            status, _, body = c.request("POST", "/api/session", {"password": wrong})
            self.assertEqual(status, 401, (n, body))
        status, hdrs, body = c.request("POST", "/api/session", {"password": PASSWORD})
        self.assertEqual(status, 429, body)
        self.assertEqual(hdrs.get("retry-after"), "1")
        # Another address is not held back by this one's failures.
        status, _, _ = c.request("POST", "/api/session", {"password": PASSWORD},
                                 source="127.0.0.2")
        self.assertEqual(status, 200)
        time.sleep(1.1)
        self.assertEqual(c.request("POST", "/api/session", {"password": wrong})[0], 401)
        status, hdrs, _ = c.request("POST", "/api/session", {"password": wrong})
        self.assertEqual((status, hdrs.get("retry-after")), (429, "2"))
        out = c.output()
        failures = [ln for ln in out.splitlines() if "sign-in from 127.0.0.1 failed" in ln]
        self.assertEqual(len(failures), 6, out)
        self.assertIn("(6 in a row)", failures[-1])
        self.assertNotIn(wrong, out)
        self.assertNotIn(PASSWORD, out)
        # A success clears the address's count.
        time.sleep(2.1)
        c.sign_in()
        self.assertEqual(c.request("POST", "/api/session", {"password": wrong})[0], 401)

    def test_sign_out_ends_the_session(self):
        c = self.console(password=PASSWORD)
        token, csrf = c.sign_in()
        other, _ = c.sign_in()
        self.assertEqual(c.request("GET", "/api/status", cookie=token)[0], 200)
        status, hdrs, _ = c.request("POST", "/api/session/end", cookie=token, csrf=csrf)
        self.assertEqual(status, 200)
        self.assertIn("Max-Age=0", hdrs.get("set-cookie", ""))
        self.assertEqual(c.request("GET", "/api/status", cookie=token)[0], 401)
        self.assertEqual(c.request("GET", "/api/status", cookie=other)[0], 200)

    def test_a_token_is_used_from_curl_then_revoked(self):
        curl = shutil.which("curl")
        if not curl:
            self.skipTest("curl not installed")
        c = self.console(password=PASSWORD)
        token, csrf = c.sign_in()
        status, _, made = c.request("POST", "/api/tokens", {"name": "living room script"},
                                    cookie=token, csrf=csrf)
        self.assertEqual(status, 200, made)
        secret = made["token"]
        self.assertRegex(secret, "^vt_[0-9a-f]{64}$")
        status, _, listed = c.request("GET", "/api/tokens", cookie=token)
        self.assertEqual([(t["id"], t["name"]) for t in listed["tokens"]],
                         [(made["id"], "living room script")])
        self.assertNotIn(secret, json.dumps(listed))
        with open(os.path.join(c.dir, "tokens")) as f:
            self.assertNotIn(secret[3:], f.read())

        def curl_status(path, *extra, auth="Bearer " + secret):
            r = subprocess.run([curl, "-s", "-o", "/dev/null", "-w", "%{http_code}",
                                "-H", "Authorization: " + auth, *extra,
                                "http://%s%s" % (c.host, path)],
                               capture_output=True, timeout=30)
            return int(r.stdout)

        self.assertEqual(curl_status("/api/status"), 200)
        emark = self.fx.gw.emu.mark()
        self.assertEqual(curl_status("/api/send", "-H", "Content-Type: application/json",
                                     "--data", json.dumps(SEND)), 200)
        self.fx.gw.emu.wait_event(dev=0, kind="transmit", since=emark)
        # A token manages neither tokens nor the password.
        self.assertEqual(curl_status("/api/tokens", "-H", "Content-Type: application/json",
                                     "--data", '{"name":"more"}'), 403)
        for bad in ["Basic " + secret, "Bearer " + secret[3:], "Bearer " + secret + "0",
                    "Bearer vt_" + "0" * 64]:
            with self.subTest(auth=bad):
                self.assertEqual(curl_status("/api/status", auth=bad), 401)

        status, _, _ = c.request("POST", "/api/tokens/revoke", {"id": made["id"]},
                                 cookie=token, csrf=csrf)
        self.assertEqual(status, 200)
        self.assertEqual(curl_status("/api/status"), 401)
        self.assertEqual(c.request("GET", "/api/tokens", cookie=token)[2], {"tokens": []})

    def test_a_password_change_ends_open_sessions(self):
        c = self.console(password=PASSWORD)
        mine, csrf = c.sign_in()
        other, _ = c.sign_in()
        new = "a new password 2"
        status, _, body = c.request("POST", "/api/password",
                                    {"current": "not it at all", "password": new},
                                    cookie=mine, csrf=csrf)
        self.assertEqual(status, 403, body)
        self.assertEqual(c.request("GET", "/api/status", cookie=other)[0], 200)

        status, hdrs, body = c.request("POST", "/api/password",
                                       {"current": PASSWORD, "password": new},
                                       cookie=mine, csrf=csrf)
        self.assertEqual(status, 200, body)
        fresh = cookie_of(hdrs)
        self.assertEqual(c.request("GET", "/api/status", cookie=other)[0], 401)
        self.assertEqual(c.request("GET", "/api/status", cookie=mine)[0], 401)
        self.assertEqual(c.request("GET", "/api/status", cookie=fresh)[0], 200)
        self.assertEqual(c.request("POST", "/api/session", {"password": PASSWORD})[0], 401)

        # From a shell on the board, while the console runs.
        self.fx.passwd("set from the shell", password_file=c.password_file)
        self.assertEqual(c.request("GET", "/api/status", cookie=fresh)[0], 401)
        c.sign_in("set from the shell")

    def test_sign_in_off_serves_without_a_session_and_says_so(self):
        c = self.console(auth=False)
        status, _, body = c.request("GET", "/api/status")
        self.assertEqual(status, 200)
        # The console shares the daemon's environment: no dialect set, the gateway's own.
        self.assertEqual(body["itach_dialect"], "gateway")
        self.assertEqual(c.request("GET", "/api/session")[2], {"auth": False})
        emark = self.fx.gw.emu.mark()
        self.assertEqual(c.request("POST", "/api/send", SEND)[0], 200)
        self.fx.gw.emu.wait_event(dev=0, kind="transmit", since=emark)
        lines = [ln for ln in c.output().splitlines() if "sign-in is off" in ln]
        self.assertEqual(len(lines), 1, c.output())
        # The other site checks still stand.
        status, _, _ = c.request("POST", "/api/send", SEND,
                                 headers={"Origin": "http://evil.example"})
        self.assertEqual(status, 403)

    def test_bad_sign_in_settings_are_refused_at_start(self):
        for var, value in [("VELNA_WEB_AUTH", "maybe"), ("VELNA_WEB_AUTH", ""),
                           ("VELNA_WEB_PASSWORD_FILE", "relative/password"),
                           ("VELNA_WEB_PASSWORD_FILE", "/etc/velna/")]:
            with self.subTest(var=var, value=value):
                env = dict(self.fx.web_env(1), **{var: value})
                r = subprocess.run([gateway_fixture.WEB], env=env, capture_output=True,
                                   timeout=10, cwd=self.fx.gw.wd)
                self.assertEqual(r.returncode, 2)
                self.assertIn(var.encode(), r.stderr)
        # velna_web passwd takes only what the sign-in page can send.
        for what, line in [("short", b"short"), ("a Latin-1 byte", b"caf\xe9 au lait"),
                           ("a tab", b"tab\there and there"), ("an escape", b"esc\x1b[0m-and-more"),
                           ("a C1 control", b"c1 \xc2\x85 control"),
                           ("over 1024 bytes", b"x" * 1025)]:
            with self.subTest(passwd=what):
                r = subprocess.run([gateway_fixture.WEB, "passwd"], input=line + b"\n",
                                   env=self.fx.web_env(1), capture_output=True, timeout=30)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertEqual(r.stderr.count(b"\n"), 1, r.stderr)
                self.assertIn(b"Nothing was changed", r.stderr)
                self.assertFalse(os.path.exists(self.fx.password_file))
        # Blanks and letters beyond ASCII are fine (another file: the
        # console of the other tests keeps its own).
        other = self.fx.gw.path("web/other-password")
        r = subprocess.run([gateway_fixture.WEB, "passwd"],
                           input="ein gutes Passwort, grün\n".encode(),
                           env=self.fx.web_env(1, password_file=other), capture_output=True,
                           timeout=30)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(os.path.exists(other))


if __name__ == "__main__":
    unittest.main(verbosity=2)
