"""How a run ends when it is asked to stop more than once, when its standard
output is closed, and when its digest files cannot grow: tidy every time (whole
lines, no empty digest file, folder times back) and with the summary line last
on standard error."""
import fcntl
import os
import resource
import signal
import subprocess
import unittest

from harness import BANNER, PROGRAM, WINDOWS, TreeTest, argument, folder_times
from test_stops import check_digest_files, deep_tree, queued, wait_for

STOPS = [signal.SIGINT, signal.SIGTERM, signal.SIGHUP]


def default_stops():
    """In the child: every stop signal and SIGPIPE with their default action,
    whatever the test runner set."""
    for sig in STOPS + [signal.SIGPIPE]:
        signal.signal(sig, signal.SIG_DFL)


def pending(pid, sig):
    """True while sig, sent to process pid, waits to be taken."""
    with open("/proc/%d/status" % pid) as status:
        for l in status:
            if l.startswith(("SigPnd:", "ShdPnd:")) and int(l.split()[1], 16) & (1 << (sig - 1)):
                return True
    return False


@unittest.skipIf(WINDOWS, "POSIX signals")
class SecondStops(TreeTest):
    def deep_tree(self, top, levels=30, files=40):
        return deep_tree(self, top, levels, files)

    def start(self, *args, preexec_fn=default_stops):
        p = subprocess.Popen(PROGRAM + list(args), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             preexec_fn=preexec_fn)

        def end():
            if p.poll() is None:  # a hang: the test has failed already
                p.kill()
            p.communicate()
        self.addCleanup(end)
        return p

    def blocked_on_output(self, p):
        """Waits until the pipe is full: quillmar is in the middle of the walk and
        cannot go past its next write of output until the test reads."""
        size = fcntl.fcntl(p.stdout.fileno(), fcntl.F_GETPIPE_SZ)
        wait_for(lambda: queued(p.stdout) >= size or p.poll() is not None, "a full pipe")
        self.assertIsNone(p.poll())

    def assert_tidy(self, top, times, err):
        """Whole, right lines only, no empty digest file, every folder's time back,
        and the summary line last on standard error."""
        listed = check_digest_files(self, top, ["md5"])
        self.assertGreater(len(listed), 0)
        for dirpath, _, names in os.walk(top):
            for n in names:
                if n.endswith(".md5"):
                    self.assertGreater(os.path.getsize(os.path.join(dirpath, n)), 0, (dirpath, n))
        self.assertEqual(folder_times(top), times)
        self.assertRegex(err.decode().splitlines()[-1], r"^quillmar: \d+ files? hashed, \d+ digest files? written")

    @unittest.skipIf("TSAN_OPTIONS" in os.environ,
                     "ThreadSanitizer runs a caught signal's handler only at its own safe points, pending ones in "
                     "the order of their numbers, so which stop came first is its choice, not the program's")
    def test_a_second_stop_waits_for_the_tidying_unless_it_is_a_ctrl_c(self):
        # (first, second, how the run ends): only a Ctrl-C ends it at once.
        cases = [
            (signal.SIGINT, signal.SIGTERM, signal.SIGINT),
            (signal.SIGHUP, signal.SIGHUP, signal.SIGHUP),
            (signal.SIGTERM, signal.SIGHUP, signal.SIGTERM),
            (signal.SIGTERM, signal.SIGINT, None),
            (signal.SIGINT, signal.SIGINT, None),
        ]
        for first, second, ends_by in cases:
            with self.subTest(first=first.name, second=second.name):
                top = self.deep_tree("%s-%s/Top" % (first.name, second.name))
                times = folder_times(top)
                p = self.start("-md5", top)
                self.blocked_on_output(p)
                p.send_signal(first)
                # Two of one kind pending at once are one: the second is sent
                # once the first has reached quillmar.
                wait_for(lambda: not pending(p.pid, first), "the first signal taken")
                p.send_signal(second)
                if ends_by is None:
                    # Nothing is read from its output: the run cannot reach its own end.
                    self.assertEqual(p.wait(timeout=60), -second)
                    continue
                out, err = p.communicate(timeout=120)
                self.assertEqual(p.returncode, -ends_by, err)
                self.assertTrue(out.startswith(BANNER) and out.endswith(b"\nInterrupted\n"), out[-300:])
                self.assert_tidy(top, times, err)

    def test_a_closed_output_stops_the_run_tidily(self):
        def pipe_ignored():
            default_stops()
            signal.signal(signal.SIGPIPE, signal.SIG_IGN)

        # How the child starts, and how it ends: by SIGPIPE, or with its number
        # in the exit code for a caller that ignores SIGPIPE and so asks for errors.
        for title, preexec_fn, code in [("SIGPIPE default", default_stops, -signal.SIGPIPE),
                                        ("SIGPIPE ignored", pipe_ignored, 128 + signal.SIGPIPE)]:
            with self.subTest(title):
                top = self.deep_tree(title.replace(" ", "_") + "/Top")
                times = folder_times(top)
                p = self.start("-md5", top, preexec_fn=preexec_fn)
                self.blocked_on_output(p)
                self.assertTrue(p.stdout.read(len(BANNER)).startswith(BANNER))
                p.stdout.close()  # as `quillmar Top | head -1` does
                err = p.stderr.read()
                self.assertEqual(p.wait(timeout=120), code, err)
                self.assert_tidy(top, times, err)
                # The walk was cut short: far from every file got its line (whatever
                # order the file system lists a folder in, the bottom may be reached
                # early on tmpfs, where a subfolder can come before most files).
                self.assertLess(len(check_digest_files(self, top, ["md5"])), 30 * 40 // 2)


class FullDisk(TreeTest):
    def test_a_full_disk_names_the_digest_file_and_why_and_ends_with_the_summary(self):
        # A file-size limit of 1000 bytes is a full disk for a digest file
        # growing past it: in sub, whose 30 SHA-512 lines need 4 kB.
        files = {"a": "alpha"}
        files.update({"sub/c%02d" % i: os.urandom(i) for i in range(30)})
        top = self.tree(files)
        times = folder_times(top)

        def limit():
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (1000, 1000))

        r = subprocess.run(PROGRAM + ["-sha512", argument(top)], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           preexec_fn=limit, timeout=120)
        if WINDOWS and not r.stdout:
            self.skipTest("wine itself did not start under the file-size limit")
        out = r.stdout.replace(b"\r\n", b"\n")
        self.assertEqual(r.returncode, 5, out)
        self.assertTrue(out.endswith(b"\nWriteFile\n"), out)
        err = r.stderr.decode().splitlines()
        if not WINDOWS:
            digest = os.path.realpath(os.path.join(top, "sub", "sub.sha512"))
            self.assertIn("quillmar: %s: File too large" % digest, err)
        self.assertRegex(err[-1], r"^quillmar: \d+ files? hashed, \d+ digest files? written")
        self.assertEqual(folder_times(top), times)


if __name__ == "__main__":
    unittest.main()
