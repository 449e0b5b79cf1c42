"""The layering check on small trees: it must find a cycle through any
number of rooms, name the include that makes each step, and stay quiet on
includes that only go down."""
import os
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "layering.py")


def run(tree):
    with tempfile.TemporaryDirectory() as root:
        for path, text in tree.items():
            full = os.path.join(root, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w") as f:
                f.write(text)
        p = subprocess.run([sys.executable, SCRIPT, root], capture_output=True, text=True)
        return p.returncode, p.stdout + p.stderr


class Layering(unittest.TestCase):
    def test_cases(self):
        cases = [
            ("downward only", {
                "core/a.h": '#include <stdio.h>\n#include "core/b.h"\n',
                "device/d.cpp": '#include "core/a.h"\n',
                "daemon/m.cpp": '#include "device/d.h"\n#include "core/a.h"\n',
            }, 0, []),
            ("two rooms", {
                "core/a.h": "\n",
                "core/loop.cpp": '#include "core/a.h"\n#include "device/device.h"\n',
                "device/device.cpp": '#include "core/a.h"\n',
            }, 1, ["core -> device -> core", "core/loop.cpp:2: #include \"device/device.h\"",
                   "device/device.cpp:1: #include \"core/a.h\""]),
            ("three rooms, include in a subfolder", {
                "codes/x/p.h": '#include "core/a.h"\n',
                "core/a.h": '  #  include "protocol/r.h"\n',
                "protocol/r.h": '#include "codes/p.h"\n',
            }, 1, ["codes -> core -> protocol -> codes", "codes/x/p.h:1:"]),
            ("tests and fuzzers may look at everything", {
                "core/a.h": "\n",
                "tests/t.cpp": '#include "core/a.h"\n',
                "fuzz/f.cpp": '#include "core/a.h"\n',
                "core/b.cpp": '#include "tests/t.h"\n',
            }, 0, []),
        ]
        for name, tree, rc, needles in cases:
            with self.subTest(name):
                got_rc, out = run(tree)
                self.assertEqual(got_rc, rc, out)
                for n in needles:
                    self.assertIn(n, out)

    def test_source_tree(self):
        root = os.path.join(os.path.dirname(SCRIPT), "..")
        p = subprocess.run([sys.executable, SCRIPT, root], capture_output=True, text=True)
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)


if __name__ == "__main__":
    unittest.main()
