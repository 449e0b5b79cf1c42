"""velna_codes device / group / activity and import --into on a scratch data
folder: the home they build, what they refuse (naming the field, writing
nothing) and imports into a device that never collide across transceivers."""
import os
import shutil
import subprocess
import tempfile
import unittest

PROGRAM = os.environ.get("VELNA_CODES", "")
SOURCE = os.environ.get("VELNA_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))


def run(*args):
    p = subprocess.run([PROGRAM, *args], capture_output=True, text=True, timeout=30)
    return p.returncode, p.stdout, p.stderr


@unittest.skipUnless(PROGRAM, "VELNA_CODES is not set")
class Home(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="velna-home-")
        self.addCleanup(shutil.rmtree, self.dir)

    def codes(self, *args):
        return run(*args, "--data", self.dir)

    def ok(self, *args):
        rc, out, err = self.codes(*args)
        self.assertEqual((rc, err), (0, ""), args)
        return out

    def home_bytes(self):
        try:
            with open(os.path.join(self.dir, "home.xml"), "rb") as f:
                return f.read()
        except FileNotFoundError:
            return None

    def build(self):
        self.ok("device", "add", "TV", "--transceiver", "0a1b2c3d", "--inter-key", "300",
                "--power-on", "5000", "--input", "1000", "--power", "discrete")
        self.ok("device", "button", "TV", "POWER_ON", "NEC1", "D=4", "F=8")
        self.ok("device", "button", "TV", "POWER_OFF", "NEC1 D=4 F=9")
        self.ok("device", "button", "TV", "HDMI1", "12", "--input")
        self.ok("device", "add", "Amp: living room", "--transceiver", "1B2C3D4E", "--power", "toggle")
        self.ok("device", "button", "Amp: living room", "POWER",
                "0000 006D 0000 0002 0010 0010 0010 0400")
        self.ok("device", "button", "Amp: living room", "TV",
                "sendir,1:1,1,38000,1,1,342,171,21,21,21,1514", "--input")
        self.ok("group", "add", "All", "TV", "Amp: living room")
        self.ok("activity", "add", "Watch TV", "TV:HDMI1", "Amp: living room:TV",
                "--then", "TV:POWER_ON", "--then", "500")

    def test_builds_a_home_and_lists_it(self):
        self.build()
        self.assertEqual(self.ok("device", "list"),
                         "TV\t0A1B2C3D\tdiscrete\tinter-key=300 power-on=5000 input=1000\n"
                         "\tPOWER_ON\tNEC1 D=4 F=8\n"
                         "\tPOWER_OFF\tNEC1 D=4 F=9\n"
                         "\tHDMI1\t12\tinput\n"
                         "Amp: living room\t1B2C3D4E\ttoggle\tinter-key=0 power-on=0 input=0\n"
                         "\tPOWER\t0000 006D 0000 0002 0010 0010 0010 0400\n"
                         "\tTV\tsendir,1:1,1,38000,1,1,342,171,21,21,21,1514\tinput\n")
        self.assertEqual(self.ok("group", "list"), "All\tTV\tAmp: living room\n")
        self.assertEqual(self.ok("activity", "list"),
                         "Watch TV\n"
                         "\tuse\tTV\tHDMI1\n"
                         "\tuse\tAmp: living room\tTV\n"
                         "\tthen\tTV\tPOWER_ON\n"
                         "\tpause\t500\n")
        # Setting a button again replaces its code where it stands.
        before = self.home_bytes()
        self.ok("device", "button", "TV", "POWER_ON", "13")
        self.assertIn("\tPOWER_ON\t13\n\tPOWER_OFF", self.ok("device", "list"))
        with open(os.path.join(self.dir, "home.xml.bak"), "rb") as f:
            self.assertEqual(f.read(), before)
        # Removing in the order the references allow leaves an empty home.
        self.ok("activity", "remove", "Watch TV")
        self.ok("group", "remove", "All")
        self.ok("device", "remove", "TV")
        self.ok("device", "remove", "Amp: living room")
        self.assertEqual(self.ok("device", "list"), "")
        self.assertEqual(self.ok("activity", "list"), "")

    def test_refusals_name_the_field_and_write_nothing(self):
        self.build()
        cases = [
            (["device", "add", "TV", "--transceiver", "0A1B2C3D"], 1,
             "device name: there is a device TV already"),
            (["device", "add", "R/1", "--transceiver", "0A1B2C3D"], 1,
             'device name: "R/1" holds \'/\''),
            (["device", "add", "R", "--transceiver", "0A1B2C3"], 1,
             "--transceiver is 0A1B2C3, not 8 hexadecimal digits"),
            (["device", "add", "R", "--transceiver", "0A1B2C3X"], 1,
             "--transceiver is 0A1B2C3X, not 8 hexadecimal digits"),
            (["device", "add", "R"], 2, "device add needs --transceiver ID"),
            (["device", "add", "R", "--transceiver", "0A1B2C3D", "--inter-key", "60001"], 2,
             "--inter-key takes a number of ms from 0 to 60000"),
            (["device", "add", "R", "--transceiver", "0A1B2C3D", "--power", "soft"], 2,
             "--power takes discrete, toggle or none"),
            (["device", "add", "R", "--transceiver", "0A1B2C3D", "--colour", "red"], 2,
             "unknown option --colour"),
            (["device", "button", "Radio", "PLAY", "12"], 1, "device: there is no device Radio"),
            (["device", "button", "TV", "PLAY", "0"], 1, "code: code number 0 is not from 1 to 999"),
            (["device", "button", "TV", "PLAY", "NEC1", "D=4"], 1, "code: NEC1 needs F="),
            (["device", "button", "TV", "PLAY", "Nope", "D=4", "F=1"], 1,
             "code: unknown protocol Nope"),
            (["device", "button", "TV", "PLAY"], 2,
             "device button takes a device, a button and a code"),
            (["device", "button", "TV", "HDMI1", "14"], 1,
             "--input: activity Watch TV chooses input HDMI1 of device TV; "
             "give --input to keep it an input"),
            (["device", "remove", "TV"], 1,
             "device TV is used by group All, activity Watch TV; remove them first"),
            (["device", "remove", "Radio"], 1, "device: there is no device Radio"),
            (["group", "add", "G", "TV", "Radio"], 1, "device: there is no device Radio"),
            (["group", "add", "G", "TV", "TV"], 1, "device: TV is named twice"),
            (["group", "add", "All", "TV"], 1, "group name: there is a group All already"),
            (["group", "remove", "G"], 1, "group: there is no group G"),
            (["activity", "add", "Off", "TV"], 1,
             'activity name: "Off" is kept for turning everything off'),
            (["activity", "add", "Watch TV", "TV"], 1,
             "activity name: there is an activity Watch TV already"),
            (["activity", "add", "A", "Radio"], 1, "device: there is no device Radio"),
            (["activity", "add", "A", "TV:DVD"], 1, "input: device TV has no button DVD"),
            (["activity", "add", "A", "TV:POWER_ON"], 1,
             "input: button POWER_ON of device TV is not an input "
             "(set it with device button ... --input)"),
            (["activity", "add", "A", "TV", "TV"], 1, "device: TV is named twice"),
            (["activity", "add", "A", "TV", "--then", "TV:PLAY"], 1,
             "--then: device TV has no button PLAY"),
            (["activity", "add", "A", "TV", "--then", "TV"], 1,
             "--then: TV is neither DEVICE:BUTTON nor a pause in ms"),
            (["activity", "add", "A", "TV", "--then", "60001"], 1,
             "--then: a pause is 0 to 60000 ms"),
            (["activity", "add", "A"], 2, "activity add needs a device or a --then step"),
            (["activity", "remove", "A"], 1, "activity: there is no activity A"),
            (["device", "frob"], 2, "unknown subcommand device frob"),
        ]
        before = self.home_bytes()
        for args, status, message in cases:
            with self.subTest(args=args):
                rc, out, err = self.codes(*args)
                self.assertEqual(rc, status)
                self.assertEqual(err.splitlines()[0], "velna_codes: " + message)
                self.assertEqual(out, "")
                self.assertEqual(self.home_bytes(), before)

    def test_a_device_lacking_its_power_buttons_waits_for_them(self):
        self.ok("device", "add", "TV", "--transceiver", "0A1B2C3D", "--power", "discrete")
        rc, _, err = self.codes("activity", "add", "Watch", "TV")
        self.assertEqual((rc, err), (1, "velna_codes: device: TV: power discrete needs a button "
                                        "POWER_ON before an activity can use it\n"))
        self.ok("device", "button", "TV", "POWER_ON", "1")
        self.ok("device", "button", "TV", "POWER_OFF", "2")
        self.ok("activity", "add", "Watch", "TV")

    def test_a_home_file_that_does_not_read_is_left_alone(self):
        path = os.path.join(self.dir, "home.xml")
        with open(path, "w") as f:
            f.write("<home>\n<device name=\"TV\"/>\n</home>\n")
        rc, out, err = self.codes("device", "list")
        self.assertEqual((rc, out), (1, ""))
        self.assertEqual(err, f"velna_codes: {path}: line 2: device TV: no transceiver\n")
        rc, _, err = self.codes("device", "add", "R", "--transceiver", "0A1B2C3D")
        self.assertEqual(rc, 1)
        self.assertIn("line 2: device TV: no transceiver", err)
        with open(path) as f:
            self.assertEqual(f.read(), "<home>\n<device name=\"TV\"/>\n</home>\n")
        self.assertFalse(os.path.exists(path + ".bak"))

    def test_import_into_devices_on_two_transceivers(self):
        _, up, _ = run("render", "NEC1", "D=1", "F=2")
        _, down, _ = run("render", "NEC1", "D=1", "F=3")
        remote = os.path.join(self.dir, "remote.txt")
        with open(remote, "w") as f:
            f.write(f"VOL_UP\t{up}VOL_DOWN\t{down}")
        self.ok("device", "add", "TV", "--transceiver", "0A1B2C3D")
        self.ok("device", "add", "Amp", "--transceiver", "1B2C3D4E")
        # A dry run checks as the write does and writes nothing.
        rc, out, err = self.codes("import", remote, "--into", "TV", "--dry-run")
        self.assertEqual((rc, out), (0, "001\tVOL_UP\tbutton of TV\n002\tVOL_DOWN\tbutton of TV\n"))
        self.assertIn("dry run: nothing written", err)
        self.assertFalse(os.path.exists(os.path.join(self.dir, "txcodes.xml")))
        self.ok("import", remote, "--into", "TV")
        # The same names on another device and transceiver: no collision.
        self.assertEqual(self.ok("import", remote, "--into", "Amp", "--first", "10"),
                         "010\tVOL_UP\tbutton of Amp\n011\tVOL_DOWN\tbutton of Amp\n")
        self.assertEqual(self.ok("device", "list"),
                         "TV\t0A1B2C3D\tnone\tinter-key=0 power-on=0 input=0\n"
                         "\tVOL_UP\t1\n\tVOL_DOWN\t2\n"
                         "Amp\t1B2C3D4E\tnone\tinter-key=0 power-on=0 input=0\n"
                         "\tVOL_UP\t10\n\tVOL_DOWN\t11\n")
        # The codes are each transceiver's own, at those numbers, and no name
        # is defined for the transceivers as a whole (export names them by number).
        for device, names in (("0A1B2C3D", ["code1", "code2"]), ("1B2C3D4E", ["code10", "code11"])):
            rc, out, err = self.codes("export", "--device", device, "--to", "pronto")
            self.assertEqual(rc, 0, err)
            self.assertEqual(out, f"{names[0]}\t{up}{names[1]}\t{down}")
        self.assertFalse(os.path.exists(os.path.join(self.dir, "srcdefs.xml")))
        # Again into the same device: its names are taken; nothing is written.
        with open(os.path.join(self.dir, "txcodes.xml"), "rb") as f:
            tx = f.read()
        home = self.home_bytes()
        rc, _, err = self.codes("import", remote, "--into", "TV")
        self.assertEqual((rc, err), (1, "velna_codes: Device TV already has a button VOL_UP.\n"))
        rc, _, err = self.codes("import", remote, "--into", "Radio")
        self.assertEqual(rc, 1)
        self.assertIn("--into: there is no device Radio", err)
        with open(os.path.join(self.dir, "txcodes.xml"), "rb") as f:
            self.assertEqual(f.read(), tx)
        self.assertEqual(self.home_bytes(), home)

    def test_backup_and_restore_carry_the_home(self):
        self.build()
        backup = os.path.join(self.dir, "gateway.bak")
        self.ok("backup", backup)
        with open(backup, "rb") as f:
            self.assertIn(b"\npart home.xml ", f.read())
        built = self.home_bytes()
        self.ok("activity", "remove", "Watch TV")
        # The databases were never made: restore says it leaves them alone.
        rc, _, err = self.codes("restore", backup)
        self.assertEqual(rc, 0, err)
        self.assertIn("the backup has no txcodes.xml", err)
        self.assertEqual(self.home_bytes(), built)
        self.assertIn("Watch TV\n", self.ok("activity", "list"))

    def test_the_documented_example_home(self):
        shutil.copy(os.path.join(SOURCE, "docs", "home-example.xml"),
                    os.path.join(self.dir, "home.xml"))
        devices = [line.split("\t")[0] for line in self.ok("device", "list").splitlines()
                   if not line.startswith("\t")]
        self.assertEqual(devices, ["TV", "Amplifier", "Streaming box"])
        activities = [line for line in self.ok("activity", "list").splitlines()
                      if not line.startswith("\t")]
        self.assertEqual(activities, ["Watch TV", "Listen to music"])
        # It takes changes like any home.
        self.ok("activity", "add", "Watch a film", "TV:HDMI1", "Amplifier:TV", "Streaming box",
                "--then", "Streaming box:HOME")


if __name__ == "__main__":
    unittest.main()
