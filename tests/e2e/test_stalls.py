"""No peer stalls the gateway: clients and an agent that never read, account
scripts that never end, HTTP actions that never finish, connections during a
transmission, and termination in the middle of a flasher run.

The latency bounds are generous robustness bounds (the daemon may run under
AddressSanitizer on a busy machine); bench/stalls.py measures the figures."""

import os
import shutil
import signal
import socket
import stat
import statistics
import tempfile
import threading
import time
import unittest

from harness import (TIMEOUT, Gateway, GatewayCase, exchange, never_reading_client, read_json_lines,
                     recorder, wait_for)

STATZK = b"QSTATZK\r"
# Far above a healthy reply (well under a millisecond here) and far below the
# stalls these tests provoke (seconds).
WORST_BOUND = 0.5


class Prober(threading.Thread):
    """Sends QSTATZK on a kept connection again and again and keeps the round
    trips; fails on a reply that is not one of want (replies of one length)."""

    def __init__(self, client, *want):
        super().__init__(daemon=True)
        self.client = client
        self.want = want
        self.times = []
        self.error = None
        self.stop = threading.Event()

    def run(self):
        try:
            while not self.stop.is_set():
                t0 = time.monotonic()
                self.client.send(STATZK)
                got = self.client.recv_exact(len(self.want[0]))
                self.times.append(time.monotonic() - t0)
                if got not in self.want:
                    raise AssertionError("reply %r" % got)
                time.sleep(0.005)
        except Exception as e:  # reported by finish()
            self.error = e

    def finish(self, case):
        self.stop.set()
        self.join(TIMEOUT)
        case.assertIsNone(self.error)
        case.assertGreater(len(self.times), 20)
        return max(self.times)


class Clients(GatewayCase):
    @classmethod
    def gateway_args(cls):
        return {"devices": 1, "ids": ["0a1b2c3d"]}

    def test_kept_connection_round_trip_waits_on_no_acknowledgement(self):
        # A reply in two writes would wait for the client's delayed
        # acknowledgement (40 ms and more) on every command.
        c = self.gw.native()
        times = []
        for _ in range(50):
            t0 = time.monotonic()
            c.send(STATZK)
            self.assertEqual(c.recv_exact(15), b"QSTATZK\rOK\r1 0\r")
            times.append(time.monotonic() - t0)
        self.assertLess(statistics.median(times), 0.02, times)
        self.gw.close_clients()

    def test_clients_that_never_read_are_cut_off_and_stall_no_one(self):
        for n in (1, 8):
            with self.subTest(clients=n):
                probe = Prober(self.gw.native(), b"QSTATZK\rOK\r1 0\r")
                mark = self.gw.log_mark()
                probe.start()
                stop = threading.Event()
                floods = [never_reading_client(self.gw.native_port if k % 2 == 0 else self.gw.itach_port,
                                  STATZK if k % 2 == 0 else b"QSTAT\r", stop, 8000)
                          for k in range(n)]
                try:
                    self.gw.wait_log(r"Closing (TCP|GC) socket \d+: \d+ bytes of replies not taken",
                                     since=mark, count=n, regex=True, timeout=4 * TIMEOUT)
                    time.sleep(1)
                finally:
                    stop.set()
                    for s, t in floods:
                        t.join(TIMEOUT)
                        s.close()
                worst = probe.finish(self)
                self.assertLess(worst, WORST_BOUND)
                lines = [ln for ln in self.gw.log_lines(mark) if ln]
                self.assertFalse([ln for ln in lines if "SIGPIPE" in ln])
                # Per cut-off client: its listener line, its acceptance, its close.
                closing = [ln for ln in lines if "Closing" in ln]
                self.assertEqual(len(closing), n, closing)
                self.assertLessEqual(len(lines), 3 * n, lines)
                self.gw.close_clients()


class StuckAgent(GatewayCase):
    """An agent that sends many commands and then never reads its input."""

    @classmethod
    def gateway_args(cls):
        return {"devices": 1, "creds": "1 user1 pass1\n", "agent_restart": 1,
                "env": {"VELNA_AGENT_STALL": "3"}}

    @classmethod
    def prepare(cls, gw):
        with open(gw.path("agent_cmds"), "wb") as f:
            f.write(STATZK * 20000)  # 300 kB of replies
        open(gw.path("agent_hold"), "w").close()

    def test_agent_that_never_reads_stalls_no_one_and_is_restarted(self):
        gw = self.gw
        # The agent counts as running except between its end and its restart.
        probe = Prober(gw.native(), b"QSTATZK\rOK\r1 1\r", b"QSTATZK\rOK\r1 0\r")
        probe.start()
        try:
            gw.wait_log("FIREBASE input full, dropping lines")
            gw.wait_log("FIREBASE took no input for 3 s, ending it", timeout=30)
            # The next agent behaves.
            with open(gw.path("agent_cmds"), "wb") as f:
                f.write(STATZK)
            os.unlink(gw.path("agent_hold"))
            wait_for(lambda: len(read_json_lines(gw.path("agent_starts.log"))) >= 2,
                     what="the agent started again")
        finally:
            worst = probe.finish(self)
        self.assertLess(worst, WORST_BOUND)
        def agent_input():
            with open(gw.path("agent_stdin.log"), "rb") as f:
                return f.read()
        wait_for(lambda: b"QSTATZK\rOK\r1 1\r" in agent_input(), what="the new agent's answer")
        lines = gw.log_lines()
        self.assertEqual(len([ln for ln in lines if "FIREBASE input full" in ln]), 1)
        self.assertEqual(len([ln for ln in lines if "took no input" in ln]), 1)
        gw.close_clients()


# sh -c PRIVATE_TMP PRIV HOLD PROGRAM ARGS...: PRIV becomes /tmp for PROGRAM.
# The program itself may lie under /tmp (a checkout there): the machine's /tmp
# is first kept at HOLD (outside /tmp), and the program's top folder under
# /tmp is bound back at its own path inside the private /tmp, so nothing else
# of the machine's /tmp is seen.
PRIVATE_TMP_SCRIPT = r"""set -e
priv=$1 hold=$2
shift 2
mount --make-rprivate /
mount --bind /tmp "$hold"
mount --bind "$priv" /tmp
case $1 in
/tmp/?*)
    top=${1#/tmp/}
    top=${top%%/*}
    if [ -d "$hold/$top" ]; then mkdir -p "/tmp/$top"; else : >"/tmp/$top"; fi
    mount --bind "$hold/$top" "/tmp/$top"
    ;;
esac
exec "$@"
"""


def private_tmp(priv, hold):
    """A command line prefix that runs a program with priv as its /tmp."""
    return ["unshare", "-m", "sh", "-c", PRIVATE_TMP_SCRIPT, "sh", priv, hold]


@unittest.skipIf(os.geteuid() != 0 or not shutil.which("unshare"),
                 "needs root and unshare for a private /tmp")
class AccountScripts(GatewayCase):
    """The daemon sees a /tmp of its own (a private mount namespace, with its
    scratch tree outside /tmp), where this test plants things at the scripts'
    output path; the machine's /tmp/fb_out is never touched."""

    @classmethod
    def gateway_args(cls):
        return {"devices": 1, "creds": "0 user1 pass1\n", "env": {"VELNA_SCRIPT_LIMIT": "2"},
                "tmp_dir": "/var/tmp", "wrap": cls._private_tmp()}

    @classmethod
    def _private_tmp(cls):
        cls.priv = tempfile.mkdtemp(prefix="velna-e2e-tmp-", dir="/var/tmp")
        os.chmod(cls.priv, 0o1777)
        cls.hold = tempfile.mkdtemp(prefix="velna-e2e-hold-", dir="/var/tmp")
        # Also when the daemon never starts. The binds lived in its namespace
        # only: here both are plain folders (the private one may hold the
        # empty mount point made by the script).
        cls.addClassCleanup(shutil.rmtree, cls.priv, ignore_errors=True)
        cls.addClassCleanup(os.rmdir, cls.hold)
        return private_tmp(cls.priv, cls.hold)

    @staticmethod
    def zkcheck(client):
        """The command's three reply pieces: echo, acknowledgement, result."""
        client.send(b"QZKCHECK\r")
        return b"".join(client.recv_until(b"\r") for _ in range(3))

    def out_path(self):
        return os.path.join(self.priv, "fb_out")

    def test_planted_fifo_and_foreign_file_are_never_opened(self):
        c = self.gw.native()
        out = self.out_path()
        self.gw.write_python("test_account.py", "#!/bin/sh\necho Success\n")
        os.mkfifo(out, 0o666)
        t0 = time.monotonic()
        self.assertEqual(self.zkcheck(c), b"QZKCHECK\rOK\r1\r")
        self.assertLess(time.monotonic() - t0, 2)
        st = os.lstat(out)
        self.assertTrue(stat.S_ISREG(st.st_mode))
        self.assertEqual((st.st_uid, stat.S_IMODE(st.st_mode)), (0, 0o600))

        # Another user's file, writable for all, already claiming success.
        os.unlink(out)
        fd = os.open(out, os.O_RDWR | os.O_CREAT | os.O_EXCL, 0o666)
        os.write(fd, b"Success\n")
        os.fchown(fd, 65534, 65534)
        self.gw.write_python("test_account.py", "#!/bin/sh\necho Denied\n")
        self.assertEqual(self.zkcheck(c), b"QZKCHECK\rOK\r0\r")
        os.lseek(fd, 0, os.SEEK_SET)
        self.assertEqual(os.read(fd, 100), b"Success\n")  # nothing of ours went in
        os.close(fd)
        with open(out, "rb") as f:
            self.assertEqual(f.read(), b"Denied\n")
        self.assertEqual(os.lstat(out).st_uid, 0)
        self.gw.close_clients()

    def test_script_that_never_ends_is_stopped_at_its_limit(self):
        c = self.gw.native()
        mark = self.gw.log_mark()
        self.gw.write_python("test_account.py", "#!/bin/sh\necho Success\nexec sleep 60\n")
        t0 = time.monotonic()
        self.assertEqual(self.zkcheck(c), b"QZKCHECK\rOK\r0\r")
        took = time.monotonic() - t0
        self.assertGreater(took, 1.9)
        self.assertLess(took, 5)
        errors = [ln for ln in self.gw.log_lines(mark) if ln.startswith("error:")]
        self.assertEqual(errors, ["error: ../../python/test_account.py did not end within 2 s "
                                  "and was stopped"])
        # The gateway goes on at once.
        self.assertEqual(exchange(c, b"QSIRSTART\r"), b"QSIRSTART\rNAK\r")
        self.gw.close_clients()


HTTP_ENTRIES = "".join(
    "<Codes><type>2</type><number>%d</number><data>http://192.0.2.1/%d</data></Codes>" % (k, k)
    for k in range(20, 40))


class HangingHttpActions(GatewayCase):
    """curl against a host that never answers (a stand-in that sleeps)."""

    @classmethod
    def gateway_args(cls):
        return {"devices": 1, "env": {"PATH": cls._bin_dir() + ":" + os.environ["PATH"]}}

    @classmethod
    def _bin_dir(cls):
        cls.bin = tempfile.mkdtemp(prefix="velna-e2e-bin-")
        return cls.bin

    @classmethod
    def prepare(cls, gw):
        cls.curl_log = gw.path("curl.log")
        with open(os.path.join(cls.bin, "curl"), "w") as f:
            f.write(recorder(cls.curl_log, "time.sleep(30)"))
        os.chmod(os.path.join(cls.bin, "curl"), 0o755)
        gw.write_data("txcodes.xml", "<t><device><devid>0A1B2C3D</devid>%s</device></t>"
                      % HTTP_ENTRIES)

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        shutil.rmtree(cls.bin, ignore_errors=True)

    def test_at_most_eight_run_and_each_has_a_time_limit(self):
        c = self.gw.native()
        mark = self.gw.log_mark()
        for k in range(20, 40):
            line = b"QSIRCODE%03d ID=0A1B2C3D\r" % k
            self.assertEqual(exchange(c, line), line + b"OK\r")
        wait_for(lambda: len(read_json_lines(self.curl_log)) >= 8, what="eight actions")
        time.sleep(0.5)
        started = read_json_lines(self.curl_log)
        self.assertEqual(len(started), 8)
        for s in started:
            self.assertEqual(s["argv"][1:3], ["--max-time", "60"])
        refused = [ln for ln in self.gw.log_lines(mark) if "ETH command refused" in ln]
        self.assertEqual(len(refused), 12)
        self.gw.close_clients()


class ConnectsDuringTransmission(GatewayCase):
    @classmethod
    def gateway_args(cls):
        return {"devices": 1, "ids": ["0a1b2c3d"]}

    def test_six_connects_while_a_repeat_4_transmission_runs(self):
        code = "0000 006D 0032 0000 " + " ".join("%04X" % (0x15 + k % 9) for k in range(100))
        c = self.gw.native()
        ev = self.gw.emu.mark()
        c.send("QSIRPULSE ID=0A1B2C3D R=04 %s\r" % code)
        self.gw.emu.wait_event(dev=0, kind="transmit", since=ev)
        times, socks = [], []
        for _ in range(6):
            t0 = time.monotonic()
            socks.append(socket.create_connection(("127.0.0.1", self.gw.native_port),
                                                  timeout=TIMEOUT))
            times.append(time.monotonic() - t0)
        # A listen queue of one would drop most of these SYNs: a second each.
        self.assertLess(max(times), WORST_BOUND, times)
        for s in socks:
            s.sendall(b"QSIRSTOP\r")
            s.settimeout(TIMEOUT)
            self.assertEqual(s.recv(100), b"QSIRSTOP\rNAK\r")
            s.close()
        # The clients were answered while the transmission went on; it still
        # sends all four repetitions.
        wait_for(lambda: len(self.gw.emu.events(dev=0, kind="transmit", since=ev)) >= 4,
                 what="four transmissions")
        self.assertEqual(len(self.gw.emu.events(dev=0, kind="transmit", since=ev)), 4)
        self.gw.close_clients()


class TerminationDuringFlash(unittest.TestCase):
    def test_sigterm_one_second_into_a_flasher_run(self):
        gw = Gateway(devices=2, ids=["0a1b2c3d", "1b2c3d4e"], restart_pause=3)
        gw.write_wd("fw_update", recorder(gw.fw_log, "time.sleep(3)\nprint('flashed')"))
        try:
            gw.start()
            mark = gw.log_mark()
            c = gw.native()
            c.send(b"QUPDATEFW\r")
            wait_for(lambda: read_json_lines(gw.fw_log), what="the flasher's start")
            time.sleep(1)
            ev = gw.emu.mark()
            t0 = time.monotonic()
            gw.proc.send_signal(signal.SIGTERM)
            status = gw.proc.wait(TIMEOUT)
            took = time.monotonic() - t0
            self.assertEqual(status, 0)
            # The flasher had 2 s left; then the end comes at once.
            self.assertGreater(took, 1.5)
            self.assertLess(took, 3.0)
            self.assertEqual(len(read_json_lines(gw.fw_log)), 1, "a second flash was started")
            self.assertFalse(gw.log_has("Starting monitoring loop", since=mark))
            # The transceiver still open gets the default-mode frame.
            gw.emu.wait_event(dev=1, kind="default", since=ev)
        finally:
            gw.stop()


if __name__ == "__main__":
    unittest.main()
