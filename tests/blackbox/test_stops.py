"""Early stops on POSIX: an interrupt ends the run through the main thread, which
writes no line for the file it was reading, and every stop, interrupt or fatal
failure, puts each folder's last-write time back."""
import array
import fcntl
import os
import resource
import signal
import subprocess
import termios
import time
import unittest

from harness import (BANNER, PROGRAM, WINDOWS, TreeTest, argument, folder_times, guard_wine_prefix, list_before,
                     read, run)
from test_check import check
from test_robustness import line

DEFAULT = ["sfv", "md5", "sha1", "sha256"]
INTERRUPTS = [signal.SIGINT, signal.SIGTERM, signal.SIGHUP]


def queued(stream):
    """Bytes waiting in a pipe."""
    n = array.array("i", [0])
    fcntl.ioctl(stream.fileno(), termios.FIONREAD, n)
    return n[0]


def wait_for(condition, what, timeout=300):
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError("never happened: " + what)
        time.sleep(0.01)


def default_interrupts():
    """In the child before it runs the program: the interrupts back to their
    default action. A suite started with one ignored (nohup, a background job)
    would hand that on, and the program rightly keeps an ignored signal ignored."""
    for sig in INTERRUPTS:
        signal.signal(sig, signal.SIG_DFL)


def has_open(p, path):
    """True when the process p holds path open."""
    fds = "/proc/%d/fd" % p.pid
    try:
        names = os.listdir(fds)
    except FileNotFoundError:
        return False
    for fd in names:
        try:
            if os.readlink(os.path.join(fds, fd)) == path:
                return True
        except FileNotFoundError:
            pass
    return False


def taken(p, sig):
    """True when no thread of the process p has the signal pending: it was
    delivered. Two of the same signal pending at once count as one."""
    bit = 1 << (sig - 1)
    try:
        for task in os.listdir("/proc/%d/task" % p.pid):
            with open("/proc/%d/task/%s/status" % (p.pid, task)) as f:
                for l in f:
                    if l.startswith(("SigPnd:", "ShdPnd:")) and int(l.split()[1], 16) & bit:
                        return False
    except FileNotFoundError:
        pass
    return True


def sparse(path, size):
    with open(path, "wb") as f:
        f.truncate(size)


def deep_tree(test, top="Top", levels=30, files=40):
    """A chain of folders, each with files whose long names fill a pipe long
    before the walk reaches the bottom. In every folder a file is listed
    before the subfolder, so each holds digest files before the walk goes on
    down: a stop anywhere below has digest files above it."""
    rel = ""
    content = {}
    for level in range(levels):
        rel += "d%02d/" % level
        for i in range(files):
            content[rel + "%03d" % i + "n" * 196] = "%d.%d" % (level, i)
    base = test.tree(content, top=top)
    folder = base
    for level in range(levels - 1):
        folder = os.path.join(folder, "d%02d" % level)
        list_before(folder, "000" + "n" * 196, "d%02d" % (level + 1))
    test.age(base)
    return base


def check_digest_files(test, top, algs):
    """Every digest file holds whole lines only, each right for its file;
    returns the names listed, in the order listed by the first algorithm."""
    listed = []
    for dirpath, _, filenames in os.walk(top):
        folder = os.path.basename(dirpath)
        contents = {a: read(os.path.join(dirpath, folder + "." + a))
                    for a in algs if folder + "." + a in filenames}
        if not contents:
            continue
        test.assertEqual(sorted(contents), sorted(algs), dirpath)
        names = None
        for alg, content in contents.items():
            test.assertTrue(content == b"" or content.endswith(b"\r\n"), (dirpath, alg))
            lines = content.splitlines(True)
            here = [l.rsplit(b" ", 1)[0] if alg == "sfv" else l[:-2].split(b" ", 1)[1] for l in lines]
            for name, l in zip(here, lines):
                test.assertEqual(l, line(alg, name, read(os.path.join(dirpath, os.fsdecode(name)))))
            test.assertEqual(here, names if names is not None else here, (dirpath, alg))
            names = here
        listed += names
    return listed


@unittest.skipIf(WINDOWS, "POSIX signals")
class Stops(TreeTest):
    def start(self, *args):
        p = subprocess.Popen(PROGRAM + list(args), stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                             preexec_fn=default_interrupts)

        def end():
            if p.poll() is None:  # a hang: the test has failed already
                p.kill()
            p.communicate()
        self.addCleanup(end)
        return p

    def deep_tree(self, top="Top", levels=30, files=40):
        return deep_tree(self, top, levels, files)

    def blocked_on_output(self, p):
        """Waits until the pipe is full: from then on quillmar cannot end, nor go
        past its next write of output, until the test reads."""
        size = fcntl.fcntl(p.stdout.fileno(), fcntl.F_GETPIPE_SZ)
        wait_for(lambda: queued(p.stdout) >= size or p.poll() is not None, "a full pipe")
        self.assertIsNone(p.poll())

    def check_with_checker(self, top):
        lines, code = check("-quiet", top)
        self.assertEqual(code, 0, lines)
        self.assertEqual([l for l in lines[:-1] if not l.endswith(": NEW")], [])

    def test_an_interrupt_in_the_middle_of_a_big_file(self):
        for sig in INTERRUPTS:
            with self.subTest(signal=sig.name):
                # The stop comes in deep/er, below the top and deep, which hold
                # digest files by then: their files are listed before the folders.
                top = self.tree({"a": "alpha", "small/b": "beta", "deep/d": "delta", "deep/er/": None},
                                top=sig.name + "/Top")
                sparse(os.path.join(top, "deep", "er", "big"), 4 << 30)
                a = list_before(top, "a", "deep")
                d = list_before(os.path.join(top, "deep"), "d", "er")
                self.age(top)
                times = folder_times(top)
                p = self.start(top)
                # The last digest file is created just before the big file is read.
                wait_for(lambda: os.path.exists(os.path.join(top, "deep", "er", "er.sha256")), "the big file")
                big = os.path.join(top, "deep", "er", "big")
                wait_for(lambda: has_open(p, big) or p.poll() is not None, "the big file open")
                self.assertIsNone(p.poll())
                p.send_signal(sig)
                out, _ = p.communicate(timeout=300)
                self.assertEqual(p.returncode, -sig, out)
                # The walk may go on while another thread reads the big file: a
                # file queued behind it is named, and gets no line either.
                self.assertTrue(out.startswith(BANNER) and (out.endswith(b"\nbig\nInterrupted\n") or
                                                            out.endswith(b"\nbig\nb\nInterrupted\n")), out)
                for alg in DEFAULT:
                    # Created for the big file, which got no line: removed again.
                    self.assertFalse(os.path.lexists(os.path.join(top, "deep", "er", "er." + alg)), alg)
                    if out.endswith(b"\nbig\nb\nInterrupted\n"):
                        self.assertFalse(os.path.lexists(os.path.join(top, "small", "small." + alg)), alg)
                listed = check_digest_files(self, top, DEFAULT)
                self.assertTrue({a.encode(), d.encode()} <= set(listed), listed)
                self.assertEqual(folder_times(top), times)
                self.check_with_checker(top)

    def test_an_interrupt_between_files_of_a_deep_tree(self):
        for sig in INTERRUPTS:
            with self.subTest(signal=sig.name):
                top = self.deep_tree(top=sig.name + "/Top")
                times = folder_times(top)
                p = self.start("-md5", "-sha1", top)
                self.blocked_on_output(p)
                p.send_signal(sig)
                time.sleep(0.3)
                self.assertIsNone(p.poll())  # only the main thread ends the run, after its write
                out, _ = p.communicate(timeout=300)
                self.assertEqual(p.returncode, -sig)
                self.assertTrue(out.startswith(BANNER) and out.endswith(b"\nInterrupted\n"), out[-300:])
                printed = out[len(BANNER):].split(b"\n")[:-2]
                listed = check_digest_files(self, top, ["md5", "sha1"])
                # Noticed at a block, the file being read has no line; noticed at an entry, every
                # printed file has its lines.
                self.assertIn(sorted(listed), [sorted(printed), sorted(printed[:-1])])
                self.assertLess(len(listed), 30 * 40 - 40)  # the walk was cut short, not finished
                # The stop came below the folder under the top, which holds digest files.
                self.assertTrue(os.path.exists(os.path.join(top, "d00", "d00.md5")))
                self.assertEqual(folder_times(top), times)
                self.check_with_checker(top)

    def test_a_hangup_ignored_at_start_stays_ignored(self):
        # As under nohup: the run goes on to its end.
        top = self.deep_tree(levels=10)
        p = subprocess.Popen(PROGRAM + ["-md5", top], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                             preexec_fn=lambda: signal.signal(signal.SIGHUP, signal.SIG_IGN))
        self.addCleanup(lambda: p.poll() is None and p.kill())
        self.blocked_on_output(p)
        p.send_signal(signal.SIGHUP)
        out, _ = p.communicate(timeout=300)
        self.assertEqual(p.returncode, 0, out[-300:])
        self.assertNotIn(b"Interrupted", out)
        self.assertEqual(len(check_digest_files(self, top, ["md5"])), 10 * 40)

    def test_a_second_interrupt_ends_at_once(self):
        top = self.deep_tree()
        p = self.start(top)
        self.blocked_on_output(p)
        p.send_signal(signal.SIGINT)
        # The second must come after the first was delivered: two pending at once are one.
        wait_for(lambda: taken(p, signal.SIGINT), "the first interrupt delivered")
        time.sleep(0.3)
        self.assertIsNone(p.poll())
        p.send_signal(signal.SIGINT)
        # Nothing is read from its output: the run cannot reach its own end.
        # The limit only guards against a hang.
        self.assertEqual(p.wait(timeout=120), -signal.SIGINT)


@unittest.skipUnless(WINDOWS, "the Windows build under wine")
class WindowsStops(TreeTest):
    def test_ctrl_c_in_the_middle_of_a_big_file(self):
        # Wine hands a SIGINT to the program as Ctrl-C. Wine lists a folder by
        # name: "a" and "d" come before the folders, so the top and deep hold
        # digest files when the stop comes in deep/er.
        top = self.tree({"a": "alpha", "deep/d": "delta", "deep/er/": None})
        sparse(os.path.join(top, "deep", "er", "big"), 4 << 30)
        times = folder_times(top)
        guard_wine_prefix()
        p = subprocess.Popen(PROGRAM + ["-sfv", "-md5", argument(top)], stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL, preexec_fn=default_interrupts)
        try:
            wait_for(lambda: os.path.exists(os.path.join(top, "deep", "er", "er.md5")) or p.poll() is not None,
                     "the big file")
            time.sleep(0.5)
            self.assertIsNone(p.poll())
            p.send_signal(signal.SIGINT)
            out, _ = p.communicate(timeout=300)
        finally:
            if p.poll() is None:  # a hang: the test has failed already
                p.kill()
                p.communicate()
        out = out.replace(b"\r\n", b"\n")
        self.assertEqual(p.returncode, 0xC000013A & 0xFF, out)  # STATUS_CONTROL_C_EXIT, as wine passes it on
        self.assertTrue(out.startswith(BANNER) and out.endswith(b"\nbig\nInterrupted\n"), out)
        for alg in ["sfv", "md5"]:
            # Created for the big file, which got no line: removed again.
            self.assertFalse(os.path.lexists(os.path.join(top, "deep", "er", "er." + alg)), alg)
        self.assertEqual(read(os.path.join(top, "Top.md5")), line("md5", b"a", b"alpha"))
        self.assertEqual(read(os.path.join(top, "deep", "deep.md5")), line("md5", b"d", b"delta"))
        self.assertEqual(folder_times(top), times)


class FatalStops(TreeTest):
    def run_until_the_disk_is_full(self, top):
        """quillmar -sha512 over top with a file-size limit of 1000 bytes: a
        full disk for every digest file that would grow past it."""
        def limit():
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (1000, 1000))

        out, code = run("-sha512", top, preexec_fn=limit)
        if WINDOWS and not out:
            self.skipTest("wine itself did not start under the file-size limit")
        self.assertEqual(code, 5, out)
        self.assertTrue(out.endswith(b"\nWriteFile\n"), out)

    def test_a_fatal_stop_in_the_middle_of_a_tree_puts_every_folder_time_back(self):
        # A full disk (a file-size limit) at the fourth level, with digest files
        # already created in the folders above it: in each, a file comes before
        # the subfolder, in the listing and by name (wine lists by name).
        files = {"file1": "1", "file2": "2", "sub/file3": "3", "sub/sub/file4": "4", "sub/sub/file5": "5"}
        files.update({"sub/sub/sub/c%02d" % i: os.urandom(i) for i in range(30)})
        top = self.tree(files)
        first = {folder: list_before(os.path.join(top, folder), name, "sub")
                 for folder, name in [("", "file1"), ("sub", "file3"), (os.path.join("sub", "sub"), "file4")]}
        self.assertTrue(all(n < "sub" for n in first.values()))
        self.age(top)
        times = folder_times(top)
        self.run_until_the_disk_is_full(top)
        for folder, name in first.items():
            path = os.path.join(top, folder)
            digest = read(os.path.join(path, os.path.basename(os.path.normpath(path)) + ".sha512"))
            self.assertIn(b" " + name.encode() + b"\r\n", digest)
        self.assertTrue(os.path.exists(os.path.join(top, "sub", "sub", "sub", "sub.sha512")))
        self.assertEqual(folder_times(top), times)
        if not WINDOWS:  # the Win32 backend does not yet cut a line a full disk took part of
            check_digest_files(self, top, ["sha512"])

    def test_a_fatal_stop_finishes_the_folders_left_before_their_lines_were_in(self):
        # The walk leaves a folder of small files while the lanes still hash
        # them, and goes on; a full disk met in a later folder still closes the
        # digest files of the folders left behind with whole lines only, leaves
        # none empty and puts every folder's time back.
        # Each folder holds enough bytes for the lanes to hash them beside the walk.
        files = {"d%02d/f%d" % (d, f): os.urandom(30000 + d) for d in range(20) for f in range(3)}
        files.update({"zbig/c%02d" % i: os.urandom(i) for i in range(40)})  # wine lists by name
        top = self.tree(files)
        left = [list_before(top, "d%02d" % d, "zbig") for d in range(5)]
        order = os.listdir(top) if not WINDOWS else sorted(os.listdir(top))
        self.assertTrue(all(order.index(d) < order.index("zbig") for d in left), order)
        self.age(top)
        times = folder_times(top)
        self.run_until_the_disk_is_full(top)
        self.assertEqual(folder_times(top), times)
        for dirpath, _, names in os.walk(top):
            for n in names:
                if n.endswith(".sha512"):
                    self.assertGreater(os.path.getsize(os.path.join(dirpath, n)), 0, (dirpath, n))
        if not WINDOWS:  # the Win32 backend does not yet cut a line a full disk took part of
            check_digest_files(self, top, ["sha512"])


if __name__ == "__main__":
    unittest.main()
