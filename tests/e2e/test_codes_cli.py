"""velna_codes on the command line: render, decode and convert, their output
lines, exit statuses and error lines."""
import os
import subprocess
import tempfile
import unittest

PROGRAM = os.environ.get("VELNA_CODES", "")


def run(*args, stdin=""):
    p = subprocess.run([PROGRAM, *args], input=stdin, capture_output=True, text=True, timeout=30)
    return p.returncode, p.stdout, p.stderr


@unittest.skipUnless(PROGRAM, "VELNA_CODES is not set")
class VelnaCodes(unittest.TestCase):
    def test_render_then_decode(self):
        cases = [
            (["NEC1", "D=4", "F=8"], "NEC1 D=4 S=251 F=8"),
            (["nec1", "D=4", "S=5", "F=8"], "NEC1 D=4 S=5 F=8"),
            (["RC5", "D=5", "F=70", "T=1"], "RC5 D=5 F=70 T=1"),
            (["RC6-6-32", "D=4", "F=13", "T=1"], "MCE D=4 S=12 F=13 T=1"),
            (["Sony20", "D=5", "S=9", "F=21"], "Sony20 D=5 S=9 F=21"),
            (["Samsung32", "D=7", "F=2"], "NECx2 D=7 S=7 F=2"),
        ]
        for args, want in cases:
            with self.subTest(args=args):
                rc, out, err = run("render", *args)
                self.assertEqual((rc, err), (0, ""))
                self.assertRegex(out, r"^0000( [0-9A-F]{4})+\n$")
                rc, out2, err = run("decode", out.strip())
                self.assertEqual((rc, out2, err), (0, want + "\n", ""))

    def test_decode_lines_on_stdin(self):
        _, nec, _ = run("render", "NEC1", "D=1", "F=2")
        _, rc5, _ = run("render", "RC5", "D=3", "F=4")
        noise = "0000 006D 0000 0002 0010 0010 0010 0400"
        rc, out, err = run("decode", stdin=f"{nec}\n{noise}\n{rc5}")
        self.assertEqual(rc, 0, err)
        self.assertEqual(out, "NEC1 D=1 S=254 F=2\nunknown\nRC5 D=3 F=4 T=0\n")
        # A bad line is named; the others are still answered.
        rc, out, err = run("decode", stdin=f"0000 006D 0001 zz\n{rc5}")
        self.assertEqual(rc, 1)
        self.assertEqual(out, "RC5 D=3 F=4 T=0\n")
        self.assertEqual(err, "velna_codes: line 1: not hex at word 4\n")

    def test_statuses_and_messages(self):
        cases = [
            (["render", "NEC1", "D=256", "F=1"], 1, "velna_codes: D=256 is outside 0..255"),
            (["render", "Foo", "D=1", "F=1"], 1, "velna_codes: unknown protocol Foo"),
            (["render", "NEC1", "F=1"], 1, "velna_codes: NEC1 needs D="),
            (["decode", "0100 006D 0001 0000 0010 0020"], 1,
             "velna_codes: only the learned format 0000 is read"),
            (["render", "NEC1", "D=1", "X=1"], 2, "velna_codes: unknown parameter X (D, S, F or T)"),
            (["render", "NEC1", "D=1", "D=2"], 2, "velna_codes: D= given twice"),
            (["render", "NEC1", "D=-1"], 2, "velna_codes: D= is not a decimal number"),
            (["render"], 2, "velna_codes: render needs a protocol"),
            (["frobnicate"], 2, "velna_codes: unknown command frobnicate"),
            ([], 2, "velna_codes: no command"),
        ]
        for args, status, first in cases:
            with self.subTest(args=args):
                rc, out, err = run(*args)
                self.assertEqual(rc, status)
                self.assertEqual(out, "")
                self.assertEqual(err.splitlines()[0], first)


    def test_help_is_usage_on_stdout(self):
        for args, has in [(["--help"], "velna_codes restore FILE"),
                          (["help"], "velna_codes render PROTOCOL"),
                          (["-h"], "velna_codes import FILE"),
                          (["convert", "--help"], "velna_codes convert FILE"),
                          (["import", "x.txt", "--device", "0a1b2c3d", "--help"],
                           "velna_codes import FILE"),
                          (["help", "decode"], "velna_codes decode [PRONTO]")]:
            with self.subTest(args=args):
                rc, out, err = run(*args)
                self.assertEqual((rc, err), (0, ""))
                self.assertIn(has, out)
        # A command's own help is its usage alone.
        _, out, _ = run("backup", "--help")
        self.assertTrue(out.startswith("usage: velna_codes backup"), out)
        self.assertNotIn("restore", out)

    def test_endless_input_is_refused_past_the_limit(self):
        # What a device or an endless pipe gives: read up to the documented
        # limit, then refused with one line, nothing written.
        with tempfile.TemporaryDirectory() as data:
            cases = [(["convert", "/dev/zero"], "/dev/zero is larger than 64 MiB"),
                     (["convert", "-"], "standard input is larger than 64 MiB"),
                     (["decode"], "standard input is larger than 64 MiB"),
                     (["import", "-", "--device", "0a1b2c3d", "--data", data],
                      "standard input is larger than 16 MiB"),
                     (["restore", "-", "--data", data], "standard input is larger than 80 MiB")]
            for args, line in cases:
                with self.subTest(args=args):
                    with open("/dev/zero", "rb") as zero:
                        p = subprocess.run([PROGRAM, *args], stdin=zero, capture_output=True,
                                           timeout=60)
                    self.assertEqual(p.returncode, 1)
                    self.assertEqual(p.stdout, b"")
                    self.assertEqual(p.stderr.decode(), "velna_codes: " + line + "\n")
            self.assertEqual(os.listdir(data), [])

    def test_convert(self):
        _, nec, _ = run("render", "NEC1", "D=1", "F=2")
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "codes.txt")
            with open(path, "w") as f:
                f.write(f"power\t{nec}\nsendir,1:1,7,40000,2,3,96,24,48,24,24,1000\n")
            rc, out, err = run("convert", path)
            self.assertEqual((rc, err), (0, ""))
            self.assertEqual(out, f"power\t{nec}code2\t0000 0068 0001 0002 0060 0018 0030 0018 0018 03E4\n")
            rc, sendir, err = run("convert", path, "--to", "sendir")
            self.assertEqual((rc, err), (0, ""))
            self.assertEqual(sendir.splitlines()[1], "code2\tsendir,1:1,1,40000,1,3,96,24,48,24,24,1000")
            # Back from sendir, names and codes are as before.
            rc, again, err = run("convert", "-", "--from", "sendir", stdin=sendir)
            self.assertEqual((rc, again, err), (0, out, ""))
            # A bad line: named, nothing on standard output.
            with open(path, "a") as f:
                f.write("\nmute\t0000 006D 0002 0000 0010 0020\n")
            rc, out, err = run("convert", path)
            self.assertEqual((rc, out), (1, ""))
            self.assertEqual(err, f"velna_codes: {path}: line 5: header announces 4 durations, text has 2\n")
            rc, out, err = run("convert", os.path.join(d, "missing.txt"))
            self.assertEqual((rc, out), (1, ""))
            for args, first in [(["--to", "wav"], "velna_codes: --to takes pronto, sendir, ir, lirc, csv or xml, not wav"),
                                (["--from"], "velna_codes: --from needs pronto, sendir, ir, lirc, csv or xml"),
                                (["--into", "x"], "velna_codes: unknown option --into")]:
                rc, out, err = run("convert", path, *args)
                self.assertEqual((rc, out, err.splitlines()[0]), (2, "", first))

    def test_convert_between_formats(self):
        """Each format is recognised from its content and converts to every
        other; going back and forth keeps the names and the codes."""
        ir = ("Filetype: IR signals file\nVersion: 1\n#\nname: Power\ntype: parsed\n"
              "protocol: NEC\naddress: 04 00 00 00\ncommand: 08 00 00 00\n#\nname: Mute\n"
              "type: raw\nfrequency: 36000\nduty_cycle: 0.330000\ndata: 2664 889 444 444 888\n")
        lirc = ("begin remote\n  name sony\n  bits 12\n  flags SPACE_ENC|CONST_LENGTH\n"
                "  header 2400 600\n  one 1200 600\n  zero 600 600\n  gap 45000\n"
                "  frequency 40000\n  begin codes\n    KEY_POWER 0xA90\n  end codes\nend remote\n")
        csv = "functionname,protocol,device,subdevice,function\nPower,NEC1,4,-1,8\nPlay,RC5,5,-1,53\n"
        with tempfile.TemporaryDirectory() as d:
            paths = {}
            for name, text in (("ir", ir), ("lirc", lirc), ("csv", csv)):
                paths[name] = os.path.join(d, "codes." + name)
                with open(paths[name], "w") as f:
                    f.write(text)

            rc, out, err = run("convert", paths["lirc"])
            self.assertEqual((rc, err), (0, ""))
            name, pronto = out.rstrip("\n").split("\t")
            self.assertEqual(name, "KEY_POWER")
            self.assertEqual(run("decode", pronto)[1], "Sony12 D=1 F=21\n")

            rc, out, err = run("convert", paths["csv"], "--to", "ir")
            self.assertEqual((rc, err), (0, ""))
            self.assertIn("name: Power\ntype: parsed\nprotocol: NEC\naddress: 04 00 00 00\n"
                          "command: 08 00 00 00\n", out)
            self.assertIn("name: Play\ntype: parsed\nprotocol: RC5\naddress: 05 00 00 00\n"
                          "command: 35 00 00 00\n", out)

            # .ir -> LIRC -> .ir: the raw record comes back as it was; the
            # parsed one, which LIRC holds as durations, comes back raw.
            rc, as_lirc, err = run("convert", paths["ir"], "--to", "lirc")
            self.assertEqual((rc, err), (0, ""))
            self.assertTrue(as_lirc.startswith("begin remote\n"))
            rc, again, err = run("convert", "-", "--to", "ir", stdin=as_lirc)
            self.assertEqual((rc, err), (0, ""))
            self.assertIn("name: Mute\ntype: raw\nfrequency: 36000\nduty_cycle: 0.330000\n"
                          "data: 2664 889 444 444 888 100000\n", again)
            rc, to_csv, err = run("convert", "-", "--from", "ir", "--to", "csv", stdin=again)
            self.assertEqual((rc, to_csv), (1, ""))
            self.assertEqual(err, "velna_codes: -: code Mute does not decode to a protocol; "
                                  "CSV holds only protocols\n")
            # The parsed record survives the trip as the same parameters.
            rc, out, err = run("convert", "-", "--to", "csv", stdin=again.split("#\nname: Mute")[0])
            self.assertEqual((rc, out, err), (0, "functionname,protocol,device,subdevice,function\n"
                                                 "Power,NEC1,4,251,8\n", ""))

    def test_convert_refuses_bad_input_whole(self):
        cases = [
            ("Filetype: IR signals file\nVersion: 1\n#\nname: a\ntype: parsed\nprotocol: NEC42\n"
             "address: 01 00 00 00\ncommand: 01 00 00 00\n",
             "line 4: signal a: protocol NEC42 is not rendered"),
            ("begin remote\n  bits 8\n  flags SPACE_ENC|GOLDSTAR\n", "line 3: flag GOLDSTAR is not covered"),
            ("functionname,protocol,device,subdevice,function\nok,NEC1,1,-1,1\nbad,NEC1,1,-1,300\n",
             "line 3: F=300 is outside 0..255"),
        ]
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "in")
            for text, reason in cases:
                with self.subTest(reason=reason):
                    with open(path, "w") as f:
                        f.write(text)
                    rc, out, err = run("convert", path, "--to", "sendir")
                    self.assertEqual((rc, out, err), (1, "", f"velna_codes: {path}: {reason}\n"))
            # A format given that the content is not in.
            rc, out, err = run("convert", path, "--from", "lirc")
            self.assertEqual((rc, out, err), (1, "", f"velna_codes: {path}: line 1: expected begin remote\n"))


if __name__ == "__main__":
    unittest.main()
