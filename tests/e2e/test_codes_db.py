"""velna_codes import, export, backup and restore on a running gateway's
databases: what is imported is sent by the daemon, by number and by name; an
export imports back to the same names and durations; a backup restores every
file; bad input and bad usage change nothing."""
import os
import random
import signal
import stat
import subprocess
import tempfile
import time
import unittest

import harness

PROGRAM = os.environ.get("VELNA_CODES", "")
IDS = ["0a1b2c3d", "1b2c3d4e"]
TXCODES = ("<txcodes>\n  <device>\n    <devid>0A1B2C3D</devid>\n"
           "    <Codes><type>0</type><number>5</number><data>"
           "0000_006D_0005_0000_0015_0016_0017_0018_0019_001A_001B_001C_001D_001E"
           "</data></Codes>\n  </device>\n</txcodes>\n")
SRCDEFS = "<sources>\n  <def><name>POWER</name><number>5</number></def>\n</sources>\n"
SINKDEFS = "<sinks/>\n"
RXCODES = "<rxcodes/>\n"


def run(*args, stdin=""):
    p = subprocess.run([PROGRAM, *args], input=stdin, capture_output=True, text=True, timeout=30)
    return p.returncode, p.stdout, p.stderr


@unittest.skipUnless(PROGRAM, "VELNA_CODES is not set")
class CodesOnTheGateway(harness.GatewayCase):
    @classmethod
    def gateway_args(cls):
        return {"ids": IDS}

    def setUp(self):
        super().setUp()
        for name, text in (("txcodes.xml", TXCODES), ("srcdefs.xml", SRCDEFS),
                           ("sinkdefs.xml", SINKDEFS), ("rxcodes.xml", RXCODES)):
            self.gw.write_data(name, text)

    def data(self, name):
        with open(os.path.join(self.gw.data, name), encoding="utf-8") as f:
            return f.read()

    def files(self):
        return {n: self.data(n) for n in ("txcodes.xml", "rxcodes.xml", "srcdefs.xml",
                                          "sinkdefs.xml")}

    def write(self, name, text):
        path = os.path.join(self.gw.tmp, name)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        return path

    def sent(self, line, slot):
        """The ticks the daemon sends for one native command line."""
        mark = self.gw.emu.mark()
        c = self.gw.native()
        c.send(line.encode() + b"\r")
        return self.gw.emu.wait_event(dev=slot, kind="transmit", since=mark)[0]["ticks"]

    def render(self, *args):
        rc, out, err = run("render", *args)
        self.assertEqual(rc, 0, err)
        return out.strip()

    def test_imported_codes_are_sent_by_number_and_name(self):
        nec, rc5 = self.render("NEC1", "D=7", "F=2"), self.render("RC5", "D=5", "F=9")
        path = self.write("remote.txt", f"VolUp\t{nec}\nPOWER\t{rc5}\n")
        before = self.files()
        rc, out, err = run("import", path, "--device", "1B2C3D4E", "--data", self.gw.data,
                           "--dry-run")
        self.assertEqual(rc, 0, err)
        self.assertEqual(out, "001\tVolUp\tnamed\n002\tPOWER\tnot named: the name is already "
                              "in use\n")
        self.assertEqual(self.files(), before)
        rc, out2, err = run("import", path, "--device", "1B2C3D4E", "--data", self.gw.data)
        self.assertEqual((rc, out2), (0, out), err)
        self.assertEqual(self.data("txcodes.xml.bak"), TXCODES)
        self.assertEqual(self.sent("QSIRNCODE ID=1B2C3D4E VolUp", 1), harness.pronto_tx_ticks(nec))
        self.assertEqual(self.sent("QSIRCODE002 ID=1B2C3D4E", 1), harness.pronto_tx_ticks(rc5))
        # Numbers now taken: refused whole, nothing written.
        after = self.files()
        rc, _, err = run("import", path, "--device", "1B2C3D4E", "--first", "2", "--data",
                         self.gw.data)
        self.assertEqual((rc, err), (1, "velna_codes: Transceiver 1B2C3D4E already has code 2; "
                                        "choose other numbers or delete it first.\n"))
        self.assertEqual(self.files(), after)

    def test_export_imports_back_to_the_same_names_and_durations(self):
        codes = [("Up", self.render("NEC1", "D=1", "F=3")),
                 ("Down", self.render("Sony12", "D=1", "F=4")),
                 ("Left", self.render("JVC", "D=3", "F=5"))]
        path = self.write("three.txt", "".join(f"{n}\t{p}\n" for n, p in codes))
        rc, _, err = run("import", path, "--device", "0A1B2C3D", "--first", "20", "--data",
                         self.gw.data)
        self.assertEqual(rc, 0, err)
        for fmt in ("xml", "pronto", "sendir"):
            with self.subTest(fmt=fmt):
                rc, out, err = run("export", "--device", "0a1b2c3d", "--to", fmt, "--data",
                                   self.gw.data)
                self.assertEqual(rc, 0, err)
                rc, back, err = run("convert", "-", stdin=out)
                self.assertEqual(rc, 0, err)
                lines = back.splitlines()
                # Code 5 of the fixture (named POWER) comes first, then ours.
                self.assertEqual(lines[0].split("\t")[0], "POWER")
                got = [tuple(ln.split("\t")) for ln in lines[1:]]
                self.assertEqual([n for n, _ in got], [n for n, _ in codes])
                for (_, p), (_, q) in zip(got, codes):
                    self.assertEqual(harness.pronto_tx_ticks(p), harness.pronto_tx_ticks(q))
        # The xml export is a transmit database the daemon uses as it is.
        _, xml, _ = run("export", "--device", "0a1b2c3d", "--to", "xml", "--data", self.gw.data)
        self.gw.write_data("txcodes.xml", xml)
        self.assertEqual(self.sent("QSIRCODE021 ID=0A1B2C3D", 0),
                         harness.pronto_tx_ticks(codes[1][1]))

    def test_backup_restores_every_file_and_refuses_damage(self):
        backup = os.path.join(self.gw.tmp, "all.bak")
        rc, _, err = run("backup", backup, "--data", self.gw.data)
        self.assertEqual(rc, 0, err)
        self.assertEqual(os.stat(backup).st_mode & 0o777, 0o600)
        before = self.files()
        for name in before:
            self.gw.write_data(name, "<changed/>\n")
        changed = self.files()
        with open(backup, "rb") as f:
            whole = f.read()
        damaged = [("cut", whole[:-10]), ("a byte", whole.replace(b"POWER", b"POWEX")),
                   ("not a backup", b"<txcodes/>\n")]
        for what, data in damaged:
            with self.subTest(what=what):
                path = os.path.join(self.gw.tmp, "bad.bak")
                with open(path, "wb") as f:
                    f.write(data)
                rc, _, err = run("restore", path, "--data", self.gw.data)
                self.assertEqual(rc, 1)
                self.assertRegex(err, r"^velna_codes: .*bad\.bak: line \d+: .*; nothing was "
                                      r"restored\n$")
                self.assertEqual(self.files(), changed)
        rc, _, err = run("restore", backup, "--data", self.gw.data)
        self.assertEqual((rc, err), (0, ""))
        self.assertEqual(self.files(), before)
        self.assertEqual(self.sent("QSIRNCODE ID=0A1B2C3D POWER", 0),
                         harness.pronto_tx_ticks("0000 006D 0005 0000 0015 0016 0017 0018 0019 "
                                                 "001A 001B 001C 001D 001E"))

    def test_usage_and_input_errors(self):
        path = self.write("one.txt", "A\t" + self.render("NEC1", "D=1", "F=1") + "\n")
        cases = [
            (["import", path, "--data", self.gw.data], 2, "velna_codes: import needs --device ID"),
            (["import", path, "--device", "0A1B2C3D", "--first", "x", "--data", self.gw.data], 2,
             "velna_codes: --first takes a code number, 0 to 999"),
            (["export", "--device", "0A1B2C3D", "--data", self.gw.data], 2,
             "velna_codes: export needs --to FORMAT, a format's name"),
            (["backup", "--data", self.gw.data], 2,
             "velna_codes: backup takes one file to write (- for standard output)"),
            (["restore", "a", "b"], 2,
             "velna_codes: restore takes one backup file (- for standard input)"),
            (["import", path, "--device", "0A1B2C3", "--data", self.gw.data], 1,
             "velna_codes: A transceiver's id is eight hexadecimal digits."),
            (["import", self.write("bad.txt", "A\t0000 zz\n"), "--device", "0A1B2C3D",
              "--data", self.gw.data], 1, None),
            (["export", "--device", "2C3D4E5F", "--to", "pronto", "--data", self.gw.data], 1,
             "velna_codes: transceiver 2C3D4E5F has no codes in "
             + os.path.join(self.gw.data, "txcodes.xml")),
        ]
        # A backup never takes the place of something that is not a file.
        fifo = os.path.join(self.gw.tmp, "fifo")
        os.mkfifo(fifo)
        cases.append((["backup", fifo, "--data", self.gw.data], 1,
                      f"velna_codes: {fifo} is not a regular file; name a new file, or - for "
                      "standard output"))
        before = self.files()
        for args, status, first_line in cases:
            with self.subTest(args=args):
                rc, out, err = run(*args)
                self.assertEqual(rc, status, err)
                self.assertEqual(out, "")
                if first_line:
                    self.assertEqual(err.splitlines()[0], first_line)
                else:
                    self.assertRegex(err, r"^velna_codes: .*bad\.txt: line 1: ")
        self.assertEqual(self.files(), before)
        self.assertTrue(stat.S_ISFIFO(os.lstat(fifo).st_mode))


def big_set(mark, codes=4000):
    """Four databases of some size, each file telling which set it is from."""
    pronto = "0000_006D_0005_0000_0015_0016_0017_0018_0019_001A_001B_001C_001D_%04X"
    tx = "<txcodes><!-- %s -->\n<device><devid>0A1B2C3D</devid>\n" % mark + "".join(
        "<Codes><type>0</type><number>%d</number><data>%s</data></Codes>\n"
        % (i % 1000, pronto % i) for i in range(codes)) + "</device></txcodes>\n"
    defs = "".join("<def><name>K%d</name><number>%d</number></def>\n" % (i, i % 1000)
                   for i in range(codes))
    return {"txcodes.xml": tx,
            "rxcodes.xml": "<rxcodes><!-- %s --></rxcodes>\n" % mark,
            "srcdefs.xml": "<sources><!-- %s -->\n%s</sources>\n" % (mark, defs),
            "sinkdefs.xml": "<sinks><!-- %s -->\n%s</sinks>\n" % (mark, defs)}


@unittest.skipUnless(PROGRAM, "VELNA_CODES is not set")
class RestoreIsAllOrNothing(unittest.TestCase):
    def test_a_restore_killed_at_any_moment_leaves_one_set(self):
        with tempfile.TemporaryDirectory() as tmp:
            data = os.path.join(tmp, "data")
            os.mkdir(data)
            backups = {}
            for mark in ("old", "new"):
                for name, text in big_set(mark).items():
                    with open(os.path.join(data, name), "w") as f:
                        f.write(text)
                backups[mark] = os.path.join(tmp, mark + ".bak")
                rc, _, err = run("backup", backups[mark], "--data", data)
                self.assertEqual(rc, 0, err)

            def which_set():
                marks = set()
                for name in ("txcodes.xml", "rxcodes.xml", "srcdefs.xml", "sinkdefs.xml"):
                    with open(os.path.join(data, name)) as f:
                        marks.add(f.read(200).split("<!-- ", 1)[1].split(" -->", 1)[0])
                return marks

            # How long one whole restore takes here; the kills fall anywhere in it.
            t0 = time.monotonic()
            rc, _, err = run("restore", backups["old"], "--data", data)
            self.assertEqual(rc, 0, err)
            whole = time.monotonic() - t0
            rng = random.Random(32)
            for attempt in range(30):
                restore_to = "new" if attempt % 2 == 0 else "old"
                p = subprocess.Popen([PROGRAM, "restore", backups[restore_to], "--data", data],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                time.sleep(rng.uniform(0, whole * 1.2))
                p.send_signal(signal.SIGKILL)
                p.wait()
                journal = os.path.exists(os.path.join(data, ".velna-change"))
                if not journal:
                    # Not decided, or done: the files are one set already.
                    self.assertEqual(len(which_set()), 1, (attempt, which_set()))
                # Any reader that comes next finishes a decided change first.
                rc, _, err = run("backup", os.path.join(tmp, "check%d.bak" % attempt),
                                 "--data", data)
                self.assertEqual(rc, 0, err)
                after = which_set()
                self.assertIn(after, ({"old"}, {"new"}), attempt)
                if journal:
                    self.assertEqual(after, {restore_to}, attempt)
                self.assertFalse(os.path.exists(os.path.join(data, ".velna-change")))
            # Leftovers of the stopped restores are only their own staged copies.
            left = [n for n in os.listdir(data) if not n.endswith((".xml", ".bak"))]
            self.assertTrue(all(".tmp-" in n for n in left), left)


if __name__ == "__main__":
    unittest.main()
