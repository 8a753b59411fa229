#!/usr/bin/env python3
"""The shell helpers that run.sh and test.sh source: how run.sh reads the
caller's LPR_VIDEO, and how a build folder from another checkout is found."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

REPO = None


def bash(script, cwd, **env):
    """stdout, stderr and status of a bash script run in cwd."""
    result = subprocess.run(["bash", "-c", script], cwd=cwd, capture_output=True, text=True, timeout=60,
                            env=dict(os.environ, **env))
    return result.stdout, result.stderr, result.returncode


class VideoSourceTest(unittest.TestCase):
    def setUp(self):
        self.caller = tempfile.mkdtemp(prefix="lpr_caller_")
        self.addCleanup(shutil.rmtree, self.caller)
        for name in ("gate.avi", "7", "cam:1.avi"):
            open(os.path.join(self.caller, name), "w").close()

    def source(self, value):
        out, err, status = bash('source "$REPO/tools/source-paths.sh"; video_source "$VALUE"', self.caller,
                                REPO=REPO, VALUE=value, caller=self.caller)
        self.assertEqual(status, 0, err)
        return out.rstrip("\n")

    def test_sources(self):
        here = self.caller + "/"
        cases = [
            ("a recording beside the caller", "gate.avi", here + "gate.avi"),
            ("a recording in a subfolder", "videos/gate.avi", here + "videos/gate.avi"),
            ("an absolute path", "/srv/gate.avi", "/srv/gate.avi"),
            ("a camera device", "/dev/video0", "/dev/video0"),
            ("a camera index", "0", "0"),
            ("a recording named like a camera index", "7", here + "7"),
            ("a stream URL", "rtsp://admin:pw@10.0.0.5/s", "rtsp://admin:pw@10.0.0.5/s"),
            # Taken as a path, it would reach the monitor's messages unmasked.
            ("a URL typed with one slash", "rtsp:/admin:pw@10.0.0.5/s", "rtsp:/admin:pw@10.0.0.5/s"),
            ("a URL typed with none", "rtsp:admin:pw@10.0.0.5/s", "rtsp:admin:pw@10.0.0.5/s"),
            ("a URL typed after a blank", " rtsp://admin:pw@10.0.0.5/s", " rtsp://admin:pw@10.0.0.5/s"),
            ("a recording whose name holds a colon", "cam:1.avi", here + "cam:1.avi"),
        ]
        for what, value, expected in cases:
            with self.subTest(what):
                self.assertEqual(self.source(value), expected)


class ForeignBuildTest(unittest.TestCase):
    def setUp(self):
        self.checkout = tempfile.mkdtemp(prefix="lpr_checkout_")
        self.addCleanup(shutil.rmtree, self.checkout)

    def build_folder(self, name, home):
        os.makedirs(os.path.join(self.checkout, name))
        with open(os.path.join(self.checkout, name, "CMakeCache.txt"), "w") as f:
            f.write("CMAKE_CACHEFILE_DIR:INTERNAL=%s/%s\nCMAKE_HOME_DIRECTORY:INTERNAL=%s\n" % (home, name, home))

    def test_only_a_folder_built_elsewhere_is_removed(self):
        here = os.path.realpath(self.checkout)
        # CMake keeps the path it was given, which may lead here through a link.
        link = self.checkout + "_link"
        os.symlink(here, link)
        self.addCleanup(os.remove, link)
        self.build_folder("build", link)
        self.build_folder("build-run", "/tmp/moved from here")
        self.build_folder("build-asan", here + "/sub")  # a longer path that begins the same
        os.makedirs(os.path.join(self.checkout, "build-tsan"))  # nothing configured yet
        _, err, status = bash('source "$REPO/tools/build-folder.sh"; '
                              'for f in build build-run build-asan build-tsan; do remove_foreign_build "$f"; done',
                              self.checkout, REPO=REPO)
        self.assertEqual(status, 0, err)
        self.assertEqual(sorted(os.listdir(self.checkout)), ["build", "build-tsan"])
        self.assertIn("removing build-run", err)


if __name__ == "__main__":
    REPO = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
