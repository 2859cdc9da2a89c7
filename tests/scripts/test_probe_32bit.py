"""The 32-bit probe and the 32-bit Windows stage on a machine whose kernel runs
no 32-bit programs, simulated by pointing the probe at files the kernel
refuses to execute."""
import os
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PROBE = os.path.join(ROOT, "scripts", "probe-32bit.sh")
NOT_RUN = "32-bit Windows program: not run: this machine's kernel runs no 32-bit programs\n"

# An ELF header of no class: no kernel (nor binfmt_misc emulator) runs it.
ELF_OF_NO_KIND = b"\x7fELF" + bytes([0, 1, 1, 0]) + bytes(56)
NO_FORMAT = b"\x00\x01 no executable format\n"


def run(args, probe):
    env = dict(os.environ, QUILLMAR_32BIT_PROBE=probe)
    return subprocess.run(args, env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True)


class Probe32Bit(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)

    def program(self, name, content):
        path = os.path.join(self.dir.name, name)
        with open(path, "wb") as f:
            f.write(content)
        os.chmod(path, 0o755)
        return path

    def test_a_program_the_kernel_refuses_means_not_run(self):
        for name, content in [("elf-of-no-kind", ELF_OF_NO_KIND), ("no-format", NO_FORMAT)]:
            with self.subTest(name):
                done = run([PROBE], self.program(name, content))
                self.assertEqual((done.returncode, done.stdout), (1, NOT_RUN), done.stderr)

    def test_a_program_that_runs_means_run(self):
        done = run([PROBE], sys.executable)  # runs "python3 --version"
        self.assertEqual((done.returncode, done.stdout), (0, ""), done.stderr)

    def test_a_missing_or_failing_probe_is_a_broken_setup_not_a_kind_of_machine(self):
        failing = self.program("fails", b"#!/bin/sh\nexit 3\n")
        for probe in [os.path.join(self.dir.name, "missing"), failing]:
            with self.subTest(probe):
                done = run([PROBE], probe)
                self.assertEqual((done.returncode, done.stdout), (2, ""))
                self.assertIn(probe, done.stderr)

    def test_the_32bit_stage_says_not_run_and_passes(self):
        # Builds both Windows programs (nothing to do after the Windows stage),
        # then stops at the probe before any wine prefix is made.
        done = run([os.path.join(ROOT, "scripts", "test-windows.sh"), "win32"],
                   self.program("elf-of-no-kind", ELF_OF_NO_KIND))
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertTrue(done.stdout.endswith(NOT_RUN), done.stdout)
        self.assertNotIn("== win32", done.stdout)
        self.assertTrue(os.path.isfile(os.path.join(ROOT, "build-win32", "quillmar.exe")))


if __name__ == "__main__":
    unittest.main()
