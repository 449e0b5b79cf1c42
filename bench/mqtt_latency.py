#!/usr/bin/env python3
"""The MQTT bridge's latency against the native client's own, in the same
run. A benchmark, not a test: it prints figures and asserts nothing.

  1. Receive to publish: a frame is played into an emulated transceiver; the
     time until a native TCP client has its QSIRPULSE line, and until an MQTT
     subscriber has the bridge's <base>/rx message (with the name looked up).
  2. Send to transmission: the time from a native client's QSIRCODE line,
     and from a command published on <base>/send, until the emulator has
     the whole transmission.

Both sides are measured alternately, frame by frame and command by command.

  3. A broker restart over a library of named codes (--restart 500,1000,2000),
     with persistence on (the broker hands every retained config back) and
     off (the bridge publishes every config again): the
     bridge's CPU time from the broker's stop until it is quiet again, the
     time from the broker's start until the bridge is back (its status
     online) and until it is quiet, and the delays of a received code played
     0.3 s after the broker's start (held while the bridge is not yet back)
     and of one played 0.3 s after the bridge is back.

    python3 bench/mqtt_latency.py --app build/velna_app --mqtt build/mqtt/velna_mqtt
    python3 bench/mqtt_latency.py --restart 500,1000,2000 --rounds 0 --sends 0

Loopback only: the gateway runs on emulated transceivers in a scratch tree
(tests/e2e/harness.py), the broker is a Mosquitto of its own on a free port.
"""

import argparse
import json
import os
import shutil
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

import harness  # noqa: E402  (found through the path set just above)

MAC = "001a2b3c4d5e"
BASE = "velna/" + MAC
TICKS = [342, 171, 21, 21, 21, 64, 21, 21, 21, 64, 21, 21, 21, 64, 21, 1500]
STORED = harness.rx_line(TICKS)[13:].strip().decode()
SEND = "0000 006D 0000 0006 0010 0020 0010 0020 0010 0020 0010 0020 0010 0020 0010 0400"


class Mqtt:
    """Just enough MQTT 3.1.1 for the benchmark: connect, subscribe,
    publish at QoS 0 or 1, read publishes. TCP_NODELAY, like the bridge."""

    def __init__(self, port, client_id):
        self.s = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buf = b""
        self.next_id = 1
        cid = client_id.encode()
        var = b"\x00\x04MQTT\x04\x02\x00\x3c"
        self._send(0x10, var + struct.pack(">H", len(cid)) + cid)
        kind, _ = self._packet()
        assert kind == 0x20, "no CONNACK"

    @staticmethod
    def _length(n):
        out = b""
        while True:
            b, n = n % 128, n // 128
            out += bytes([b | (0x80 if n else 0)])
            if not n:
                return out

    def _send(self, first, body):
        self.s.sendall(bytes([first]) + self._length(len(body)) + body)

    def _fill(self):
        part = self.s.recv(65536)
        if not part:
            raise ConnectionError("broker closed")
        self.buf += part

    def _packet(self):
        while True:
            if len(self.buf) >= 2:
                mult, n, k = 1, 0, 1
                while k < len(self.buf):
                    b = self.buf[k]
                    n += (b & 0x7F) * mult
                    mult *= 128
                    k += 1
                    if not b & 0x80:
                        if len(self.buf) >= k + n:
                            first, body = self.buf[0], self.buf[k:k + n]
                            self.buf = self.buf[k + n:]
                            return first, body
                        break
            self._fill()

    def subscribe(self, topic):
        t = topic.encode()
        self._send(0x82, struct.pack(">H", 1) + struct.pack(">H", len(t)) + t + b"\x00")
        while self._packet()[0] != 0x90:
            pass

    def publish(self, topic, payload, qos=1):
        t = topic.encode()
        body = struct.pack(">H", len(t)) + t
        if qos:
            body += struct.pack(">H", self.next_id)
            self.next_id = self.next_id % 65535 + 1
        self._send(0x30 | (qos << 1), body + payload)

    def message(self, topic):
        """The payload of the next publish on topic (acknowledging QoS 1)."""
        while True:
            first, body = self._packet()
            if first >> 4 != 3:
                continue
            n = struct.unpack(">H", body[:2])[0]
            t = body[2:2 + n].decode()
            k = 2 + n
            if (first >> 1) & 3:
                self._send(0x40, body[k:k + 2])
                k += 2
            if t == topic:
                return body[k:]


def summary(values):
    values = sorted(values)
    p99 = values[min(len(values) - 1, int(0.99 * len(values)))]
    return statistics.median(values), p99


def fmt(v):
    return "%.2f ms" % (v * 1000)


def cpu_seconds(pid):
    """User and system CPU time of a process, from /proc."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def wait_quiet(pid, quiet=1.0, limit=120.0):
    """Waits until the process has used no CPU for quiet seconds; returns the
    time when it last did."""
    start = time.monotonic()
    last, last_change = cpu_seconds(pid), time.monotonic()
    while time.monotonic() - last_change < quiet and time.monotonic() - start < limit:
        time.sleep(0.05)
        now = cpu_seconds(pid)
        if now != last:
            last, last_change = now, time.monotonic()
    return last_change


class Broker:
    """A Mosquitto of its own, restartable on the same port."""

    def __init__(self, tmp, mosquitto, persistence):
        self.port = harness.free_port()
        self.mosquitto = mosquitto
        self.conf = os.path.join(tmp, "mosquitto.conf")
        text = "listener %d 127.0.0.1\nallow_anonymous true\n" % self.port
        if persistence:
            text += "persistence true\npersistence_location %s/\nautosave_interval 0\n" % tmp
        else:
            text += "persistence false\n"
        harness.write_file(self.conf, text)
        os.chmod(self.conf, 0o644)
        self.proc = None

    def start(self):
        self.proc = subprocess.Popen([self.mosquitto, "-c", self.conf], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        harness.wait_for(self.listening, what="the broker")

    def listening(self):
        try:
            socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
            return True
        except OSError:
            return False

    def stop(self):
        if self.proc:
            self.proc.terminate()
            self.proc.wait(30)
            self.proc = None


def restart_figures(args, mosquitto, codes, persistence):
    """Figures of one broker restart over a library of codes named codes."""
    tmp = tempfile.mkdtemp(prefix="velna-mqtt-restart-")
    os.chmod(tmp, 0o777)
    broker = Broker(tmp, mosquitto, persistence)
    broker.start()
    gw = harness.Gateway(devices=1)
    bridge = None
    try:
        src = min(codes, 1000)
        gw.write_data("srcdefs.xml", "<d>%s</d>" % "".join(
            "<def><name>CODE_%d</name><number>%d</number></def>" % (k, k) for k in range(src)))
        gw.write_data("sinkdefs.xml", "<d>%s</d>" % "".join(
            "<def><name>SINK_%d</name><number>%d</number></def>" % (k, k)
            for k in range(codes - src)))
        gw.write_data("rxcodes.xml", "<rx><device><devid>0A1B2C3D</devid><devtype>0</devtype>"
                      "<Codes><type>0</type><number>5</number><data>%s</data></Codes>"
                      "</device></rx>" % STORED.replace(" ", "_"))
        gw.start()
        env = dict(gw.env)
        env.update({"VELNA_MQTT_HOST": "127.0.0.1", "VELNA_MQTT_PORT": str(broker.port),
                    "VELNA_MQTT_GATEWAY": "127.0.0.1:%d" % gw.native_port})
        env.pop("VELNA_LOG_FILE", None)
        log = open(os.path.join(tmp, "bridge.log"), "ab")
        bridge = subprocess.Popen([os.path.abspath(args.mqtt)], cwd=gw.wd, env=env,
                                  stdout=log, stderr=subprocess.STDOUT)
        log.close()
        sub = Mqtt(broker.port, "bench-restart-sub")
        sub.subscribe(BASE + "/transceivers")
        sub.message(BASE + "/transceivers")
        wait_quiet(bridge.pid)
        sub.s.close()

        cpu0 = cpu_seconds(bridge.pid)
        broker.stop()
        time.sleep(0.3)
        t_start = time.monotonic()
        broker.start()
        sub = Mqtt(broker.port, "bench-restart-status")
        # The bridge's own status, published when it is back (not the retained
        # one the broker kept: that one arrives at the subscription).
        sub.subscribe(BASE + "/status")
        rx_sub = Mqtt(broker.port, "bench-restart-rx")
        rx_sub.subscribe(BASE + "/rx")
        back = []

        def wait_back():
            status = (BASE + "/status").encode()
            while True:
                first, body = sub._packet()
                n = struct.unpack(">H", body[:2])[0] if first >> 4 == 3 else -1
                if n == len(status) and body[2:2 + n] == status and not first & 1:
                    back.append(time.monotonic())
                    return
        waiter = threading.Thread(target=wait_back, daemon=True)
        waiter.start()
        # A code 0.3 s after the broker's start, most likely before the
        # bridge is back (held, then published), and one 0.3 s after it is.
        time.sleep(max(0.0, t_start + 0.3 - time.monotonic()))
        t0 = time.monotonic()
        gw.emu.send_frame(0, TICKS)
        msg = json.loads(rx_sub.message(BASE + "/rx"))
        early = time.monotonic() - t0
        assert msg["name"] == "CODE_5", msg
        waiter.join(60)
        t_back = back[0]
        time.sleep(max(0.0, t_back + 0.3 - time.monotonic()))
        t0 = time.monotonic()
        gw.emu.send_frame(0, TICKS)
        msg = json.loads(rx_sub.message(BASE + "/rx"))
        delay = time.monotonic() - t0
        assert msg["name"] == "CODE_5", msg
        t_quiet = wait_quiet(bridge.pid)
        cpu = cpu_seconds(bridge.pid) - cpu0
        with open(os.path.join(tmp, "bridge.log"), errors="replace") as f:
            text = f.read()
        lost = text.count("connection to the broker lost") - 1
        return cpu, t_back - t_start, t_quiet - t_start, early, delay, lost
    finally:
        if bridge:
            bridge.terminate()
            bridge.wait(30)
        gw.stop()
        broker.stop()
        shutil.rmtree(tmp, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--app", default=os.path.join(HERE, "..", "build", "velna_app"))
    ap.add_argument("--lanpoke", default=os.path.join(HERE, "..", "build", "lanpoke"))
    ap.add_argument("--mqtt", default=os.path.join(HERE, "..", "build", "mqtt", "velna_mqtt"))
    ap.add_argument("--rounds", type=int, default=200, help="frames per side")
    ap.add_argument("--sends", type=int, default=40, help="commands per side")
    ap.add_argument("--restart", default="",
                    help="comma-separated library sizes for the broker restart figures")
    args = ap.parse_args()
    harness.APP = os.path.abspath(args.app)
    harness.LANPOKE = os.path.abspath(args.lanpoke)
    mosquitto = shutil.which("mosquitto") or "/usr/sbin/mosquitto"
    if args.restart:
        print("velna_mqtt, broker restart, load average %.2f" % os.getloadavg()[0])
        print("| Named codes | Broker persistence | Bridge CPU | Back after | Quiet after | "
              "Code 0.3 s after the start: delay | Code 0.3 s after back: delay | "
              "Further losses of the broker |")
        print("|---|---|---|---|---|---|---|---|")
        for codes in (int(n) for n in args.restart.split(",")):
            for persistence in (True, False):
                cpu, back, quiet, early, delay, lost = restart_figures(args, mosquitto, codes,
                                                                       persistence)
                print("| %d | %s | %.2f s | %.2f s | %.2f s | %s | %s | %d |"
                      % (codes, "on" if persistence else "off", cpu, back, quiet, fmt(early),
                         fmt(delay), lost))
    if args.rounds <= 0 or args.sends <= 0:
        return

    tmp = tempfile.mkdtemp(prefix="velna-mqtt-bench-")
    os.chmod(tmp, 0o755)
    port = harness.free_port()
    conf = os.path.join(tmp, "mosquitto.conf")
    harness.write_file(conf, "listener %d 127.0.0.1\nallow_anonymous true\n"
                       "persistence false\n" % port)
    os.chmod(conf, 0o644)
    broker = subprocess.Popen([mosquitto, "-c", conf], stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    gw = harness.Gateway(devices=1)
    bridge = None
    try:
        gw.write_data("txcodes.xml", "<tx><device><devid>0A1B2C3D</devid><Codes><type>0</type>"
                      "<number>5</number><data>%s</data></Codes></device></tx>"
                      % SEND.replace(" ", "_"))
        gw.write_data("rxcodes.xml", "<rx><device><devid>0A1B2C3D</devid><devtype>0</devtype>"
                      "<Codes><type>0</type><number>5</number><data>%s</data></Codes>"
                      "</device></rx>" % STORED.replace(" ", "_"))
        gw.write_data("srcdefs.xml", "<d><def><name>POWER</name><number>5</number></def></d>")
        gw.start()
        harness.wait_for(lambda: subprocess.run(
            ["bash", "-c", "exec 3<>/dev/tcp/127.0.0.1/%d" % port]).returncode == 0,
            what="the broker")
        env = dict(gw.env)
        env.update({"VELNA_MQTT_HOST": "127.0.0.1", "VELNA_MQTT_PORT": str(port),
                    "VELNA_MQTT_GATEWAY": "127.0.0.1:%d" % gw.native_port})
        env.pop("VELNA_LOG_FILE", None)
        bridge = subprocess.Popen([os.path.abspath(args.mqtt)], cwd=gw.wd, env=env,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        native = gw.native()
        native.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        sub = Mqtt(port, "bench-sub")
        sub.subscribe(BASE + "/status")
        assert sub.message(BASE + "/status") == b"online"
        sub.subscribe(BASE + "/transceivers")
        sub.message(BASE + "/transceivers")  # the bridge has the gateway
        sub.subscribe(BASE + "/rx")
        sub.subscribe(BASE + "/send/result")
        pub = Mqtt(port, "bench-pub")

        # 1. Receive to publish; the native client reads every line, so both
        # are timed on every frame.
        rx_native, rx_mqtt = [], []
        want = harness.rx_line(TICKS)
        for k in range(args.rounds):
            time.sleep(0.02)  # each frame alone, in the once form
            t0 = time.monotonic()
            gw.emu.send_frame(0, TICKS)
            line = native.recv_until(b"\r")
            rx_native.append(time.monotonic() - t0)
            msg = json.loads(sub.message(BASE + "/rx"))
            rx_mqtt.append(time.monotonic() - t0)
            assert msg["name"] == "POWER", msg
            assert line[13:] == want[13:] or k, line

        # 2. Send to transmission, alternating the two sides.
        def transmitted(mark):
            ev = gw.emu.wait_event(dev=0, kind="transmit", since=mark)[0]
            return gw.emu._t0 + ev["t"]

        tx_native, tx_mqtt = [], []
        for k in range(args.sends):
            time.sleep(0.05)
            mark = gw.emu.mark()
            t0 = time.monotonic()
            native.send(b"QSIRCODE005 ID=0A1B2C3D\r")
            tx_native.append(transmitted(mark) - t0)
            native.recv_until(b"OK\r")
            time.sleep(0.05)
            mark = gw.emu.mark()
            t0 = time.monotonic()
            pub.publish(BASE + "/send", json.dumps({"device": "0A1B2C3D", "number": 5,
                                                    "id": k}).encode())
            tx_mqtt.append(transmitted(mark) - t0)
            result = json.loads(sub.message(BASE + "/send/result"))
            assert result == {"id": k, "ok": True}, result

        print("velna_mqtt latency, %d frames and %d commands per side, load average %.2f"
              % (args.rounds, args.sends, os.getloadavg()[0]))
        print("| Measured | Native client: median (p99) | MQTT: median (p99) | MQTT − native "
              "(medians) | Ratio of medians |")
        print("|---|---|---|---|---|")
        for what, a, b in (("received frame to line / to `<base>/rx`", rx_native, rx_mqtt),
                           ("command to complete transmission", tx_native, tx_mqtt)):
            (ma, pa), (mb, pb) = summary(a), summary(b)
            print("| %s | %s (%s) | %s (%s) | %s | %.2f |" % (what, fmt(ma), fmt(pa), fmt(mb),
                                                           fmt(pb), fmt(mb - ma), mb / ma))
    finally:
        if bridge:
            bridge.terminate()
            bridge.wait(10)
        gw.stop()
        broker.terminate()
        broker.wait(10)
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
