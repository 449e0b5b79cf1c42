#!/usr/bin/env python3
"""Emulated USB IR transceivers for the Velna gateway.

Each emulated transceiver is a pseudo-terminal whose slave side is reached
through a symbolic link <prefix><n>, so the daemon opens it exactly as it opens
/dev/ttyACM<n>. The emulator holds the master side and keeps its own descriptor
of the slave open in raw mode: the daemon's writes are never echoed back, the
daemon may close and reopen the device between lives, and an unplugged cable
is a closed master.

What a transceiver receives is parsed as the gateway's serial command set:

  FF FF 00 00 00 00 00 53   sample mode           (no answer)
  FF FF 00 00 00 00 00 00   default mode          (no answer)
  FF FF 00 00 00 00 00 56   status query          answer "<version> <id>"
  FF FF 00 00 00 00 00 24   loader entry          (no answer)
  26 25 24 03 <tick data>   transmission          byte-counted handshake
  50 tc mod hid             HID key               (no answer)

A transmission is answered with a request count (normally 62, '>') after the
header and after every chunk, until the end mark FF FF at an even offset of the
tick data has arrived; then a 5-byte result follows whose bytes 2 and 3 are the
high and low byte of the number of tick data bytes received. A real
transceiver sends that result only once it has emitted the IR; with
hold_result (--hold-result) the emulator does the same: the result waits for
the code's own duration, the sum of its ticks / 46875 s. With hold_result
"paced" (in-process only) each chunk's answer too waits for the IR of the
chunk before it, as a transceiver that emits while it receives.

Everything is recorded as events, one JSON object per line when a log file is
given: {"t", "dev", "kind", "hex", ...}; a transmission also carries "chunks"
(sizes of the chunks as the handshake counted them), "ticks" (the tick data as
a list of durations, end mark excluded) and "complete".

Use it in-process (class Emulator) or from the command line:

  velna_emu.py run --prefix /tmp/x/ttyACM --count 2 --control /tmp/x/emu.sock
  velna_emu.py ctl --control /tmp/x/emu.sock pronto 0 "0000 006D 0000 0003 ..."
  velna_emu.py ctl --control /tmp/x/emu.sock frame 0 300,150,300,150
  velna_emu.py ctl --control /tmp/x/emu.sock events

Python 3 standard library only.
"""

import argparse
import json
import os
import queue
import select
import signal
import socket
import sys
import termios
import threading
import time
import tty

RESET_PREFIX = b"\xff\xff\x00\x00\x00\x00\x00"
TX_HEADER = b"\x26\x25\x24\x03"
FRAME_END = b"\x04\x00"
TICK_HZ = 46875
PRONTO_UNIT_S = 0.241e-6

MODE_BYTES = {0x53: "sample", 0x00: "default", 0x56: "status", 0x24: "loader"}

# A partial command that sees no further byte for this long is recorded as
# unknown bytes, so one stray byte cannot wedge the parser.
PARTIAL_TIMEOUT_S = 0.5
# A transmission whose data stops before its end mark is closed after this.
TX_TIMEOUT_S = 1.0


def pronto_to_ticks(text):
    """Durations of a Pronto hex code (once then repeat sequence) in ticks."""
    words = [int(w, 16) for w in text.replace("_", " ").split()]
    if len(words) < 4:
        raise ValueError("a Pronto code needs at least 4 words")
    period = words[1] * PRONTO_UNIT_S
    count = 2 * (words[2] + words[3])
    durations = words[4:4 + count]
    return [max(0, min(0xFFFF, round(d * period * TICK_HZ))) for d in durations]


def frame_bytes(ticks):
    """A received-IR frame: 16-bit big-endian durations, then 04 00."""
    out = bytearray()
    for t in ticks:
        t = int(t)
        if not 0 <= t <= 0xFFFF:
            raise ValueError("duration %d does not fit 16 bits" % t)
        out += t.to_bytes(2, "big")
    return bytes(out + FRAME_END)


def decode_ticks(data):
    return [int.from_bytes(data[k:k + 2], "big") for k in range(0, len(data) - 1, 2)]


class _Tx:
    """A transmission in progress."""

    def __init__(self, event, q):
        self.event = event
        self.q = q
        self.data = bytearray()
        self.chunk = 0
        self.chunks = []
        self.last = time.monotonic()
        self.paced = 0  # tick data bytes whose IR a paced answer has waited for


class Device:
    def __init__(self, slot, link, devid, version):
        self.slot = slot
        self.link = link
        self.devid = devid
        self.version = version
        self.status_reply = None  # bytes sent instead of "<version> <id>"
        self.silent = False       # no status reply at all
        self.handshake = 62       # int request count, "none" or "garbage"
        self.master = -1
        self.slave = -1
        self.buf = bytearray()
        self.junk = bytearray()  # unrecognised bytes not yet recorded
        self.partial_since = None
        self.tx = None
        self.held = None          # (monotonic time due, result bytes) of a held result
        self.open()

    def open(self):
        self.master, self.slave = os.openpty()
        tty.setraw(self.slave, termios.TCSANOW)
        os.set_blocking(self.master, False)
        name = os.ttyname(self.slave)
        try:
            os.unlink(self.link)
        except FileNotFoundError:
            pass
        os.symlink(name, self.link)

    @property
    def present(self):
        return self.master >= 0

    def close(self):
        for fd in (self.master, self.slave):
            if fd >= 0:
                try:
                    os.close(fd)
                except OSError:
                    pass
        self.master = self.slave = -1
        try:
            os.unlink(self.link)
        except FileNotFoundError:
            pass


class Emulator:
    """N emulated transceivers served by one background thread."""

    def __init__(self, prefix, count=1, ids=None, version="1.05", log_path=None,
                 control_path=None, hold_result=False):
        self.prefix = prefix
        self.hold_result = hold_result
        self._lock = threading.Condition()
        self._events = []
        self._log = open(log_path, "a", buffering=1) if log_path else None
        self._t0 = time.monotonic()
        self._calls = queue.Queue()
        self._wake_r, self._wake_w = os.pipe()
        os.set_blocking(self._wake_r, False)
        self._stop = False
        d = os.path.dirname(prefix)
        if d:
            os.makedirs(d, exist_ok=True)
        self.devices = []
        for i in range(count):
            devid = ids[i] if ids and i < len(ids) else "%08x" % (0x0A1B2C3D + i * 0x01010101)
            self.devices.append(Device(i, "%s%d" % (prefix, i), devid, version))
        self._control = None
        self._control_path = control_path
        self._conns = {}
        if control_path:
            try:
                os.unlink(control_path)
            except FileNotFoundError:
                pass
            self._control = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            self._control.bind(control_path)
            self._control.listen(4)
        self._thread = threading.Thread(target=self._run, name="velna-emu", daemon=True)
        self._thread.start()

    # ---- events -------------------------------------------------------------

    def _record(self, dev, kind, data=b"", **extra):
        ev = {"t": round(time.monotonic() - self._t0, 4), "dev": dev, "kind": kind,
              "hex": bytes(data).hex(" ")}
        ev.update(extra)
        with self._lock:
            ev["seq"] = len(self._events)
            self._events.append(ev)
            self._lock.notify_all()
        if self._log:
            self._log.write(json.dumps(ev) + "\n")
        return ev

    def mark(self):
        """Position in the event list; pass it as since= to see only later events."""
        with self._lock:
            return len(self._events)

    def events(self, dev=None, kind=None, since=0):
        with self._lock:
            evs = self._events[since:]
        return [e for e in evs
                if (dev is None or e["dev"] == dev) and (kind is None or e["kind"] == kind)]

    def wait_event(self, dev=None, kind=None, since=0, timeout=10.0, count=1, pred=None):
        """Waits until count matching events exist after since; returns them.
        Raises TimeoutError with what was seen instead."""
        deadline = time.monotonic() + timeout
        with self._lock:
            while True:
                found = [e for e in self._events[since:]
                         if (dev is None or e["dev"] == dev)
                         and (kind is None or e["kind"] == kind)
                         and (pred is None or pred(e))]
                if len(found) >= count:
                    return found[:count]
                left = deadline - time.monotonic()
                if left <= 0:
                    seen = [(e["dev"], e["kind"]) for e in self._events[since:]]
                    raise TimeoutError("waited %.1fs for %d x dev=%s kind=%s; saw %s"
                                       % (timeout, count, dev, kind, seen[-30:]))
                self._lock.wait(min(left, 0.2))

    # ---- requests (run on the emulator's thread) --------------------------------

    def _call(self, fn, timeout=5.0):
        done = threading.Event()
        box = {}

        def job():
            try:
                box["value"] = fn()
            except Exception as exc:  # handed back to the caller
                box["error"] = exc
            done.set()

        self._calls.put(job)
        os.write(self._wake_w, b"x")
        if not done.wait(timeout):
            raise TimeoutError("emulator did not run the request")
        if "error" in box:
            raise box["error"]
        return box.get("value")

    def _dev(self, slot):
        if not 0 <= slot < len(self.devices):
            raise ValueError("no device %d" % slot)
        return self.devices[slot]

    def _write(self, d, data, kind):
        if not d.present:
            raise RuntimeError("device %d has vanished" % d.slot)
        view = memoryview(data)
        deadline = time.monotonic() + 2.0
        while view:
            try:
                n = os.write(d.master, view)
                view = view[n:]
            except BlockingIOError:
                if time.monotonic() > deadline:
                    raise RuntimeError("device %d: nobody reads" % d.slot)
                select.select([], [d.master], [], 0.05)
        self._record(d.slot, kind, data)

    def send_frames(self, slot, frames):
        """Plays received IR into a device: each frame a list of tick durations
        (pairs flattened) or ready bytes; all frames go out in one write."""
        blob = b"".join(f if isinstance(f, (bytes, bytearray)) else frame_bytes(f)
                        for f in frames)
        self._call(lambda: self._write(self._dev(slot), blob, "ir_out"))

    def send_frame(self, slot, ticks):
        self.send_frames(slot, [ticks])

    def send_pronto(self, slot, text):
        self.send_frames(slot, [pronto_to_ticks(text)])

    def send_raw(self, slot, data):
        self._call(lambda: self._write(self._dev(slot), bytes(data), "raw_out"))

    def vanish(self, slot):
        """Unplugs a device: its master closes and its link disappears."""
        def job():
            d = self._dev(slot)
            d.close()
            self._record(slot, "vanished")
        self._call(job)

    def set_handshake(self, slot, mode):
        """Request count answered during transmissions: an int (62 normally),
        "none" (never answer) or "garbage" (an answer whose last byte is not
        a request count)."""
        if not (isinstance(mode, int) or mode in ("none", "garbage")):
            raise ValueError("handshake mode must be an int, none or garbage")

        def job():
            self._dev(slot).handshake = mode
        self._call(job)

    def set_status(self, slot, devid=None, version=None, silent=None, reply=None):
        def job():
            d = self._dev(slot)
            if devid is not None:
                d.devid = devid
            if version is not None:
                d.version = version
            if silent is not None:
                d.silent = bool(silent)
            if reply is not None:
                d.status_reply = bytes(reply)
        self._call(job)

    def close(self):
        if self._stop:
            return
        self._stop = True
        try:
            os.write(self._wake_w, b"x")
        except OSError:
            pass
        self._thread.join(5)
        for d in self.devices:
            d.close()
        for c in list(self._conns):
            c.close()
        if self._control:
            self._control.close()
            try:
                os.unlink(self._control_path)
            except FileNotFoundError:
                pass
        os.close(self._wake_r)
        os.close(self._wake_w)
        if self._log:
            self._log.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    # ---- the thread ----------------------------------------------------------

    def _run(self):
        while not self._stop:
            fds = [self._wake_r] + [d.master for d in self.devices if d.present]
            if self._control:
                fds.append(self._control.fileno())
                fds += list(self._conns)
            wait = 0.1
            for d in self.devices:
                if d.held:
                    wait = max(0.0, min(wait, d.held[0] - time.monotonic()))
            try:
                ready, _, _ = select.select(fds, [], [], wait)
            except (OSError, ValueError):
                ready = []
            if self._wake_r in ready:
                try:
                    os.read(self._wake_r, 4096)
                except BlockingIOError:
                    pass
            while True:
                try:
                    job = self._calls.get_nowait()
                except queue.Empty:
                    break
                job()
            for d in self.devices:
                if d.present and d.master in ready:
                    self._read_device(d)
            if self._control and self._control.fileno() in ready:
                conn, _ = self._control.accept()
                self._conns[conn.fileno()] = [conn, bytearray()]
            for fd in list(self._conns):
                if fd in ready:
                    self._serve_control(fd)
            self._check_timeouts()

    def _read_device(self, d):
        try:
            data = os.read(d.master, 4096)
        except BlockingIOError:
            return
        except OSError:
            data = b""
        if not data:
            # The slave side has no reader or writer left; keep the master, a
            # later open by the daemon makes it usable again.
            return
        self._feed(d, data)

    def _check_timeouts(self):
        now = time.monotonic()
        for d in self.devices:
            if d.held and now >= d.held[0]:
                _, data, label = d.held
                d.held = None
                if d.present:
                    self._answer(d, data, label)
            if d.tx and now - d.tx.last > TX_TIMEOUT_S:
                self._finish_tx(d, complete=False)
                if d.buf:
                    self._parse(d)
            if d.buf and d.partial_since and now - d.partial_since > PARTIAL_TIMEOUT_S:
                self._record(d.slot, "unknown", d.buf)
                d.buf.clear()
                d.partial_since = None

    def _answer(self, d, data, label):
        try:
            os.write(d.master, data)
        except OSError:
            return
        self._record(d.slot, label, data)

    def _feed(self, d, data):
        if d.tx:
            rest = self._feed_tx(d, data)
            if rest is None:
                return
            data = rest
        d.buf += data
        self._parse(d)

    def _feed_tx(self, d, data):
        """Adds tick data; returns bytes beyond the end mark, or None while the
        transmission goes on."""
        tx = d.tx
        tx.last = time.monotonic()
        start = len(tx.data)
        tx.data += data
        # Look for the end mark in pairs that this read completed.
        k = start - (start % 2)
        end = None
        while k + 1 < len(tx.data):
            if tx.data[k] == 0xFF and tx.data[k + 1] == 0xFF:
                end = k + 2
                break
            k += 2
        # A chunk is what arrived between two answers, so a sender that ignores
        # the request count shows up as a chunk of another size.
        if end is None:
            tx.chunk += len(data)
            if tx.chunk >= tx.q:
                tx.chunks.append(tx.chunk)
                tx.chunk = 0
                if self.hold_result == "paced":
                    # A transceiver that emits as it receives asks for the
                    # next chunk once the IR of this one has gone out.
                    upto = len(tx.data) - len(tx.data) % 2
                    duration = sum(decode_ticks(bytes(tx.data[tx.paced:upto]))) / TICK_HZ
                    tx.paced = upto
                    d.held = (time.monotonic() + duration, bytes([tx.q]), "handshake")
                else:
                    self._answer(d, bytes([tx.q]), "handshake")
            return None
        tx.chunk += end - start
        if tx.chunk:
            tx.chunks.append(tx.chunk)
        rest = bytes(tx.data[end:])
        del tx.data[end:]
        total = len(tx.data)
        result = bytes([0x21, ord("R"), total >> 8 & 0xFF, total & 0xFF, ord("E")])
        if self.hold_result:
            # The IR goes out first: the result follows after the code's duration.
            duration = sum(decode_ticks(bytes(tx.data[:-2]))) / TICK_HZ
            duration = sum(decode_ticks(bytes(tx.data[tx.paced:-2]))) / TICK_HZ
            d.held = (time.monotonic() + duration, result, "tx_result")
        else:
            self._answer(d, result, "tx_result")
        self._finish_tx(d, complete=True)
        return rest

    def _finish_tx(self, d, complete):
        tx = d.tx
        d.tx = None
        data = bytes(tx.data)
        ticks_part = data[:-2] if complete else data
        self._record(d.slot, "transmit", TX_HEADER + data, chunks=tx.chunks,
                     ticks=decode_ticks(ticks_part), complete=complete,
                     handshake=tx.event["handshake"])

    def _parse(self, d):
        buf = d.buf
        while buf and not d.tx:
            b0 = buf[0]
            if b0 == 0xFF:
                n = min(len(buf), len(RESET_PREFIX))
                if buf[:n] != RESET_PREFIX[:n]:
                    self._unknown(d, 1)
                    continue
                if len(buf) < len(RESET_PREFIX) + 1:
                    break
                cmd = buf[7]
                kind = MODE_BYTES.get(cmd)
                if kind is None:
                    self._flush_junk(d)
                    self._record(d.slot, "reset", buf[:7])
                    del buf[:7]
                    continue
                frame = bytes(buf[:8])
                del buf[:8]
                self._flush_junk(d)
                self._record(d.slot, kind, frame)
                if kind == "status" and not d.silent:
                    reply = d.status_reply
                    if reply is None:
                        reply = ("%s %s" % (d.version, d.devid)).encode()
                    self._answer(d, reply, "status_reply")
            elif b0 == 0x26:
                n = min(len(buf), 4)
                if buf[:n] != TX_HEADER[:n]:
                    self._unknown(d, 1)
                    continue
                if len(buf) < 4:
                    break
                del buf[:4]
                self._flush_junk(d)
                self._start_tx(d)
                if buf:
                    rest = self._feed_tx(d, bytes(buf))
                    buf.clear()
                    if rest:
                        buf += rest
            elif b0 == 0x50:
                if len(buf) < 4:
                    break
                frame = bytes(buf[:4])
                del buf[:4]
                self._flush_junk(d)
                self._record(d.slot, "hid", frame, tc=frame[1], mod=frame[2], code=frame[3])
            else:
                self._unknown(d, 1)
        self._flush_junk(d)
        d.partial_since = time.monotonic() if buf else None

    def _unknown(self, d, n):
        d.junk += d.buf[:n]
        del d.buf[:n]

    def _flush_junk(self, d):
        if d.junk:
            self._record(d.slot, "unknown", d.junk)
            d.junk.clear()

    def _start_tx(self, d):
        mode = d.handshake
        event = {"handshake": mode}
        if isinstance(mode, int) and 1 <= mode <= 127:
            d.tx = _Tx(event, mode)
            self._answer(d, bytes([mode]), "handshake")
            return
        # Modes in which the gateway must give up at once: record the header
        # as a transmission that carried no data.
        if mode == "garbage":
            self._answer(d, b"?\x00\x9c", "handshake")
        elif isinstance(mode, int):
            self._answer(d, bytes([mode & 0xFF]), "handshake")
        self._record(d.slot, "transmit", TX_HEADER, chunks=[], ticks=[], complete=False,
                     handshake=mode)

    # ---- control channel ---------------------------------------------------------

    def _serve_control(self, fd):
        conn, pending = self._conns[fd]
        try:
            data = conn.recv(65536)
        except OSError:
            data = b""
        if not data:
            conn.close()
            del self._conns[fd]
            return
        pending += data
        while b"\n" in pending:
            line, _, rest = bytes(pending).partition(b"\n")
            pending[:] = rest
            try:
                reply = {"ok": True, "result": self._control_request(json.loads(line))}
            except Exception as exc:  # reported to the client
                reply = {"ok": False, "error": str(exc)}
            try:
                conn.sendall((json.dumps(reply) + "\n").encode())
            except OSError:
                pass

    def _control_request(self, req):
        # Runs on the emulator's thread already: call the job bodies directly.
        cmd = req.get("cmd")
        slot = int(req.get("dev", 0))
        if cmd == "frame":
            self._write(self._dev(slot), frame_bytes(req["ticks"]), "ir_out")
        elif cmd == "pronto":
            self._write(self._dev(slot), frame_bytes(pronto_to_ticks(req["text"])), "ir_out")
        elif cmd == "vanish":
            self._dev(slot).close()
            self._record(slot, "vanished")
        elif cmd == "handshake":
            mode = req["mode"]
            self._dev(slot).handshake = int(mode) if str(mode).isdigit() else mode
        elif cmd == "silent":
            self._dev(slot).silent = bool(req.get("on", True))
        elif cmd == "events":
            return self.events(dev=req.get("dev"), kind=req.get("kind"),
                               since=int(req.get("since", 0)))
        elif cmd == "devices":
            return [{"dev": d.slot, "link": d.link, "id": d.devid, "present": d.present}
                    for d in self.devices]
        else:
            raise ValueError("unknown command %r" % cmd)
        return None


def control_request(path, req, timeout=10.0):
    """Sends one request over a control socket and returns its result."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(timeout)
        s.connect(path)
        s.sendall((json.dumps(req) + "\n").encode())
        buf = b""
        while not buf.endswith(b"\n"):
            part = s.recv(65536)
            if not part:
                raise ConnectionError("emulator closed the control channel")
            buf += part
    reply = json.loads(buf)
    if not reply["ok"]:
        raise RuntimeError(reply["error"])
    return reply["result"]


def _main(argv):
    ap = argparse.ArgumentParser(description="Emulated IR transceivers on pseudo-terminals.")
    sub = ap.add_subparsers(dest="action", required=True)
    run = sub.add_parser("run", help="serve transceivers until interrupted")
    run.add_argument("--prefix", required=True, help="links are <prefix>0 .. <prefix>N-1")
    run.add_argument("--count", type=int, default=1)
    run.add_argument("--ids", default="", help="comma-separated device identifiers")
    run.add_argument("--version", default="1.05")
    run.add_argument("--log", help="append events here, one JSON object per line")
    run.add_argument("--control", help="Unix socket for ctl requests")
    run.add_argument("--hold-result", action="store_true",
                     help="answer a transmission's end only after the code's own duration")
    ctl = sub.add_parser("ctl", help="send a request to a running emulator")
    ctl.add_argument("--control", required=True)
    ctl.add_argument("request", choices=["frame", "pronto", "vanish", "handshake", "silent",
                                         "events", "devices"])
    ctl.add_argument("args", nargs="*")
    a = ap.parse_args(argv)

    if a.action == "run":
        ids = [s for s in a.ids.split(",") if s]
        emu = Emulator(a.prefix, a.count, ids=ids, version=a.version, log_path=a.log,
                       control_path=a.control, hold_result=a.hold_result)
        stop = threading.Event()
        for sig in (signal.SIGINT, signal.SIGTERM):
            signal.signal(sig, lambda *_: stop.set())
        for d in emu.devices:
            print("device %d %s -> %s id %s" % (d.slot, d.link, os.ttyname(d.slave), d.devid),
                  flush=True)
        print("ready", flush=True)
        while not stop.is_set():
            stop.wait(0.5)
        emu.close()
        return 0

    req = {"cmd": a.request}
    args = a.args
    if a.request in ("frame", "pronto", "vanish", "handshake", "silent"):
        if not args:
            ap.error("%s needs a device number" % a.request)
        req["dev"] = int(args[0])
    if a.request == "frame":
        req["ticks"] = [int(v, 0) for v in " ".join(args[1:]).replace(",", " ").split()]
    elif a.request == "pronto":
        req["text"] = " ".join(args[1:])
    elif a.request == "handshake":
        req["mode"] = args[1]
    elif a.request == "silent":
        req["on"] = len(args) < 2 or args[1] not in ("off", "0")
    elif a.request == "events" and args:
        req["dev"] = int(args[0])
    try:
        result = control_request(a.control, req)
    except (OSError, RuntimeError) as exc:
        print("velna_emu: %s" % exc, file=sys.stderr)
        return 1
    if a.request == "events":
        for ev in result:
            print(json.dumps(ev))
    elif result is not None:
        print(json.dumps(result))
    return 0


if __name__ == "__main__":
    sys.exit(_main(sys.argv[1:]))
