"""velna_codes clean: several captures of one button, one Pronto line a
press, give the code to save, its protocol and a score."""
import os
import random
import subprocess
import unittest

PROGRAM = os.environ.get("VELNA_CODES", "")
UNIT = 0x6D * 0.241246  # microseconds a Pronto word counts at carrier word 006D


def run(*args, stdin=""):
    p = subprocess.run([PROGRAM, *args], input=stdin, capture_output=True, text=True, timeout=30)
    return p.returncode, p.stdout, p.stderr


def durations(pronto):
    w = [int(x, 16) for x in pronto.split()]
    unit = w[1] * 0.241246
    d = [x * unit for x in w[4:]]
    return d[:2 * w[2]], d[2 * w[2]:]


def capture(pronto, repeats, rng, jitter=0.15):
    """A press as a receiver gives it: the first frame and `repeats` repeat
    frames, every duration off by up to `jitter`, at the receiver's carrier word."""
    intro, rep = durations(pronto)
    seq = (intro or rep) + rep * repeats
    words = ["%04X" % max(1, round(d * rng.uniform(1 - jitter, 1 + jitter) / UNIT)) for d in seq]
    return "0000 006D %04X 0000 " % (len(words) // 2) + " ".join(words)


def render(*args):
    rc, out, err = run("render", *args)
    assert rc == 0, err
    return out.strip()


@unittest.skipUnless(PROGRAM, "VELNA_CODES is not set")
class Clean(unittest.TestCase):
    def clean(self, presses):
        rc, out, err = run("clean", stdin="\n".join(presses) + "\n")
        self.assertEqual((rc, err), (0, ""))
        lines = out.splitlines()
        saved, proto, score = lines[:3]
        self.assertRegex(score, r"^score ([0-9]|[1-9][0-9]|100)$")
        rest = lines[3:]
        if proto != "unknown":
            self.assertRegex(rest.pop(0), r"^bias -?[0-9]+ us$")
        # Then one line a press.
        self.assertEqual(len([l for l in rest if l.startswith("press ")]), len(presses))
        self.press_lines = rest[:len(presses)]
        return saved, proto, int(score.split()[1])

    def test_toggle_pairs_are_saved_as_their_toggle_0_form(self):
        rng = random.Random(5)
        for proto, args in (("RC5", ["D=5", "F=12"]), ("RC6", ["D=4", "F=200"])):
            with self.subTest(proto=proto):
                presses = [capture(render(proto, *args, "T=%d" % (k % 2)), 2, rng)
                           for k in (1, 0, 1, 0)]
                saved, described, score = self.clean(presses)
                self.assertEqual(saved, render(proto, *args, "T=0"))
                self.assertEqual(described, " ".join([proto, *args, "T=0"]))
                self.assertGreaterEqual(score, 70)

    def test_a_press_of_another_button_is_named_and_left_out(self):
        rng = random.Random(9)
        power = render("NEC1", "D=4", "F=8")
        good = [capture(power, k, rng) for k in (1, 3, 0, 2)]
        saved, described, good_score = self.clean(good)
        self.assertEqual((saved, described), (power, "NEC1 D=4 S=251 F=8"))
        bad = good[:3] + [capture(render("NEC1", "D=4", "F=9"), 1, rng)]
        saved, described, bad_score = self.clean(bad)
        self.assertEqual((saved, described), (power, "NEC1 D=4 S=251 F=8"))
        self.assertGreaterEqual(good_score, 75)
        self.assertLessEqual(bad_score, 70)
        # The odd press is named, and left out of the code.
        self.assertEqual(self.press_lines[3], "press 4 is another button: NEC1 D=4 S=251 F=9, score 0")
        for k, line in enumerate(self.press_lines[:3]):
            self.assertRegex(line, r"^press %d: NEC1 D=4 S=251 F=8, score [0-9]+$" % (k + 1))

    def test_an_unknown_code_is_averaged_at_38_khz(self):
        rng = random.Random(3)
        code = "0000 006D 0002 0000 0072 0026 0013 0400"
        saved, described, score = self.clean([capture(code, 0, rng, 0.05) for _ in range(3)])
        self.assertEqual(described, "unknown")
        # 38 kHz is carrier word 006D; the durations are within a few words.
        words = saved.split()
        self.assertEqual(words[:4], ["0000", "006D", "0002", "0000"])
        for got, want in zip(words[4:], code.split()[4:]):
            self.assertLessEqual(abs(int(got, 16) - int(want, 16)), int(want, 16) // 20 + 1)
        self.assertGreaterEqual(score, 85)

    def test_presses_that_cannot_be_read(self):
        nec = render("NEC1", "D=1", "F=2")
        cases = [
            ([nec], 1, "velna_codes: give 2 to 5 presses, not 1"),
            ([], 1, "velna_codes: give 2 to 5 presses, not 0"),
            ([nec] * 6, 1, "velna_codes: line 6: more than 5 presses"),
            ([nec, "0000 006D 0001 zz"], 1, "velna_codes: line 2: not hex at word 4"),
        ]
        for lines, status, message in cases:
            with self.subTest(message=message):
                rc, out, err = run("clean", stdin="\n".join(lines) + "\n")
                self.assertEqual((rc, out, err), (status, "", message + "\n"))
        rc, out, err = run("clean", "extra")
        self.assertEqual((rc, out), (2, ""))
        self.assertEqual(err, "velna_codes: clean reads its presses on standard input\n")


if __name__ == "__main__":
    unittest.main()
