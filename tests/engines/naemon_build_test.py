#!/usr/bin/env python3
"""Checks how naemon_build.py keeps its build: made once and found after,
one builder at a time, and never a failed or cut-short build taken for a
finished one.

The tarball here is a stand-in with Naemon's build steps (autogen.sh, make,
make install) as small scripts that count their runs, take their time, and
fail when told to, so the checks take seconds and need no compiler.
"""
import os
import subprocess
import sys
import tarfile
import tempfile
import unittest

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
import naemon_build  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
BUILDER = os.path.join(HERE, "naemon_build.py")

# autogen.sh: counts the builds, fails while the file "fail" exists, and
# takes a second (so that two builders would overlap).
AUTOGEN = """#!/bin/sh
echo build >> {runs}
[ -e {fail} ] && {{ echo "configure: error: stand-in failure"; exit 1; }}
sleep 1
"""
# make install: what Naemon's installs under DESTDIR, in short.
MAKEFILE = """all:
\t@echo compiled
install:
\tmkdir -p $(DESTDIR)/usr/bin $(DESTDIR)/etc/naemon
\tprintf '#!/bin/sh\\n' > $(DESTDIR)/usr/bin/naemon
\tchmod 700 $(DESTDIR)/usr/bin/naemon
\techo illegal_macro_output_chars=x > $(DESTDIR)/etc/naemon/naemon.cfg
"""


class NaemonBuild(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="trvx-naemon-build-")
        self.addCleanup(subprocess.run, ["rm", "-rf", self.root])
        self.runs = os.path.join(self.root, "runs")
        self.fail_flag = os.path.join(self.root, "fail")
        source = os.path.join(self.root, "naemon-core-x")
        os.mkdir(source)
        with open(os.path.join(source, "autogen.sh"), "w", encoding="ascii") as f:
            f.write(AUTOGEN.format(runs=self.runs, fail=self.fail_flag))
        os.chmod(os.path.join(source, "autogen.sh"), 0o755)
        with open(os.path.join(source, "Makefile"), "w", encoding="ascii") as f:
            f.write(MAKEFILE)
        self.tarball = os.path.join(self.root, "naemon-core-x.tar.gz")
        with tarfile.open(self.tarball, "w:gz") as archive:
            archive.add(source, arcname="naemon-core-x")
        self.cache = os.path.join(self.root, "cache")
        self.prefix = naemon_build.prefix_of(self.tarball, self.cache)

    def build_count(self):
        try:
            with open(self.runs, encoding="ascii") as f:
                return len(f.read().split())
        except FileNotFoundError:
            return 0

    def run_builder(self):
        return subprocess.run([sys.executable, BUILDER, self.tarball, self.cache],
                              capture_output=True, text=True, timeout=120)

    def test_builds_once_then_finds_the_build(self):
        for _ in range(2):
            run = self.run_builder()
            self.assertEqual(run.returncode, 0, run.stderr)
            self.assertEqual(run.stdout, self.prefix + "\n")
        self.assertEqual(self.build_count(), 1)
        self.assertTrue(naemon_build.finished(self.prefix))
        # Another user (the engine's) can run what was built.
        self.assertEqual(os.stat(os.path.join(self.prefix, naemon_build.NAEMON_BIN)).st_mode
                         & 0o555, 0o555)
        self.assertFalse(os.path.exists(self.prefix + ".source"), "the source tree is kept")

    def test_two_builders_at_once_build_once(self):
        builders = [subprocess.Popen([sys.executable, BUILDER, self.tarball, self.cache],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                    for _ in range(2)]
        for builder in builders:
            out, err = builder.communicate(timeout=120)
            self.assertEqual(builder.returncode, 0, err)
            self.assertEqual(out, self.prefix + "\n")
        self.assertEqual(self.build_count(), 1)

    def test_a_failed_build_is_not_taken_for_finished(self):
        open(self.fail_flag, "w").close()
        run = self.run_builder()
        self.assertEqual(run.returncode, 1)
        self.assertIn("./autogen.sh", run.stderr)
        self.assertIn("configure: error: stand-in failure", run.stderr)
        self.assertFalse(naemon_build.finished(self.prefix))
        os.remove(self.fail_flag)
        run = self.run_builder()
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(self.build_count(), 2)
        self.assertTrue(naemon_build.finished(self.prefix))

    def test_a_build_cut_short_is_made_again(self):
        """What a killed build leaves: an installed binary, no mark."""
        os.makedirs(os.path.join(self.prefix, "usr", "bin"))
        stale = os.path.join(self.prefix, "usr", "bin", "stale")
        open(stale, "w").close()
        run = self.run_builder()
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(self.build_count(), 1)
        self.assertFalse(os.path.exists(stale))

    def test_another_tarball_gets_another_build(self):
        with open(self.tarball, "ab") as f:
            f.write(b"\0" * 512)  # the same archive to tar, another file to hash
        self.assertNotEqual(naemon_build.prefix_of(self.tarball, self.cache), self.prefix)

    def test_missing_tarball(self):
        os.remove(self.tarball)
        run = self.run_builder()
        self.assertEqual(run.returncode, naemon_build.SKIPPED)
        self.assertIn("no Naemon source at", run.stderr)


if __name__ == "__main__":
    unittest.main(verbosity=2)
