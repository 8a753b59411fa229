"""train_all.sh without the real training data stops at once, saying what
is missing and that the command failed, and trains nothing."""

import os
import subprocess
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.abspath(os.path.join(HERE, "..", ".."))


class TrainAllRefuses(unittest.TestCase):
    def test_missing_real_data_stops_the_command(self):
        with tempfile.TemporaryDirectory() as empty:
            work_before = os.path.exists(os.path.join(REPO, "training", "work"))
            result = subprocess.run(["bash", os.path.join(REPO, "training", "train_all.sh")],
                                    env=dict(os.environ, LPR_REAL_DATA=empty), capture_output=True, text=True,
                                    timeout=120)
        self.assertNotEqual(result.returncode, 0)
        self.assertIn("the real training data is missing", result.stderr)
        self.assertIn("no crops in %s" % os.path.join(empty, "crops"), result.stderr)
        self.assertIn("train_all.sh: stopped: this step failed", result.stderr)
        self.assertEqual(os.path.exists(os.path.join(REPO, "training", "work")), work_before)


if __name__ == "__main__":
    unittest.main()
