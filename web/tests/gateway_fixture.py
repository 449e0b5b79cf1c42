#!/usr/bin/env python3
"""A gateway for the browser tests: the real velna_app on emulated
transceivers (through the end-to-end harness) with velna_web in front of it.

Started by the browser tests; prints one JSON line when ready, then answers
one JSON request per line on standard input with one JSON line:

  {"op": "mark"}                                positions in the emulator events and the log
  {"op": "transmits", "since": n, "wait": dev}  transmissions since n (waits for one on dev)
  {"op": "frames", "slot": s, "frames": [[ticks...], ...]}
                                                plays received IR; gives the lines they become
  {"op": "log", "since": n}                     daemon log lines since n
  {"op": "read_data", "name": file}             text of a data file (null when missing)
  {"op": "write_data", "name": file, "text": t} writes a data file behind the console's back
  {"op": "tx_ticks", "pronto": text}            the ticks the daemon sends for a Pronto text
  {"op": "raw", "door": "native"|"itach", "data": text}
                                                sends text on a fresh connection to that port
                                                and waits for a transmission on slot 0
  {"op": "stop_daemon"} / {"op": "start_daemon"}
  {"op": "passwd", "password": p}               sets the password with `velna_web passwd`
  {"op": "web_log"}                             the console's output so far
  {"op": "quit"}

The console runs with sign-in off (VELNA_WEB_AUTH=off), so that tests of
other things need no session; with --auth it asks for sign-in, and its
password file starts absent. --home=FILE gives the daemon FILE as its home.

Environment: VELNA_APP, VELNA_LANPOKE, VELNA_WEB, VELNA_SOURCE_DIR.
"""

import json
import os
import socket
import subprocess
import sys
import time
import unittest
import urllib.error
import urllib.request

SOURCE_DIR = os.environ.get("VELNA_SOURCE_DIR") or os.path.normpath(
    os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "e2e"))

import harness  # noqa: E402

WEB = os.environ.get("VELNA_WEB") or os.path.join(SOURCE_DIR, "build", "web", "velna_web")
IDS = ["0a1b2c3d", "1b2c3d4e"]


def code(first):
    return "0000 006D 0005 0000 " + " ".join("%04X" % (first + k) for k in range(10))


def nec_code(device, function):
    """An NEC frame from its published timings, as learned Pronto text."""
    us = [9000, 4500]
    for byte in (device, device ^ 0xFF, function, function ^ 0xFF):
        for i in range(8):
            us += [560, 1690 if byte >> i & 1 else 560]
    us += [560, 40000]
    unit = 0x6D * 0.241246
    words = ["%04X" % round(d / unit) for d in us]
    return "0000 006D %04X 0000 " % (len(words) // 2) + " ".join(words)


CODES = {"POWER": code(0x15), "VOLUP": code(0x30), "NEC": nec_code(0x04, 0x08)}


def xml_code(number, data):
    return ("<Codes><type>0</type><number>%d</number><data>%s</data></Codes>"
            % (number, data.replace(" ", "_")))


TXCODES = """<?xml version="1.0"?>
<txcodes>
  <device><devid>0A1B2C3D</devid>%s%s%s
    <Codes><type>2</type><number>20</number><data>wol://192.0.2.1/00:11:22:33:44:55</data></Codes>
  </device>
  <device><devid>1B2C3D4E</devid>%s%s</device>
</txcodes>
""" % (xml_code(5, CODES["POWER"]), xml_code(7, CODES["VOLUP"]), xml_code(9, CODES["NEC"]),
       xml_code(5, CODES["POWER"]), xml_code(7, CODES["VOLUP"]))

SRCDEFS = """<sources>
  <def><name>POWER</name><number>5</number></def>
  <def><name>INPUT HDMI</name><number>6</number></def>
</sources>"""
SINKDEFS = "<sinks><def><name>VOLUP</name><number>7</number></def></sinks>"


# A name the console is told to answer to, besides its own.
LISTED_HOST = "ir-gateway.example.lan"


class Fixture:
    def __init__(self, auth=False, web_env=None, home=None):
        self.gw = harness.Gateway(devices=2, ids=IDS)
        self.home = home
        self.extra_env = web_env or {}
        self.web = None
        self.auth = auth
        self.port = harness.free_port()
        self.url = "http://127.0.0.1:%d" % self.port
        self.password_file = self.gw.path("web/password")
        os.makedirs(os.path.dirname(self.password_file))

    def web_env(self, port, auth=None, password_file=None):
        """The console's environment: sign-in as asked, on its own port."""
        env = dict(self.gw.env)
        env.update({"VELNA_WEB_PORT": str(port), "VELNA_WEB_ADDR": "127.0.0.1",
                    "VELNA_WEB_HOSTS": LISTED_HOST,
                    "VELNA_WEB_PASSWORD_FILE": password_file or self.password_file})
        if not (self.auth if auth is None else auth):
            env["VELNA_WEB_AUTH"] = "off"
        return env

    def passwd(self, password, password_file=None):
        r = subprocess.run([WEB, "passwd"], input=password.encode() + b"\n",
                           env=self.web_env(self.port, password_file=password_file),
                           capture_output=True, timeout=30)
        if r.returncode != 0:
            raise RuntimeError("velna_web passwd: %s" % r.stderr.decode(errors="replace"))

    def start(self):
        gw = self.gw
        gw.write_data("txcodes.xml", TXCODES)
        gw.write_data("srcdefs.xml", SRCDEFS)
        gw.write_data("sinkdefs.xml", SINKDEFS)
        if self.home is not None:
            gw.write_data("home.xml", self.home)
        gw.start()
        self.web, self.port = self.start_console(
            lambda port: dict(self.web_env(port), **self.extra_env), gw.path("web.out"))
        self.url = "http://127.0.0.1:%d" % self.port
        if self.auth:
            self.wait_health()
        else:
            self.wait_reachable(True)

    def start_console(self, env_of_port, out_path, port=None):
        """Starts a velna_web with the environment env_of_port(port) gives;
        returns the process and its port. A port taken since it was chosen
        is replaced by a fresh one."""
        port = port or self.port
        for _ in range(harness.PORT_TRIES):
            mark = os.path.getsize(out_path) if os.path.exists(out_path) else 0
            with open(out_path, "ab") as out:
                # The daemon's working directory, so ../../data resolves for both.
                proc = harness.spawn([WEB], cwd=self.gw.wd, env=env_of_port(port),
                                     stdin=subprocess.DEVNULL, stdout=out,
                                     stderr=subprocess.STDOUT)
            if not self._port_taken(proc, port, out_path, mark):
                return proc, port
            port = harness.free_port()
        raise RuntimeError("velna_web found its port taken %d times" % harness.PORT_TRIES)

    @staticmethod
    def _port_taken(proc, port, out_path, mark):
        """Waits until velna_web says it listens on port, or ends; whether it
        ended because the port was taken. (A connection would not tell: the
        program that took the port answers it.)"""
        deadline = time.monotonic() + harness.TIMEOUT
        while time.monotonic() < deadline:
            ended = proc.poll() is not None
            with open(out_path, "rb") as f:
                f.seek(mark)
                text = f.read()
            if b"serving on" in text:
                return False
            if ended:
                return b"cannot listen on" in text
            time.sleep(0.05)
        return False

    def wait_health(self, url=None, proc=None, timeout=harness.TIMEOUT):
        """Waits for /api/health, which needs no session."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if (proc or self.web).poll() is not None:
                raise RuntimeError("velna_web ended with status %s" % (proc or self.web).returncode)
            try:
                with urllib.request.urlopen((url or self.url) + "/api/health", timeout=2) as r:
                    if r.status == 200:
                        return
            except OSError:
                pass
            time.sleep(0.1)
        raise RuntimeError("velna_web did not answer /api/health")

    def link_state(self):
        try:
            with urllib.request.urlopen(self.url + "/api/link", timeout=2) as r:
                return json.load(r)["reachable"]
        except OSError:
            return None

    def wait_reachable(self, want, timeout=harness.TIMEOUT):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.web.poll() is not None:
                raise RuntimeError("velna_web ended with status %s" % self.web.returncode)
            if self.link_state() == want:
                return
            time.sleep(0.1)
        raise RuntimeError("velna_web did not report reachable=%s" % want)

    def handle(self, req):
        op = req["op"]
        gw = self.gw
        if op == "mark":
            return {"emu": gw.emu.mark(), "log": gw.log_mark()}
        if op == "transmits":
            since = req.get("since", 0)
            if "wait" in req:
                gw.emu.wait_event(dev=req["wait"], kind="transmit", since=since)
            evs = gw.emu.events(kind="transmit", since=since)
            return {"transmits": [{"dev": e["dev"], "ticks": e["ticks"]} for e in evs],
                    "expected": {k: harness.pronto_tx_ticks(v) for k, v in CODES.items()}}
        if op == "frames":
            gw.emu.send_frames(req["slot"], req["frames"])
            return {"lines": [harness.rx_line(f).decode() for f in req["frames"]]}
        if op == "raw":
            port = gw.native_port if req["door"] == "native" else gw.itach_port
            mark = gw.emu.mark()
            with socket.create_connection(("127.0.0.1", port), timeout=harness.TIMEOUT) as s:
                s.sendall(req["data"].encode())
                gw.emu.wait_event(dev=0, kind="transmit", since=mark)
            return {}
        if op == "read_data":
            try:
                with open(os.path.join(gw.data, req["name"]), encoding="utf-8") as f:
                    return {"text": f.read()}
            except FileNotFoundError:
                return {"text": None}
        if op == "write_data":
            gw.write_data(req["name"], req["text"])
            return {}
        if op == "tx_ticks":
            return {"ticks": harness.pronto_tx_ticks(req["pronto"])}
        if op == "log":
            return {"lines": [ln for ln in gw.log_lines(req.get("since", 0)) if ln]}
        if op == "passwd":
            self.passwd(req["password"])
            return {}
        if op == "web_log":
            with open(gw.path("web.out"), errors="replace") as f:
                return {"text": f.read()}
        if op == "stop_daemon":
            return {"status": gw.terminate()}
        if op == "start_daemon":
            mark, emark = gw.log_mark(), gw.emu.mark()
            gw.start(ready=False)
            gw.wait_log("Starting monitoring loop", since=mark)
            for d in gw.emu.devices:
                gw.emu.wait_event(dev=d.slot, kind="status_reply", since=emark)
            return {}
        raise ValueError("unknown op %r" % op)

    def close(self):
        web_status = None
        if self.web is not None:
            if self.web.poll() is None:
                self.web.terminate()
            try:
                web_status = self.web.wait(5)
            except subprocess.TimeoutExpired:
                self.web.kill()
                self.web.wait(5)
            harness.forget(self.web)
        # velna_web ends with 0 on SIGTERM; anything else (a sanitizer report,
        # a hang) is a fault of the run.
        problem = None
        if self.web is not None and web_status != 0:
            with open(self.gw.path("web.out"), errors="replace") as f:
                problem = "velna_web ended with status %s:\n%s" % (web_status, f.read())
        status = self.gw.stop()
        if problem:
            raise RuntimeError(problem)
        return status


class ConsoleCase(unittest.TestCase):
    """One gateway with its console for the whole class; HOME, when set, is
    the daemon's home file."""

    HOME = None

    @classmethod
    def setUpClass(cls):
        cls.fx = Fixture(home=cls.HOME)
        cls.fx.start()

    @classmethod
    def tearDownClass(cls):
        status = cls.fx.close()
        if status not in (0, None):
            raise AssertionError("the daemon ended with status %s" % status)

    def request(self, method, path, body=None):
        """Status, body and headers of one request; body goes as JSON."""
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.fx.url + path, data=data, method=method)
        if data is not None:
            req.add_header("Content-Type", "application/json")
        try:
            with urllib.request.urlopen(req, timeout=60) as r:
                return r.status, r.read(), r.headers
        except urllib.error.HTTPError as e:
            return e.code, e.read(), e.headers

    def call(self, method, path, body=None):
        """Status and JSON answer of one request."""
        status, raw, _ = self.request(method, path, body)
        return status, json.loads(raw)


def reply(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


def main():
    home = None
    for arg in sys.argv[1:]:
        if arg.startswith("--home="):
            with open(arg[len("--home="):], encoding="utf-8") as f:
                home = f.read()
    fx = Fixture(auth="--auth" in sys.argv[1:], home=home)
    try:
        fx.start()
        reply({"ok": True, "url": fx.url, "ids": IDS, "codes": CODES,
               "native_port": fx.gw.native_port, "itach_port": fx.gw.itach_port})
        for line in sys.stdin:
            req = json.loads(line)
            if req["op"] == "quit":
                break
            try:
                reply({"ok": True, **fx.handle(req)})
            except Exception as exc:  # reported to the test, which fails on it
                reply({"ok": False, "error": "%s: %s" % (type(exc).__name__, exc)})
    except Exception as exc:
        reply({"ok": False, "error": "%s: %s" % (type(exc).__name__, exc)})
    finally:
        try:
            fx.close()
        except Exception as exc:
            sys.stderr.write("fixture shutdown: %s\n" % exc)
            sys.exit(1)


if __name__ == "__main__":
    main()
