"""velna_mqtt between the real daemon on emulated transceivers and a real
Mosquitto broker on a free loopback port: received codes with their names,
commands and their results, Home Assistant discovery, restarts of either
side, a burst of received codes, and bad commands.

VELNA_MQTT names the bridge (default <source>/build/mqtt/velna_mqtt); the
tests skip when it or the broker (Debian mosquitto, mosquitto-clients) is
missing."""

import json
import os
import shutil
import signal
import subprocess
import tempfile
import threading
import time
import unittest

from harness import (PORT_TRIES, SOURCE_DIR, TIMEOUT, Gateway, free_port, pronto_tx_ticks,
                     rx_line, spawn, wait_for, write_file)

MQTT = os.environ.get("VELNA_MQTT") or os.path.join(SOURCE_DIR, "build", "mqtt", "velna_mqtt")
MOSQUITTO = shutil.which("mosquitto") or "/usr/sbin/mosquitto"
MOSQ_SUB = shutil.which("mosquitto_sub")
MOSQ_PUB = shutil.which("mosquitto_pub")

MISSING = [p for p, ok in ((MQTT, os.access(MQTT, os.X_OK)),
                           ("mosquitto", os.access(MOSQUITTO, os.X_OK)),
                           ("mosquitto_sub", MOSQ_SUB), ("mosquitto_pub", MOSQ_PUB)) if not ok]
# Set where every program must be built (the cross builds): what is missing
# then fails the run instead of skipping the bridge's tests.
REQUIRED = os.environ.get("VELNA_MQTT_REQUIRED") == "1"

DEV0, DEV1 = "0a1b2c3d", "0b1c2d3e"  # the emulator's identifiers for slots 0 and 1
MAC = "001a2b3c4d5e"  # from the harness's kernel command line
BASE = "velna/" + MAC
NODE = "velna_" + MAC
DISC = "homeassistant"

# A received frame, and the Pronto text it turns into, stored in the receive
# database as code 5 of DEV0.
TICKS = [342, 171, 21, 21, 21, 64, 21, 21, 21, 64, 21, 21, 21, 64, 21, 1500]
STORED = rx_line(TICKS)[13:].strip().decode()
# A code to send: code 5 of the transmit file, and the same as Pronto text.
SEND = "0000 006D 0000 0006 0010 0020 0010 0020 0010 0020 0010 0020 0010 0020 0010 0400"
SEND2 = "0000 006D 0000 0006 0020 0010 0020 0010 0020 0010 0020 0010 0020 0010 0020 0400"

TXCODES = """<tx>
<device><devid>0A1B2C3D</devid>
  <Codes><type>0</type><number>5</number><data>%s</data></Codes>
  <Codes><type>0</type><number>7</number><data>%s</data></Codes></device>
<device><devid>0B1C2D3E</devid>
  <Codes><type>0</type><number>5</number><data>%s</data></Codes></device>
</tx>""" % (SEND.replace(" ", "_"), SEND2.replace(" ", "_"), SEND.replace(" ", "_"))
RXCODES = """<rx><device><devid>0A1B2C3D</devid><devtype>0</devtype>
<Codes><type>0</type><number>5</number><data>%s</data></Codes></device></rx>""" % \
    STORED.replace(" ", "_")
SRCDEFS = "<d><def><name>POWER</name><number>5</number></def>" \
          "<def><name>INPUT</name><number>6</number></def></d>"
SINKDEFS = "<d><def><name>VOLUP</name><number>7</number></def></d>"


def nec_ticks(d, f):
    """A received NEC1 frame (D, S = 255 - D, F) in ticks of 21.333 us."""
    bits = [(v >> k) & 1 for v in (d, 255 - d, f, 255 - f) for k in range(8)]
    ticks = [422, 211]
    for b in bits:
        ticks += [26, 79 if b else 26]
    return ticks + [26, 1875]


# An emitter command whose durations are whole carrier periods of SEND's
# frequency word, so that the ticks sent are SEND's once sequence.
IR_TIMINGS = [421, -841] * 5 + [421, -26926]
IR_PRONTO = "0000 006D 0006 0000 " + " ".join(["0010 0020"] * 5 + ["0010 0400"])


def frame_for(k):
    """A frame told apart by k (0..999): no 04 00 pair can form inside it."""
    first = ((6 + k // 100) << 8) | (2 * (k % 100) + 1)
    return [first, 0x0301, 0x0301, 0x0301, 0x0301, 0x0301, 0x0301, 0x0301]


class Broker:
    """A Mosquitto broker of its own on a loopback port; restartable."""

    def __init__(self, tmp):
        self.tmp = tmp
        self.port = free_port()
        self.conf = os.path.join(tmp, "mosquitto.conf")
        self._write_conf()
        os.chmod(tmp, 0o755)  # the broker may drop root for its own user
        self.proc = None
        self.started = False

    def _write_conf(self):
        write_file(self.conf, "listener %d 127.0.0.1\nallow_anonymous true\npersistence false\n"
                   % self.port)
        os.chmod(self.conf, 0o644)

    def start(self):
        """Starts the broker; on its first start, a port taken since it was
        chosen is replaced by a fresh one (a restart keeps its port, which
        the bridge knows)."""
        for _ in range(PORT_TRIES):
            log = open(os.path.join(self.tmp, "mosquitto.log"), "ab")
            self.proc = spawn([MOSQUITTO, "-c", self.conf], stdout=log,
                              stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
            log.close()
            wait_for(lambda: self.proc.poll() is not None or self._listening(),
                     what="the broker to listen")
            if self.proc.poll() is None or self.started:
                break
            self.port = free_port()
            self._write_conf()
        if self.proc.poll() is not None:
            raise AssertionError("mosquitto ended with status %s" % self.proc.returncode)
        self.started = True

    def _listening(self):
        import socket
        try:
            socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
            return True
        except OSError:
            return False

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(TIMEOUT)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc = None


class Subscriber:
    """mosquitto_sub on a topic filter; every message kept as (retain, topic, payload)."""

    def __init__(self, port, topic="#"):
        self.proc = spawn(
            [MOSQ_SUB, "-h", "127.0.0.1", "-p", str(port), "-q", "1", "-t", topic,
             "-F", "%r\\t%t\\t%p"], stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
        self.msgs = []
        self.cond = threading.Condition()
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        for raw in self.proc.stdout:
            line = raw.decode(errors="replace").rstrip("\n")
            # Tabs apart: topics of the home hold blanks.
            retain, topic, payload = (line.split("\t", 2) + ["", ""])[:3]
            with self.cond:
                self.msgs.append((retain == "1", topic, payload))
                self.cond.notify_all()

    def mark(self):
        with self.cond:
            return len(self.msgs)

    def on(self, topic, since=0):
        with self.cond:
            return [m for m in self.msgs[since:] if m[1] == topic]

    def wait(self, topic, pred=lambda p: True, since=0, timeout=TIMEOUT, count=1):
        """The first count payloads on topic after since that satisfy pred."""
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                hits = [m[2] for m in self.msgs[since:] if m[1] == topic and pred(m[2])]
                if len(hits) >= count:
                    return hits[:count] if count > 1 else hits[0]
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError("no message on %s within %.1fs (%d of %d); last: %r"
                                         % (topic, timeout, len(hits), count, self.msgs[-5:]))
                self.cond.wait(left)

    def close(self):
        self.proc.terminate()
        self.proc.wait(TIMEOUT)
        self.thread.join(TIMEOUT)
        self.proc.stdout.close()


def publish(port, topic, payload, qos=1):
    data = payload.encode() if isinstance(payload, str) else payload
    subprocess.run([MOSQ_PUB, "-h", "127.0.0.1", "-p", str(port), "-q", str(qos), "-t", topic,
                    "-s"], input=data, check=True, timeout=TIMEOUT)


def config_topic(component, obj):
    return "%s/%s/%s/%s/config" % (DISC, component, NODE, obj)


class BridgeFixture:
    """One broker, one gateway with two transceivers and one bridge for the
    whole class, with the code files (and the home file of HOME, if any)."""
    HOME = None

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="velna-mqtt-")
        cls.broker = Broker(cls.tmp)
        cls.broker.start()
        cls.gw = Gateway(devices=2)
        try:
            for name, text in (("txcodes.xml", TXCODES), ("rxcodes.xml", RXCODES),
                               ("srcdefs.xml", SRCDEFS), ("sinkdefs.xml", SINKDEFS),
                               ("home.xml", cls.HOME)):
                if text is not None:
                    cls.gw.write_data(name, text)
            cls.gw.start()
            cls.sub = Subscriber(cls.broker.port)
            cls.bridge = None
            cls.start_bridge()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def start_bridge(cls):
        env = dict(cls.gw.env)
        env.update({"VELNA_MQTT_HOST": "127.0.0.1", "VELNA_MQTT_PORT": str(cls.broker.port),
                    "VELNA_MQTT_GATEWAY": "127.0.0.1:%d" % cls.gw.native_port})
        env.pop("VELNA_LOG_FILE", None)
        for var in ("ASAN_OPTIONS", "UBSAN_OPTIONS"):
            env[var] = "log_path=" + os.path.join(cls.tmp, "bridge-" + var.split("_")[0].lower())
        cls.bridge_log = os.path.join(cls.tmp, "bridge.log")
        out = open(cls.bridge_log, "ab")
        cls.bridge = spawn([MQTT], cwd=cls.gw.wd, env=env, stdin=subprocess.DEVNULL,
                                      stdout=out, stderr=subprocess.STDOUT)
        out.close()

    @classmethod
    def tearDownClass(cls):
        reports = ""
        if getattr(cls, "bridge", None) and cls.bridge.poll() is None:
            cls.bridge.terminate()
            cls.bridge.wait(TIMEOUT)
        if getattr(cls, "sub", None):
            cls.sub.close()
        cls.broker.stop()
        if cls.gw is not None:
            cls.gw.stop()
        for name in sorted(os.listdir(cls.tmp)):
            if name.startswith("bridge-asan") or name.startswith("bridge-ubsan"):
                reports += open(os.path.join(cls.tmp, name), errors="replace").read()
        if os.environ.get("VELNA_E2E_KEEP"):
            print("kept", cls.tmp)
        else:
            shutil.rmtree(cls.tmp, ignore_errors=True)
        if reports:
            raise AssertionError("sanitizer report from velna_mqtt:\n" + reports)

    def log_text(self):
        with open(self.bridge_log, errors="replace") as f:
            return f.read()

    def wait_log(self, text, count=1, timeout=TIMEOUT):
        wait_for(lambda: self.log_text().count(text) >= count, timeout,
                 what="%r in the bridge's log:\n%s" % (text, self.log_text()))

    def command(self, payload, want_id, timeout=TIMEOUT):
        """Publishes a command and returns its result (found by its id)."""
        mark = self.sub.mark()
        publish(self.broker.port, BASE + "/send", payload)
        got = self.sub.wait(BASE + "/send/result", lambda p: json.loads(p).get("id") == want_id,
                            since=mark, timeout=timeout)
        return json.loads(got)

    def discovery_configs(self, sub):
        """Retained configs of this gateway as a new subscriber sees them."""
        time.sleep(0.5)
        return {m[1]: json.loads(m[2]) for m in sub.msgs
                if m[0] and m[1].startswith(DISC + "/") and m[2]}

    def ready(self, sub=None):
        sub = sub or self.sub
        sub.wait(BASE + "/status", lambda p: p == "online")
        sub.wait(BASE + "/transceivers", lambda p: p == "2")
        sub.wait(BASE + "/gateway", lambda p: p == "online")


@unittest.skipIf(MISSING, "needs %s" % ", ".join(MISSING))
class Bridge(BridgeFixture, unittest.TestCase):
    """The bridge without a home file; the tests run in the order of their names."""

    def setUp(self):
        # The bridge of the class runs until test_9 stops it.
        if not self._testMethodName.startswith("test_9b"):
            self.assertIsNone(self.bridge.poll(), "velna_mqtt ended:\n" + self.log_text())

    def tearDown(self):
        # The bridge must outlive every test (the last ones stop it themselves).
        if not self._testMethodName.startswith("test_9"):
            self.assertIsNone(self.bridge.poll(), "velna_mqtt ended:\n" + self.log_text())

    # ---- the tests ----

    def test_1_online_and_discovery_with_the_required_fields(self):
        self.ready()
        fresh = Subscriber(self.broker.port)
        try:
            fresh.wait(BASE + "/status", lambda p: p == "online")
            configs = self.discovery_configs(fresh)
        finally:
            fresh.close()
        infrared = {config_topic("infrared", "ir_%s_%s" % (kind, dev))
                    for kind in ("tx", "rx") for dev in (DEV0, DEV1, "all")}
        want = {config_topic("button", "src_5"), config_topic("button", "src_6"),
                config_topic("button", "sink_7"), config_topic("event", "rx_" + DEV0),
                config_topic("event", "rx_" + DEV1), config_topic("sensor", "transceivers")}
        self.assertEqual(set(configs), want | infrared)
        ids = set()
        for topic, cfg in configs.items():
            self.assertEqual(cfg["device"]["identifiers"], [NODE], topic)
            self.assertEqual(cfg["device"]["connections"], [["mac", "00:1a:2b:3c:4d:5e"]], topic)
            self.assertEqual(cfg["device"]["sw_version"], "1.1", topic)
            self.assertEqual(cfg["origin"], {"name": "velna_mqtt"}, topic)
            self.assertEqual(cfg["availability"], [{"topic": BASE + "/status"},
                                                   {"topic": BASE + "/gateway"}], topic)
            self.assertEqual(cfg["availability_mode"], "all", topic)
            ids.add(cfg["unique_id"])
        self.assertEqual(len(ids), len(configs), "unique ids must differ")
        power = configs[config_topic("button", "src_5")]
        self.assertEqual(power["name"], "POWER")
        self.assertEqual(power["command_topic"], BASE + "/send")
        self.assertEqual(json.loads(power["payload_press"]), {"name": "POWER"})
        ev0 = configs[config_topic("event", "rx_" + DEV0)]
        self.assertEqual(ev0["state_topic"], BASE + "/event/" + DEV0)
        self.assertEqual(ev0["event_types"], ["POWER", "unknown"])
        self.assertEqual(configs[config_topic("event", "rx_" + DEV1)]["event_types"], ["unknown"])
        self.assertEqual(configs[config_topic("sensor", "transceivers")]["state_topic"],
                         BASE + "/transceivers")
        tx = configs[config_topic("infrared", "ir_tx_" + DEV0)]
        self.assertEqual((tx["schema"], tx["command_topic"]),
                         ("emitter", BASE + "/infrared/%s/send" % DEV0))
        rx = configs[config_topic("infrared", "ir_rx_all")]
        self.assertEqual((rx["schema"], rx["state_topic"]),
                         ("receiver", BASE + "/infrared/all/received"))

    def test_2_received_code_arrives_with_its_name(self):
        self.ready()
        mark = self.sub.mark()
        self.gw.emu.send_frame(0, TICKS)
        rx = json.loads(self.sub.wait(BASE + "/rx", since=mark))
        self.assertEqual(rx, {"device": DEV0, "pronto": STORED, "name": "POWER"})
        ev = json.loads(self.sub.wait(BASE + "/event/" + DEV0, since=mark))
        self.assertEqual(ev, {"event_type": "POWER", "code_name": "POWER"})
        # The infrared receivers: the transceiver's and the one for all, the
        # same timings in microseconds, marks positive, never retained.
        want = [round(t * 21333 // 26315 * 0x6D * 0.241246) * (1 if k % 2 == 0 else -1)
                for k, t in enumerate(TICKS)]
        for dev in (DEV0, "all"):
            got = json.loads(self.sub.wait(BASE + "/infrared/%s/received" % dev, since=mark))
            self.assertIsNone(got["modulation"])
            self.assertEqual(len(got["timings"]), len(want))
            for a, b in zip(got["timings"], want):
                self.assertLessEqual(abs(a - b), 1, (got["timings"], want))
        self.assertFalse(any(m[0] for m in self.sub.msgs[mark:] if "/infrared/" in m[1]))
        # A code no entry knows: no name, and with two transceivers attached
        # nothing tells which one heard it.
        mark = self.sub.mark()
        self.gw.emu.send_frame(1, [900, 900] * 8)
        rx = json.loads(self.sub.wait(BASE + "/rx", since=mark))
        self.assertEqual(rx["name"], None)
        self.assertEqual(rx["device"], None)
        self.assertEqual(rx["pronto"], rx_line([900, 900] * 8)[13:].strip().decode())
        self.assertNotIn("protocol", rx)
        self.assertEqual(self.sub.on(BASE + "/infrared/%s/received" % DEV1, since=mark), [])
        self.sub.wait(BASE + "/infrared/all/received", since=mark)
        # A frame of a known protocol carries it and its parameters.
        mark = self.sub.mark()
        self.gw.emu.send_frame(1, nec_ticks(4, 8))
        rx = json.loads(self.sub.wait(BASE + "/rx", since=mark))
        self.assertEqual((rx["protocol"], rx["D"], rx["S"], rx["F"]), ("NEC1", 4, 251, 8))

    def test_3_commands_are_sent_and_answered(self):
        self.ready()
        cases = [
            ({"device": "0A1B2C3D", "number": 5, "id": "n5"}, 0, SEND),
            ({"device": DEV0, "name": "volup", "id": "v"}, 0, SEND2),  # a sink, any letter case
            ({"device": DEV1, "pronto": SEND2, "repeat": 2, "id": 7}, 1, SEND2),
        ]
        for cmd, slot, pronto in cases:
            with self.subTest(cmd=cmd):
                mark = self.gw.emu.mark()
                self.assertEqual(self.command(json.dumps(cmd), cmd["id"]),
                                 {"id": cmd["id"], "ok": True})
                # The repeat is the number of transmissions.
                evs = self.gw.emu.wait_event(dev=slot, kind="transmit", since=mark,
                                             count=cmd.get("repeat", 1))
                for ev in evs:
                    self.assertEqual(ev["ticks"], pronto_tx_ticks(pronto))
                    self.assertTrue(ev["complete"])
        # Without a device the code goes out on every transceiver.
        mark = self.gw.emu.mark()
        self.assertEqual(self.command('{"name": "POWER", "id": "all"}', "all"),
                         {"id": "all", "ok": True})
        for slot in (0, 1):
            self.gw.emu.wait_event(dev=slot, kind="transmit", since=mark)
        # A button's press is its payload on the send topic: no id, a result all the same.
        mark = self.sub.mark()
        mark_tx = self.gw.emu.mark()
        publish(self.broker.port, BASE + "/send", '{"name":"POWER"}')
        self.assertEqual(json.loads(self.sub.wait(BASE + "/send/result", since=mark)),
                         {"ok": True})
        self.gw.emu.wait_event(kind="transmit", since=mark_tx, count=2)

    def test_3b_protocols_and_infrared_emitters_send(self):
        self.ready()
        # The protocol form: what the transceiver sends decodes back to it
        # (the receive side of the gateway reads it as the protocol).
        mark = self.gw.emu.mark()
        got = self.command(json.dumps({"device": DEV0, "protocol": "NEC1", "D": 7, "F": 2,
                                       "id": "nec"}), "nec")
        self.assertEqual(got, {"id": "nec", "ok": True})
        ev = self.gw.emu.wait_event(dev=0, kind="transmit", since=mark)[0]
        self.assertTrue(ev["complete"])
        # The leading mark of 9 ms at 1/46875 s.
        self.assertAlmostEqual(ev["ticks"][0], 9000 * 46875 // 1000000, delta=5)
        # An emitter of one transceiver: the frame's ticks, once.
        frame = pronto_tx_ticks(IR_PRONTO)
        mark = self.gw.emu.mark()
        mark_sub = self.sub.mark()
        publish(self.broker.port, BASE + "/infrared/%s/send" % DEV1,
                json.dumps({"timings": IR_TIMINGS, "modulation": 38000, "repeat_count": 0}))
        self.assertEqual(json.loads(self.sub.wait(BASE + "/send/result", since=mark_sub)),
                         {"ok": True})
        ev = self.gw.emu.wait_event(dev=1, kind="transmit", since=mark)[0]
        self.assertEqual(ev["ticks"], frame)
        self.assertEqual(self.gw.emu.events(dev=0, kind="transmit", since=mark), [])
        # More repetitions than one native send carries: every copy of the
        # frame goes out, on every transceiver for the emitter of all.
        for repeat_count in (5, 11):
            with self.subTest(repeat_count=repeat_count):
                mark = self.gw.emu.mark()
                mark_sub = self.sub.mark()
                publish(self.broker.port, BASE + "/infrared/all/send",
                        json.dumps({"timings": IR_TIMINGS, "modulation": 38000,
                                    "repeat_count": repeat_count}))
                self.sub.wait(BASE + "/send/result", since=mark_sub)
                for slot in (0, 1):
                    copies = 0
                    deadline = time.monotonic() + TIMEOUT
                    while copies < repeat_count + 1 and time.monotonic() < deadline:
                        copies = 0
                        for ev in self.gw.emu.events(dev=slot, kind="transmit", since=mark):
                            self.assertEqual(len(ev["ticks"]) % len(frame), 0)
                            self.assertEqual(ev["ticks"], frame * (len(ev["ticks"]) // len(frame)))
                            copies += len(ev["ticks"]) // len(frame)
                        time.sleep(0.1)
                    self.assertEqual(copies, repeat_count + 1, slot)
        # A refused infrared command says why on the result topic and in the log.
        mark_sub = self.sub.mark()
        publish(self.broker.port, BASE + "/infrared/DEADBEEF/send", json.dumps(
            {"timings": IR_TIMINGS}))
        got = json.loads(self.sub.wait(BASE + "/send/result", since=mark_sub))
        self.assertEqual(got, {"ok": False, "error": "device DEADBEEF is not attached"})
        self.wait_log("infrared command for DEADBEEF refused")

    def test_4_bad_commands_get_error_results(self):
        self.ready()
        cases = [
            ('{"id": "j1", "number": ', None, "not JSON"),
            ('{"id": "j2", "device": "%s", "number": 9}' % DEV0, "j2", "no code 9"),
            ('{"id": "j3", "name": "NOSUCH"}', "j3", "unknown code name"),
            ('{"id": "j4", "device": "DEADBEEF", "number": 5}', "j4", "not attached"),
            ('{"id": "j5", "number": 5, "repeat": 5}', "j5", "repeat"),
            ('{"id": "j6", "device": "%s", "protocol": "NEC1", "D": 700, "F": 2}' % DEV0, "j6",
             "D"),
            ('{"id": "j7", "pronto": "0000 006D 0000"}', "j7", "not a valid Pronto code"),
            ('{"id": "j8", "number": 5, "name": "POWER"}', "j8", "exactly one"),
            ('["id", "j9"]', None, "JSON object"),
            ('{"id": "j10", "number": 5, "extra": 1}', "j10", "unknown field"),
            ('{"id": "j11", "pronto": "%s"}' % ("0000 " * 1200), None, "too large"),
        ]
        mark_tx = self.gw.emu.mark()
        for payload, want_id, text in cases:
            with self.subTest(payload=payload[:60]):
                mark = self.sub.mark()
                publish(self.broker.port, BASE + "/send", payload)
                got = json.loads(self.sub.wait(BASE + "/send/result", since=mark))
                self.assertIs(got["ok"], False)
                self.assertIn(text, got["error"])
                self.assertEqual(got.get("id"), want_id)
        self.assertEqual(self.gw.emu.events(kind="transmit", since=mark_tx), [])
        # Still serving.
        self.assertEqual(self.command('{"device": "%s", "number": 5, "id": "ok"}' % DEV0, "ok"),
                         {"id": "ok", "ok": True})

    def test_5_renamed_and_deleted_codes_change_their_entities(self):
        self.ready()
        mark = self.sub.mark()
        self.gw.write_data("srcdefs.xml", "<d><def><name>POWER_ON</name><number>5</number></def>"
                           "</d>")
        topic = config_topic("button", "src_5")
        cfg = json.loads(self.sub.wait(topic, lambda p: p and "POWER_ON" in p, since=mark))
        self.assertEqual(cfg["name"], "POWER_ON")
        self.assertEqual(json.loads(cfg["payload_press"]), {"name": "POWER_ON"})
        # INPUT is gone: its config is emptied, retained.
        self.assertEqual(self.sub.wait(config_topic("button", "src_6"), lambda p: p == "",
                                       since=mark), "")
        ev = json.loads(self.sub.wait(config_topic("event", "rx_" + DEV0),
                                      lambda p: "POWER_ON" in p, since=mark))
        self.assertEqual(ev["event_types"], ["POWER_ON", "unknown"])
        time.sleep(1.5)  # the next looks at the files find nothing new
        self.assertEqual(len(self.sub.on(topic, since=mark)), 1, "published once")
        fresh = Subscriber(self.broker.port)
        try:
            fresh.wait(BASE + "/status")
            configs = self.discovery_configs(fresh)
        finally:
            fresh.close()
        self.assertNotIn(config_topic("button", "src_6"), configs)
        self.assertEqual(configs[topic]["name"], "POWER_ON")

    def test_6_burst_of_received_codes_arrives_complete_and_in_order(self):
        self.ready()
        n = 1000
        # A subscriber of the received codes alone: the broker queues at most
        # 1,000 messages for a slow client, and each code is also published
        # for the infrared receivers.
        rx_sub = Subscriber(self.broker.port, BASE + "/rx")
        self.addCleanup(rx_sub.close)


        def subscribed():  # a message of its own comes through
            publish(self.broker.port, BASE + "/rx", "{}", qos=1)
            try:
                rx_sub.wait(BASE + "/rx", lambda p: p == "{}", timeout=1)
                return True
            except AssertionError:
                return False
        wait_for(subscribed, what="the subscription to " + BASE + "/rx")
        mark = rx_sub.mark()
        frames = [frame_for(k) for k in range(n)]
        # Several writes, as a transceiver delivers them, all without a pause.
        for k in range(0, n, 100):
            self.gw.emu.send_frames(1, frames[k:k + 100])
        got = rx_sub.wait(BASE + "/rx", since=mark, count=n, timeout=max(TIMEOUT, 60))
        firsts = [int(json.loads(p)["pronto"].split()[4], 16) for p in got]
        want = [min(32768, max(4, f[0] * 21333 // 26315)) for f in frames]
        self.assertEqual(firsts, want)
        self.assertNotIn("connection to the gateway lost", self.log_text())

    def test_7_broker_restart_is_survived(self):
        self.ready()
        self.sub.close()
        refused = "broker 127.0.0.1:%d not reached" % self.broker.port
        before = self.log_text().count(refused)
        self.broker.stop()
        self.wait_log("connection to the broker lost")
        # A code received while the broker is away is held for its return.
        self.gw.emu.send_frame(0, TICKS)
        # The bridge's next attempt fails, and the one after waits 2 s: time
        # enough to start the broker and subscribe before the bridge is back.
        self.wait_log(refused, count=before + 1)
        self.assertIn(refused + " (Connection refused); next try in 2 s", self.log_text())
        self.broker.start()
        type(self).sub = Subscriber(self.broker.port)
        rx = json.loads(self.sub.wait(BASE + "/rx"))
        self.assertEqual((rx["device"], rx["name"]), (DEV0, "POWER_ON"))
        self.wait_log("1 received codes held while the broker was away were published")
        self.ready()
        fresh = Subscriber(self.broker.port)
        try:
            fresh.wait(BASE + "/status", lambda p: p == "online")
            configs = self.discovery_configs(fresh)
        finally:
            fresh.close()
        # POWER_ON, VOLUP, two events, the sensor, three emitters and three
        # receivers: each once, on its own topic.
        self.assertEqual(len(configs), 11)
        self.assertEqual(len({c["unique_id"] for c in configs.values()}), 11)
        mark = self.sub.mark()
        self.gw.emu.send_frame(0, TICKS)
        self.assertEqual(json.loads(self.sub.wait(BASE + "/rx", since=mark))["name"], "POWER_ON")

    def test_8_gateway_restart_is_survived(self):
        self.ready()
        connected = self.log_text().count("connected to the gateway")
        mark_sub = self.sub.mark()
        self.gw.terminate()
        self.wait_log("connection to the gateway lost")
        # The entities' second availability topic says so at once, retained.
        self.sub.wait(BASE + "/gateway", lambda p: p == "offline", since=mark_sub)
        got = self.command('{"device": "%s", "number": 5, "id": "down"}' % DEV0, "down")
        self.assertEqual(got, {"id": "down", "ok": False, "error": "gateway unreachable"})
        self.gw.start()
        self.wait_log("connected to the gateway", count=connected + 1, timeout=3 * TIMEOUT)
        self.sub.wait(BASE + "/gateway", lambda p: p == "online", since=mark_sub)
        mark = self.sub.mark()
        self.gw.emu.send_frame(0, TICKS)
        self.assertEqual(json.loads(self.sub.wait(BASE + "/rx", since=mark))["device"], DEV0)
        self.assertEqual(self.command('{"device": "%s", "number": 5, "id": "up"}' % DEV0, "up"),
                         {"id": "up", "ok": True})

    def test_8a_a_gateway_that_hangs_turns_unavailable(self):
        # The daemon stops answering without closing the connection: the
        # bridge's probe goes unanswered, the gateway's state turns offline
        # (within 15 s of the hang by the bridge's limits) and comes back.
        self.ready()
        connected = self.log_text().count("connected to the gateway")
        mark = self.sub.mark()
        self.gw.proc.send_signal(signal.SIGSTOP)
        try:
            self.sub.wait(BASE + "/gateway", lambda p: p == "offline", since=mark,
                          timeout=3 * TIMEOUT)
        finally:
            self.gw.proc.send_signal(signal.SIGCONT)
        self.assertIn("connection to the gateway lost (no answer to a probe)", self.log_text())
        self.wait_log("connected to the gateway", count=connected + 1, timeout=3 * TIMEOUT)
        self.sub.wait(BASE + "/gateway", lambda p: p == "online", since=mark)

    def test_8b_a_bridge_that_stops_reading_is_cut_off_and_comes_back(self):
        self.ready()
        connected = self.log_text().count("connected to the gateway")
        lost = self.log_text().count("connection to the gateway lost")
        mark = self.gw.log_mark()
        big = [0x0301] * 400  # 200 pairs: a line of 2034 bytes per frame
        os.kill(self.bridge.pid, signal.SIGSTOP)
        try:
            for _ in range(60):
                self.gw.emu.send_frames(0, [big] * 50)
                if self.gw.log_has("bytes of replies not taken", since=mark):
                    break
            self.gw.wait_log("bytes of replies not taken", since=mark)
        finally:
            os.kill(self.bridge.pid, signal.SIGCONT)
        self.wait_log("connection to the gateway lost", count=lost + 1)
        self.wait_log("connected to the gateway", count=connected + 1, timeout=3 * TIMEOUT)
        mark = self.sub.mark()
        self.gw.emu.send_frame(0, TICKS)
        self.sub.wait(BASE + "/rx", lambda p: json.loads(p)["name"] == "POWER_ON", since=mark)

    def test_9_last_will_and_a_new_run_without_duplicates(self):
        self.ready()
        mark = self.sub.mark()
        self.bridge.send_signal(signal.SIGKILL)
        self.bridge.wait(TIMEOUT)
        # The broker notices the lost client at once (the socket closed) and
        # publishes its will.
        self.sub.wait(BASE + "/status", lambda p: p == "offline", since=mark)
        # While the bridge is away, a code is deleted: the new run removes its entity.
        self.gw.write_data("sinkdefs.xml", "<d></d>")
        mark = self.sub.mark()
        type(self).start_bridge()
        self.sub.wait(BASE + "/status", lambda p: p == "online", since=mark)
        self.sub.wait(config_topic("button", "sink_7"), lambda p: p == "", since=mark)
        fresh = Subscriber(self.broker.port)
        try:
            fresh.wait(BASE + "/transceivers", lambda p: p == "2")
            configs = self.discovery_configs(fresh)
        finally:
            fresh.close()
        infrared = {config_topic("infrared", "ir_%s_%s" % (kind, dev))
                    for kind in ("tx", "rx") for dev in (DEV0, DEV1, "all")}
        self.assertEqual(set(configs), {config_topic("button", "src_5"),
                                        config_topic("event", "rx_" + DEV0),
                                        config_topic("event", "rx_" + DEV1),
                                        config_topic("sensor", "transceivers")} | infrared)
        # A bridge that is stopped says offline itself.
        mark = self.sub.mark()
        self.bridge.terminate()
        self.assertEqual(self.bridge.wait(TIMEOUT), 0)
        self.sub.wait(BASE + "/status", lambda p: p == "offline", since=mark)
        self.assertIn("stopping", self.log_text())

    def test_9b_two_gateways_without_a_mac_keep_apart(self):
        # Two bridges on a machine whose kernel command line has no MAC, told
        # apart by their base topics: both stay connected, and neither's
        # entities land on the other's.
        cmdline = os.path.join(self.tmp, "cmdline-nomac")
        write_file(cmdline, "console=ttyAMA0 rootwait\n")
        bridges = []
        try:
            for base in ("home/ir1", "home/ir2"):
                env = dict(self.gw.env)
                env.update({"VELNA_MQTT_HOST": "127.0.0.1",
                            "VELNA_MQTT_PORT": str(self.broker.port),
                            "VELNA_MQTT_GATEWAY": "127.0.0.1:%d" % self.gw.native_port,
                            "VELNA_MQTT_BASE": base, "VELNA_CMDLINE": cmdline})
                env.pop("VELNA_LOG_FILE", None)
                log = os.path.join(self.tmp, base.replace("/", "-") + ".log")
                with open(log, "ab") as out:
                    proc = subprocess.Popen([MQTT], cwd=self.gw.wd, env=env,
                                            stdin=subprocess.DEVNULL, stdout=out,
                                            stderr=subprocess.STDOUT)
                bridges.append((base, proc, log))
            nodes = {}
            for base, proc, log in bridges:
                self.sub.wait(base + "/transceivers", lambda p: p == "2")

                def sensor_topics():
                    with self.sub.cond:
                        return {m[1] for m in self.sub.msgs
                                if m[2] and m[1].startswith(DISC + "/sensor/")
                                and ('"state_topic":"%s/transceivers"' % base) in m[2]}
                wait_for(sensor_topics, what="the sensor config of " + base)
                topics = sensor_topics()
                self.assertEqual(len(topics), 1, topics)
                nodes[base] = topics.pop().split("/")[2]
            self.assertNotEqual(nodes["home/ir1"], nodes["home/ir2"])
            self.assertNotIn(NODE, nodes.values())
            # A broker that sees one client id twice drops the older
            # connection at once; a while of quiet shows there is none.
            time.sleep(3)
            for base, proc, log in bridges:
                self.assertIsNone(proc.poll())
                with open(log, errors="replace") as f:
                    text = f.read()
                self.assertEqual(text.count("connected to the broker"), 1, text)
                self.assertNotIn("connection to the broker lost", text)
                self.assertIn("no MAC address on the kernel command line; known to the broker "
                              "as " + nodes[base], text)
        finally:
            for _, proc, _ in bridges:
                proc.terminate()
                proc.wait(TIMEOUT)


@unittest.skipIf(not os.access(MQTT, os.X_OK), "needs velna_mqtt")
def home_pronto(n):
    """A short code of its own for each button of the home."""
    return "0000 006D 0005 0000 %04X 0020 0010 0020 0010 0020 0010 0020 0010 0400" % (0x20 + n)


HOME_BUTTONS = {"Living TV": ["POWER_ON", "POWER_OFF", "HDMI1", "MUTE"],
                "Amp": ["POWER", "TV", "STREAM", "MUTE"]}
HOME_INPUTS = {"HDMI1", "TV", "STREAM"}
HOME_CODES = {}
for _dev, _names in HOME_BUTTONS.items():
    for _name in _names:
        HOME_CODES[(_dev, _name)] = home_pronto(len(HOME_CODES))


def home_xml(devices):
    def buttons(dev):
        return "".join('<button name="%s" pronto="%s"%s/>'
                       % (n, HOME_CODES[(dev, n)], ' input="yes"' if n in HOME_INPUTS else "")
                       for n in HOME_BUTTONS[dev])
    parts = {"Living TV": '<device name="Living TV" transceiver="0A1B2C3D" power-on="300" '
                          'power="discrete">%s</device>' % buttons("Living TV"),
             "Amp": '<device name="Amp" transceiver="0B1C2D3E" power="toggle">%s</device>'
                    % buttons("Amp")}
    acts = '<activity name="Watch TV"><use device="Living TV" input="HDMI1"/>'
    if "Amp" in devices:
        acts += '<use device="Amp" input="TV"/></activity>' \
                '<activity name="Music"><use device="Amp" input="STREAM"/></activity>' \
                '<group name="Both"><member device="Living TV"/><member device="Amp"/></group>'
    else:
        acts += '</activity>'
    return "<home>%s%s</home>" % ("".join(parts[d] for d in devices), acts)


@unittest.skipIf(MISSING, "needs %s" % ", ".join(MISSING))
class HomeBridge(BridgeFixture, unittest.TestCase):
    """A gateway with a home: its devices' buttons, its groups and its
    activities on the bus, and the state the gateway keeps, retained."""
    HOME = home_xml(["Living TV", "Amp"])

    def sent(self, since, slot):
        """The buttons a transceiver transmitted since the mark."""
        out = []
        for ev in self.gw.emu.events(dev=slot, since=since):
            if ev["kind"] == "transmit":
                which = [k for k, code in HOME_CODES.items()
                         if pronto_tx_ticks(code) == ev["ticks"]]
                out.append(which[0] if which else None)
        return out

    def home_command(self, topic, payload):
        """Publishes on a home topic; returns the result."""
        mark = self.sub.mark()
        publish(self.broker.port, BASE + topic, payload)
        return json.loads(self.sub.wait(BASE + "/send/result", since=mark, timeout=30))

    def state(self, device, since=0, pred=lambda p: True):
        return json.loads(self.sub.wait(BASE + "/device/%s/state" % device,
                                        lambda p: bool(p) and pred(json.loads(p)), since=since,
                                        timeout=30))

    def test_1_devices_buttons_and_the_activity_select(self):
        self.ready()
        fresh = Subscriber(self.broker.port)
        try:
            fresh.wait(config_topic("select", "activity"))
            configs = self.discovery_configs(fresh)
        finally:
            fresh.close()
        select = configs[config_topic("select", "activity")]
        self.assertEqual((select["name"], select["options"]),
                         ("Activity", ["Watch TV", "Music", "Off"]))
        self.assertEqual((select["command_topic"], select["state_topic"]),
                         (BASE + "/activity/set", BASE + "/activity"))
        self.assertEqual(select["device"]["identifiers"], [NODE])
        buttons = {}
        owners = {}
        for topic, cfg in configs.items():
            self.assertEqual(cfg["availability"], [{"topic": BASE + "/status"},
                                                   {"topic": BASE + "/gateway"}], topic)
            if "via_device" not in cfg["device"]:
                continue
            dev = cfg["device"]
            self.assertEqual(dev["via_device"], NODE, topic)
            self.assertTrue(topic.startswith(DISC + "/button/"), topic)
            owners.setdefault(dev["name"], set()).add(tuple(dev["identifiers"]))
            buttons[(dev["name"], cfg["name"])] = (cfg["command_topic"], cfg["payload_press"])
        want = {(d, b): (BASE + "/device/%s/press" % d, b) for d, b in HOME_CODES}
        self.assertEqual(buttons, want)
        # One Home Assistant device per device of the home, none the gateway's.
        self.assertEqual({d: len(ids) for d, ids in owners.items()}, {"Living TV": 1, "Amp": 1})
        ids = [next(iter(i)) for i in owners.values()]
        self.assertEqual(len({i for t in ids for i in t} | {NODE}), 3)
        self.assertEqual(len({c["unique_id"] for c in configs.values()}), len(configs))
        # The codes' own buttons stay.
        self.assertIn(config_topic("button", "src_5"), configs)

    def test_2_presses_reach_the_transceivers_and_bad_names_are_refused(self):
        self.ready()
        tv, amp = ("Living TV", "MUTE"), ("Amp", "MUTE")
        cases = [
            ("/device/Living TV/press", "MUTE", {"ok": True}, [tv], []),
            ("/group/Both/press", "MUTE\n", {"ok": True}, [tv], [amp]),
            ("/device/Living TV/press", "NOPE",
             {"ok": False, "error": "unknown button NOPE of Living TV"}, [], []),
            ("/device/Nobody/press", "MUTE", {"ok": False, "error": "unknown device Nobody"},
             [], []),
            ("/group/Nobody/press", "MUTE", {"ok": False, "error": "unknown group Nobody"},
             [], []),
            ("/activity/set", "Dancing", {"ok": False, "error": "unknown activity Dancing"},
             [], []),
            # A line end inside a name would end the gateway's command line early.
            ("/device/Living TV/press", "MU\rQRESTART",
             {"ok": False, "error": "button name holds a control character"}, [], []),
            ("/resync", "Amp/sideways",
             {"ok": False, "error": "resync takes an activity, Off, or device/on|off[/input]"},
             [], []),
        ]
        for topic, payload, result, on0, on1 in cases:
            with self.subTest(topic=topic, payload=payload):
                mark = self.gw.emu.mark()
                self.assertEqual(self.home_command(topic, payload), result)
                if on0 or on1:
                    for slot, want in ((0, on0), (1, on1)):
                        if want:
                            self.gw.emu.wait_event(dev=slot, kind="transmit", since=mark,
                                                   count=len(want))
                self.assertEqual((self.sent(mark, 0), self.sent(mark, 1)), (on0, on1))
        self.assertIn("QHOMEPRESS Living TV/NOPE: unknown button NOPE of Living TV",
                      self.log_text())
        self.assertIn("home command refused: button name holds a control character",
                      self.log_text())

    def test_3_activities_run_and_their_state_is_retained(self):
        self.ready()
        mark = self.gw.emu.mark()
        since = self.sub.mark()
        self.assertEqual(self.home_command("/activity/set", "Watch TV"), {"ok": True})
        self.assertEqual(self.sent(mark, 0), [("Living TV", "POWER_ON"), ("Living TV", "HDMI1")])
        self.assertEqual(self.sent(mark, 1), [("Amp", "POWER"), ("Amp", "TV")])
        self.sub.wait(BASE + "/activity", lambda p: p == "Watch TV", since=since)
        self.assertEqual(self.state("Living TV", since, lambda s: s["power"] == "on"),
                         {"power": "on", "input": "HDMI1"})
        self.assertEqual(self.state("Amp", since, lambda s: s["power"] == "on"),
                         {"power": "on", "input": "TV"})
        fresh = Subscriber(self.broker.port, BASE + "/#")
        try:
            fresh.wait(BASE + "/status")
            time.sleep(0.5)
            retained = {m[1]: m[2] for m in fresh.msgs if m[0]}
        finally:
            fresh.close()
        self.assertEqual(retained[BASE + "/activity"], "Watch TV")
        self.assertEqual(json.loads(retained[BASE + "/device/Amp/state"]),
                         {"power": "on", "input": "TV"})

        mark = self.gw.emu.mark()
        since = self.sub.mark()
        self.assertEqual(self.home_command("/activity/set", "Off"), {"ok": True})
        self.sub.wait(BASE + "/activity", lambda p: p == "Off", since=since)
        self.assertEqual(self.state("Living TV", since), {"power": "off", "input": "HDMI1"})
        self.assertEqual(self.state("Amp", since), {"power": "off", "input": "TV"})
        self.assertEqual(self.sent(mark, 0), [("Living TV", "POWER_OFF")])
        self.assertEqual(self.sent(mark, 1), [("Amp", "POWER")])
        # Only what changed is published: the activity once.
        self.assertEqual(len(self.sub.on(BASE + "/activity", since=since)), 1)

        # A resync sets the state and sends nothing.
        mark = self.gw.emu.mark()
        since = self.sub.mark()
        self.assertEqual(self.home_command("/resync", "Amp/on/STREAM"), {"ok": True})
        self.assertEqual(self.state("Amp", since), {"power": "on", "input": "STREAM"})
        self.assertEqual(self.sub.on(BASE + "/device/Living TV/state", since=since), [])
        self.assertEqual((self.sent(mark, 0), self.sent(mark, 1)), ([], []))

    def test_4_an_activity_started_through_another_door_is_followed(self):
        self.ready()
        c = self.gw.native()
        # The bridge reads the state on its quiet-link cadence.
        for line, want in ((b"QHOMESYNC Amp/off/TV\r", {"power": "off", "input": "TV"}),
                           (b"QHOMEACTIVITY Music\r", {"power": "on", "input": "STREAM"})):
            since = self.sub.mark()
            c.send(line)
            self.assertTrue(c.recv_until(b"DONE\r", timeout=30).endswith(b"DONE\r"))
            self.assertEqual(self.state("Amp", since, lambda s: s == want), want)
        self.assertEqual(self.sub.wait(BASE + "/activity", since=since), "Music")
        self.assertEqual(self.sub.on(BASE + "/device/Living TV/state", since=since), [])

    def test_5_a_changed_home_changes_the_entities_and_clears_what_is_gone(self):
        self.ready()
        since = self.sub.mark()
        self.gw.write_data("home.xml", home_xml(["Living TV"]))
        select = json.loads(self.sub.wait(config_topic("select", "activity"),
                                          lambda p: bool(p), since=since))
        self.assertEqual(select["options"], ["Watch TV", "Off"])
        self.sub.wait(BASE + "/device/Amp/state", lambda p: p == "", since=since, timeout=30)
        fresh = Subscriber(self.broker.port)
        try:
            fresh.wait(BASE + "/status")
            configs = self.discovery_configs(fresh)
            states = [m[1] for m in fresh.msgs if m[0] and m[1].endswith("/state") and m[2]]
        finally:
            fresh.close()
        owners = {c["device"]["name"] for c in configs.values() if "via_device" in c["device"]}
        self.assertEqual(owners, {"Living TV"})
        self.assertEqual(states, [BASE + "/device/Living TV/state"])


class Settings(unittest.TestCase):
    """Malformed settings are refused before anything starts."""

    def run_bridge(self, env, config=None):
        tmp = tempfile.mkdtemp(prefix="velna-mqtt-set-")
        try:
            full = {k: v for k, v in os.environ.items() if not k.startswith("VELNA_")}
            full["VELNA_CMDLINE"] = os.path.join(tmp, "cmdline")
            write_file(full["VELNA_CMDLINE"], "macaddr=00:1A:2B:3C:4D:5E\n")
            if config is not None:
                full["VELNA_MQTT_CONFIG"] = os.path.join(tmp, "mqtt.conf")
                write_file(full["VELNA_MQTT_CONFIG"], config)
            full.update(env)
            r = subprocess.run([MQTT], env=full, capture_output=True, text=True, timeout=TIMEOUT)
            return r.returncode, r.stderr
        finally:
            shutil.rmtree(tmp, ignore_errors=True)

    def test_malformed_settings_exit_2(self):
        cases = [
            ({"VELNA_MQTT_PORT": "abc"}, None, "VELNA_MQTT_PORT"),
            ({"VELNA_MQTT_PORT": "70000"}, None, "VELNA_MQTT_PORT"),
            ({"VELNA_MQTT_BASE": "a/+/b"}, None, "VELNA_MQTT_BASE"),
            ({"VELNA_MQTT_DISCOVERY": ""}, None, "VELNA_MQTT_DISCOVERY"),
            ({"VELNA_MQTT_GATEWAY": "127.0.0.1"}, None, "VELNA_MQTT_GATEWAY"),
            ({"VELNA_MQTT_CERT": "/nonexistent"}, None, "VELNA_MQTT_CERT"),
            ({"VELNA_MQTT_PASSWORD_FILE": "/etc/hostname"}, None, "VELNA_MQTT_USER"),
            ({}, "VELNA_MQTT_PORT=x\n", "VELNA_MQTT_PORT"),
            ({}, "VELNA_MQTT_HOTS=broker\n", "unknown setting"),
            ({}, "just words\n", "NAME=value"),
            ({"VELNA_MQTT_CONFIG": "/nonexistent/mqtt.conf"}, None, "VELNA_MQTT_CONFIG"),
        ]
        for env, config, text in cases:
            with self.subTest(env=env, config=config):
                status, err = self.run_bridge(env, config)
                self.assertEqual(status, 2, err)
                self.assertIn(text, err)

    def test_environment_wins_over_the_file(self):
        # The file's malformed port is replaced by the environment's, so the
        # bridge starts; it is stopped as soon as it says where it connects.
        tmp = tempfile.mkdtemp(prefix="velna-mqtt-set-")
        try:
            conf = os.path.join(tmp, "mqtt.conf")
            write_file(conf, "# comment\n\nVELNA_MQTT_PORT = 1\nVELNA_MQTT_HOST=127.0.0.1\n")
            env = {k: v for k, v in os.environ.items() if not k.startswith("VELNA_")}
            env.update({"VELNA_MQTT_CONFIG": conf, "VELNA_MQTT_PORT": str(free_port()),
                        "VELNA_CMDLINE": os.path.join(tmp, "none"),
                        "VELNA_MQTT_GATEWAY": "127.0.0.1:%d" % free_port()})
            p = subprocess.Popen([MQTT], env=env, stderr=subprocess.PIPE, text=True)
            want = "broker 127.0.0.1:%s not reached" % env["VELNA_MQTT_PORT"]
            lines = []
            try:
                while len(lines) < 5 and not any(want in ln for ln in lines):
                    lines.append(p.stderr.readline())
            finally:
                p.terminate()
                p.wait(TIMEOUT)
                p.stderr.close()
            self.assertTrue(any(want in ln for ln in lines), lines)
            self.assertEqual(p.returncode, 0)
        finally:
            shutil.rmtree(tmp, ignore_errors=True)


class Required(unittest.TestCase):
    @unittest.skipUnless(REQUIRED, "the bridge and the broker are optional in this build")
    def test_bridge_and_broker_are_there(self):
        self.assertEqual(MISSING, [], "missing where every program is required")


OPENSSL = shutil.which("openssl")


@unittest.skipIf(MISSING or not OPENSSL, "needs velna_mqtt, mosquitto and openssl")
class TlsFailures(unittest.TestCase):
    """A TLS connection the bridge refuses names its reason in the log, not
    only libmosquitto's "A TLS error occurred"."""

    def test_the_reason_reaches_the_log(self):
        tmp = tempfile.mkdtemp(prefix="velna-mqtt-tls-")
        self.addCleanup(shutil.rmtree, tmp, True)

        def run(*args):
            subprocess.run([OPENSSL] + list(args), cwd=tmp, check=True, capture_output=True,
                           timeout=TIMEOUT)
        for name in ("ca", "other"):
            run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", name + ".key",
                "-out", name + ".crt", "-days", "2", "-subj", "/CN=" + name)
        run("req", "-newkey", "rsa:2048", "-nodes", "-keyout", "srv.key", "-out", "srv.csr",
            "-subj", "/CN=localhost")
        run("x509", "-req", "-in", "srv.csr", "-CA", "ca.crt", "-CAkey", "ca.key",
            "-CAcreateserial", "-out", "srv.crt", "-days", "2")
        broker = Broker(tmp)
        write_file(broker.conf, "listener %d 127.0.0.1\nallow_anonymous true\n"
                   "cafile %s/ca.crt\ncertfile %s/srv.crt\nkeyfile %s/srv.key\n"
                   % (broker.port, tmp, tmp, tmp))
        for name in os.listdir(tmp):
            os.chmod(os.path.join(tmp, name), 0o644)
        broker.start()
        self.addCleanup(broker.stop)
        write_file(os.path.join(tmp, "cmdline"), "macaddr=00:1A:2B:3C:4D:5E\n")
        cases = [
            ("other.crt", "127.0.0.1", "certificate verify failed"),
            ("ca.crt", "127.0.0.1", "host name verification failed"),
        ]
        for ca, host, reason in cases:
            with self.subTest(ca=ca, host=host):
                env = {k: v for k, v in os.environ.items() if not k.startswith("VELNA_")}
                env.update({"VELNA_CMDLINE": os.path.join(tmp, "cmdline"),
                            "VELNA_LOG_CONSOLE": "0", "VELNA_MQTT_HOST": host,
                            "VELNA_MQTT_PORT": str(broker.port),
                            "VELNA_MQTT_CA": os.path.join(tmp, ca),
                            "VELNA_MQTT_GATEWAY": "127.0.0.1:%d" % free_port()})
                p = subprocess.Popen([MQTT], env=env, stderr=subprocess.PIPE, text=True,
                                     stdin=subprocess.DEVNULL)
                lines = []
                try:
                    while len(lines) < 8 and not any(reason in ln for ln in lines):
                        lines.append(p.stderr.readline())
                finally:
                    p.terminate()
                    p.wait(TIMEOUT)
                    p.stderr.close()
                self.assertTrue(any(reason in ln and "velna_mqtt: mqtt: " in ln
                                    for ln in lines), lines)

if __name__ == "__main__":
    unittest.main()
