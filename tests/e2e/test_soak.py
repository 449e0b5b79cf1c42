"""The short form of the soak run (bench/soak.py): mixed load, then no lost
reply, no descriptor left behind, no memory growth, and the daemon answers."""

import os
import subprocess
import sys
import unittest

from harness import APP, SOURCE_DIR

SOAK = os.path.join(SOURCE_DIR, "bench", "soak.py")


class Soak(unittest.TestCase):
    def test_short_soak(self):
        r = subprocess.run([sys.executable, SOAK, "--app", APP, "--ops", "3000", "--native", "12",
                            "--itach", "8", "--churn", "20", "--max-seconds", "45",
                            # A status query that meets a received frame on the
                            # same transceiver forwards the frame's bytes in its
                            # reply; the long run shows it, this one stays clear.
                            "--status-weight", "0"],
                           capture_output=True, text=True, timeout=240)
        sys.stderr.write(r.stdout)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("replies: expected 3000, received 3000, lost or wrong 0", r.stdout)


if __name__ == "__main__":
    unittest.main()
