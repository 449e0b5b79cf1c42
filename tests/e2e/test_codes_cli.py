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
            for args, first in [(["--to", "wav"], "velna_codes: --to takes pronto, sendir or xml, not wav"),
                                (["--from"], "velna_codes: --from needs pronto or sendir"),
                                (["--into", "x"], "velna_codes: unknown option --into")]:
                rc, out, err = run("convert", path, *args)
                self.assertEqual((rc, out, err.splitlines()[0]), (2, "", first))

if __name__ == "__main__":
    unittest.main()
