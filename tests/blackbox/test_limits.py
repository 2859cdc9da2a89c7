"""Runs under the limits a user or a container sets: few file descriptors, little
address space. A cold tree, whose pages are not in memory, makes quillmar start
its read-ahead helpers, which hold descriptors and stacks of their own."""
import glob
import os
import re
import resource
import shutil
import subprocess
import unittest

from harness import BANNER, PROGRAM, WINDOWS, TreeTest
from test_races import traced
from test_stops import check_digest_files

DEFAULT = ["sfv", "md5", "sha1", "sha256"]


def evict(top):
    """Writes the tree out and drops its pages from memory, so that quillmar
    meets it cold."""
    os.sync()
    for dirpath, _, names in os.walk(top):
        for n in names:
            fd = os.open(os.path.join(dirpath, n), os.O_RDONLY)
            try:
                os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
            finally:
                os.close(fd)


def run_limited(top, limit, value):
    def set_limit():
        resource.setrlimit(limit, (value, value))
    r = subprocess.run(PROGRAM + [top], stdout=subprocess.PIPE, stderr=subprocess.PIPE, preexec_fn=set_limit,
                       timeout=300)
    return r.stdout, r.stderr, r.returncode


@unittest.skipIf(WINDOWS, "POSIX resource limits")
class Limits(TreeTest):
    def sixty_folders(self):
        """Sixty folders of files big enough that the lanes hash them beside the
        walk, which then leaves folders waiting with their digest files open."""
        return self.tree({"f%02d/x%d" % (d, i): os.urandom(30000 + d) for d in range(60) for i in range(3)})

    def test_a_cold_tree_under_26_descriptors_is_hashed_whole(self):
        top = self.sixty_folders()
        for attempt in range(3):
            with self.subTest(attempt=attempt):
                for dirpath, _, names in os.walk(top):
                    for n in names:
                        if n.rsplit(".", 1)[-1] in DEFAULT:
                            os.remove(os.path.join(dirpath, n))
                evict(top)
                out, err, code = run_limited(top, resource.RLIMIT_NOFILE, 26)
                self.assertEqual(code, 0, err)
                self.assertEqual(len(check_digest_files(self, top, DEFAULT)), 180)

    @unittest.skipIf("ASAN_OPTIONS" in os.environ or "TSAN_OPTIONS" in os.environ,
                     "a sanitizer's runtime needs far more address space than the limit")
    def test_little_address_space_gives_a_whole_run_or_out_of_memory(self):
        # From too little to start to enough: each run ends normally or with
        # "Out of memory" (exit 1), never by a digest call (exit 3) or a crash.
        top = self.sixty_folders()
        for kib in [15000, 18000, 20000, 25000, 30000, 40000, 100000]:
            with self.subTest(address_space_kib=kib):
                for dirpath, _, names in os.walk(top):
                    for n in names:
                        if n.rsplit(".", 1)[-1] in DEFAULT:
                            os.remove(os.path.join(dirpath, n))
                evict(top)
                out, err, code = run_limited(top, resource.RLIMIT_AS, kib * 1024)
                self.assertIn(code, [0, 1], (out[-200:], err))
                if code == 1:
                    self.assertRegex(out, rb"\nOut of memory( \d+)?\n$")
                if kib == 100000:
                    self.assertEqual(code, 0, err)
                    self.assertEqual(len(check_digest_files(self, top, DEFAULT)), 180)



NO_PROC = b"/proc is not mounted: a FIFO or device put under a file's name during the run may be opened (never read)"


@unittest.skipIf(WINDOWS or os.geteuid() != 0, "a mount namespace of its own (root on Linux)")
@unittest.skipIf("ASAN_OPTIONS" in os.environ or "TSAN_OPTIONS" in os.environ,
                 "a sanitizer's runtime reads /proc itself and fails without it")
class WithoutProc(TreeTest):
    def test_a_run_without_proc_says_once_what_it_cannot_promise(self):
        # /proc hidden under an empty tmpfs in a mount namespace of the run's own.
        top = self.tree({"a": "alpha", "b": "beta", "sub/c": "gamma"})
        hide = 'mount --make-rprivate / && mount -t tmpfs none /proc && test ! -e /proc/self/fd && exec "$@"'
        r = subprocess.run(["unshare", "-m", "sh", "-c", hide, "sh"] + PROGRAM + ["-md5", top],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
        if not r.stdout.startswith(BANNER):
            self.skipTest("no mount namespace here: %r" % r.stderr)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stderr.count(NO_PROC), 1, r.stderr)
        self.assertEqual(sorted(check_digest_files(self, top, ["md5"])), [b"a", b"b", b"c"])


if __name__ == "__main__":
    unittest.main()


@unittest.skipIf(WINDOWS, "reading ahead is the Linux backend's")
@unittest.skipUnless(shutil.which("strace"), "strace is not installed (scripts/setup.sh installs it)")
class ReadingAhead(TreeTest):
    """Reading ahead must pay for itself: a small file is looked up ahead of
    the walk (its inode brought in), never opened a second time."""

    def traced_run(self, top, names):
        """Runs quillmar -md5 over top under strace; for each of names, how often
        it was opened for reading and how often looked up by its name, by any
        thread."""
        log = self.path("calls")
        p = traced(PROGRAM, ["-md5", top], log, "open,openat,newfstatat,statx")
        out, err = p.communicate(timeout=300)
        self.assertEqual(p.returncode, 0, err)
        opened, looked_up = dict.fromkeys(names, 0), dict.fromkeys(names, 0)
        logs = glob.glob(log + ".*")
        self.assertTrue(logs, "strace wrote no log")
        for name in logs:
            with open(name, errors="replace") as f:
                for l in f:
                    l = l.strip()
                    # The descriptor an open returns shows the file it stands for.
                    got = re.search(r"= \d+<(.*)>$", l)
                    if l.startswith("open") and got and "O_PATH" not in l and \
                            os.path.dirname(got.group(1)) == os.path.realpath(top):
                        n = os.path.basename(got.group(1))
                        if n in opened:
                            opened[n] += 1
                    named = re.match(r'(newfstatat|statx)\(\d+<(.*)>, "([^"/]+)"', l)
                    if named and named.group(2) == os.path.realpath(top) and named.group(3) in looked_up:
                        looked_up[named.group(3)] += 1
            os.unlink(name)
        return opened, looked_up

    def test_a_nearly_cached_folder_is_not_read_ahead(self):
        names = ["f%03d" % i for i in range(300)]
        top = self.tree({n: os.urandom(2000) for n in names})
        os.sync()
        # Three files in a hundred not in memory, as after a few were written
        # or evicted: the walk waits for those alone.
        for n in names[10::33]:
            fd = os.open(os.path.join(top, n), os.O_RDONLY)
            try:
                os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
            finally:
                os.close(fd)
        opened, looked_up = self.traced_run(top, names)
        self.assertEqual({n: c for n, c in opened.items() if c != 1}, {})
        self.assertLess(sum(1 for c in looked_up.values() if c > 0), len(names) // 2)
        on_disk = subprocess.run(["stat", "-f", "-c", "%T", top], capture_output=True, text=True).stdout.strip() != "tmpfs"
        if on_disk:
            # The same folder cold is read ahead (the count above could see it),
            # each file still opened once.
            os.remove(os.path.join(top, os.path.basename(top) + ".md5"))
            evict(top)
            opened, looked_up = self.traced_run(top, names)
            self.assertEqual({n: c for n, c in opened.items() if c != 1}, {})
            self.assertGreater(sum(1 for c in looked_up.values() if c > 0), len(names) // 2)
