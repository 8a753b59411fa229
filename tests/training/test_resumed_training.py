"""A training step of train_all.sh started again after it finished (the
command is resumed after a later step was stopped): it trains no further,
ends with status 0 and exports the network it had. Started again with
other options (the recipe in train_all.sh changed), it refuses to go on
from that checkpoint instead of exporting the old network as the new."""

import hashlib
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
TRAINING = os.path.join(HERE, "..", "..", "training")


def fake_real_data(folder):
    """A real-data folder with no plates: the steps learn from rendered ones."""
    os.makedirs(os.path.join(folder, "scenes"))
    os.makedirs(os.path.join(folder, "crops"))
    with open(os.path.join(folder, "scenes", "groundtruth.json"), "w") as f:
        f.write("{}\n")


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


class ResumedTrainingTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="lpr_resume_")
        fake_real_data(os.path.join(self.folder, "real"))
        self.env = dict(os.environ, LPR_REAL_DATA=os.path.join(self.folder, "real"), LPR_PLATES_NO_PHOTOS="1")

    def tearDown(self):
        shutil.rmtree(self.folder, ignore_errors=True)

    def run_step(self, script, *arguments):
        return subprocess.run([sys.executable, os.path.join(TRAINING, script)] + list(arguments), env=self.env,
                              capture_output=True, text=True, timeout=600)

    def test_finished_trimmer_run_started_again(self):
        out = os.path.join(self.folder, "trimmer")
        arguments = ["--steps", "2", "--batch", "4", "--checkpoint", os.path.join(self.folder, "trimmer.pt"),
                     "--out", out]
        first = self.run_step("train_trimmer.py", *arguments)
        self.assertEqual(first.returncode, 0, first.stderr)
        trained = digest(out + ".caffemodel")
        again = self.run_step("train_trimmer.py", *arguments)
        self.assertEqual(again.returncode, 0, again.stderr)
        self.assertIn("already trained for 2 steps", again.stdout)
        self.assertEqual(digest(out + ".caffemodel"), trained)

        for changed, said in ((["--steps", "3"], "--steps 2 (this run: 3)"),
                              (["--lr", "0.001"], "--lr 0.003 (this run: 0.001)")):
            with self.subTest(changed=changed):
                other = self.run_step("train_trimmer.py", *(arguments + changed))
                self.assertNotEqual(other.returncode, 0)
                self.assertIn("trimmer.pt was made with " + said, other.stderr)
                self.assertIn("remove it to start afresh", other.stderr)
                self.assertEqual(digest(out + ".caffemodel"), trained)

        # Where it writes and how many threads it uses are no part of the recipe.
        moved = self.run_step("train_trimmer.py", *(arguments + ["--threads", "2", "--out", out + "_copy"]))
        self.assertEqual(moved.returncode, 0, moved.stderr)
        self.assertEqual(digest(out + "_copy.caffemodel"), trained)


if __name__ == "__main__":
    unittest.main()
