"""The black-box runner: tests spread over several processes must be reported
as one run that fails whenever any test, subtest or module fails."""
import os
import subprocess
import sys
import tempfile
import textwrap
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
RUNNER = os.path.join(ROOT, "tests", "blackbox", "run_shards.py")

CASES = textwrap.dedent('''
    import os, sys, unittest

    class Cases(unittest.TestCase):
        def test_passes(self):
            print("quiet when it passes")

        def test_a_subtest_fails(self):
            for n in (1, 2, 3):
                with self.subTest(n=n):
                    print("said by the failing test")
                    self.assertNotEqual(n, 2)

        @unittest.skip("never runs")
        def test_skipped(self):
            pass

    class Alone(unittest.TestCase):
        run_alone = True

        def test_runs_after_the_others(self):
            """Sees every other test done."""
            self.assertEqual(sorted(os.listdir(os.environ["MARKS"])), ["a", "b", "c", "d"])

    class Marks(unittest.TestCase):
        def mark(self, name):
            open(os.path.join(os.environ["MARKS"], name), "w").close()

        def test_a(self): self.mark("a")
        def test_b(self): self.mark("b")
        def test_c(self): self.mark("c")
        def test_d(self): self.mark("d")

    class WithSetUp(unittest.TestCase):
        @classmethod
        def setUpClass(cls):
            with open(os.path.join(os.environ["MARKS"], "..", "set-up"), "a") as f:
                f.write("%d\\n" % os.getpid())

        def test_one(self): pass
        def test_two(self): pass
''')


class RunShards(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)
        os.mkdir(os.path.join(self.dir.name, "marks"))

    def run_modules(self, modules, *args):
        """Writes the modules ({name: source}) and runs the runner on them."""
        for name, source in modules.items():
            with open(os.path.join(self.dir.name, name + ".py"), "w") as f:
                f.write(source)
        ran = os.path.join(self.dir.name, "ran.txt")
        env = dict(os.environ, PYTHONPATH=self.dir.name, MARKS=os.path.join(self.dir.name, "marks"))
        r = subprocess.run([sys.executable, RUNNER, "-j", "3", "--ran", ran, *args, *modules], env=env,
                           stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=300)
        with open(ran) as f:
            return r, dict(reversed(l.rstrip("\n").split("\t")) for l in f)

    def test_a_failed_subtest_fails_the_run_and_every_test_is_reported(self):
        r, ran = self.run_modules({"cases": CASES})
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        self.assertIn("FAIL: cases.Cases.test_a_subtest_fails (n=2)", r.stdout)
        self.assertIn("Ran 10 tests", r.stdout)
        self.assertIn("FAILED (failures=1, errors=0)", r.stdout)
        self.assertEqual({k: v for k, v in ran.items() if "Cases" in k}, {
            "cases.Cases.test_passes": "ok", "cases.Cases.test_a_subtest_fails": "fail",
            "cases.Cases.test_a_subtest_fails (n=1)": "ok", "cases.Cases.test_a_subtest_fails (n=2)": "fail",
            "cases.Cases.test_a_subtest_fails (n=3)": "ok", "cases.Cases.test_skipped": "skipped"})
        # What a test prints is shown when it fails, and only then.
        self.assertIn("said by the failing test", r.stdout)
        self.assertNotIn("quiet when it passes", r.stdout)
        # A test marked run_alone ran after the others; a class with set-up ran in one process.
        self.assertEqual(ran["cases.Alone.test_runs_after_the_others"], "ok", r.stdout)
        self.assertEqual((ran["cases.WithSetUp.test_one"], ran["cases.WithSetUp.test_two"]), ("ok", "ok"), r.stdout)
        with open(os.path.join(self.dir.name, "set-up")) as f:
            self.assertEqual(len(f.read().split()), 1, "the class was set up in more than one process")
        # The slowest tests are named with their seconds.
        self.assertRegex(r.stdout, r"Slowest tests:\n +\d+\.\d s  cases\.")

    def test_passing_tests_pass_and_a_module_that_does_not_load_fails(self):
        r, _ = self.run_modules({"cases": CASES}, "-k", "Marks")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("Ran 4 tests", r.stdout)
        self.assertTrue(r.stdout.rstrip().endswith("OK"), r.stdout)

        for source in ["import no_such_module_here\n", "no_such_name_here(\n"]:
            with self.subTest(source):
                r, _ = self.run_modules({"broken": source})
                self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
                self.assertIn("no_such_", r.stdout)


if __name__ == "__main__":
    unittest.main()
