"""Strange trees and faults on POSIX: link loops, deep trees and long paths, entries
that are not files, odd names, and files that vanish, fail or stand in the way."""
import ctypes
import hashlib
import os
import resource
import select
import shutil
import signal
import stat
import struct
import subprocess
import sys
import time
import unittest
import zlib

from harness import (BANNER, PROGRAM, WINDOWS, TreeTest, folder_times, list_before, read, run, set_mtime_ns, without_speed,
                     write)
from test_check import CHECK

ALL = ["sfv", "md5", "sha1", "sha256", "sha512"]
DEFAULT = ["sfv", "md5", "sha1", "sha256"]
OLD_TIME = 1000000000123456789


def line(alg, name, data):
    """The digest line for a file of that name (bytes) and content, computed independently."""
    if alg == "sfv":
        return name + b" %08x\r\n" % zlib.crc32(data)
    return hashlib.new(alg, data).hexdigest().encode() + b" " + name + b"\r\n"


def printable(name):
    """A name as quillmar prints it: control characters as '?', every other byte as it is."""
    return bytes(b if b >= 0x20 and b != 0x7F else ord("?") for b in name)


def printed(out):
    """The lines quillmar printed after its banner, but the speed line (harness.without_speed)."""
    assert out.startswith(BANNER), out
    return without_speed(out)[len(BANNER):].split(b"\n")[:-1]


# Folders are reached through directory descriptors, so paths may pass PATH_MAX.

def open_dir(name, parent=None):
    return os.open(name, os.O_RDONLY | os.O_DIRECTORY, dir_fd=parent)


def make_chain(top, names, file_at):
    """Makes the folders names[0]/names[1]/... below top; file_at(level) gives the
    content of a file "f" in the folder names[level], or None for no file. Every
    folder gets an old, odd time."""
    fd = open_dir(top)
    for level, name in enumerate(names):
        os.mkdir(name, dir_fd=fd)
        child = open_dir(name, fd)
        os.close(fd)
        fd = child
        content = file_at(level)
        if content is not None:
            f = os.open("f", os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=fd)
            os.write(f, content)
            os.close(f)
    os.close(fd)
    fd = open_dir(top)
    for level, name in enumerate(names):
        child = open_dir(name, fd)
        os.close(fd)
        fd = child
        os.utime(fd, ns=(OLD_TIME, OLD_TIME + level * 1000000007))
    os.close(fd)


def walk_chain(top, names):
    """Yields (level, fd) for each folder of the chain; the fd is closed afterwards."""
    fd = open_dir(top)
    for level, name in enumerate(names):
        child = open_dir(name, fd)
        os.close(fd)
        fd = child
        yield level, fd
    os.close(fd)


def read_at(fd, name):
    try:
        f = os.open(name, os.O_RDONLY, dir_fd=fd)
    except FileNotFoundError:
        return None
    with os.fdopen(f, "rb") as stream:
        return stream.read()


class OpenGate:
    """A fanotify watch on one file: whoever opens it (or, with events=FAN_ACCESS_PERM,
    reads it) waits until release() is called."""

    FAN_CLASS_CONTENT, FAN_MARK_ADD, FAN_OPEN_PERM, FAN_ACCESS_PERM, FAN_ALLOW = 0x4, 0x1, 0x10000, 0x20000, 0x1

    def __init__(self, path, events=FAN_OPEN_PERM):
        libc = ctypes.CDLL(None, use_errno=True)
        libc.fanotify_mark.argtypes = [ctypes.c_int, ctypes.c_uint, ctypes.c_uint64, ctypes.c_int, ctypes.c_char_p]
        self.fd = libc.fanotify_init(self.FAN_CLASS_CONTENT, os.O_RDONLY | os.O_CLOEXEC)
        if self.fd < 0:
            raise unittest.SkipTest("fanotify is not available here (needs CAP_SYS_ADMIN)")
        if libc.fanotify_mark(self.fd, self.FAN_MARK_ADD, events, -100, os.fsencode(path)) != 0:
            os.close(self.fd)
            raise unittest.SkipTest("fanotify open permission events are not available here")
        self.event_fd = -1

    def wait(self, timeout=60, process=None):
        """Waits for the open; returns the opening process's id. With process given,
        gives up as soon as that process has ended without it."""
        for _ in range(timeout):
            ready, _, _ = select.select([self.fd], [], [], 1)
            if ready or (process is not None and process.poll() is not None):
                break
        if not ready:
            ended = process is not None and process.poll() is not None
            raise AssertionError("the program ended without opening the watched file: %r" % (process.communicate(),)
                                 if ended else "the watched file was never opened")
        _, _, _, _, _, self.event_fd, pid = struct.unpack("IBBHQii", os.read(self.fd, 4096)[:24])
        return pid

    def release(self):
        if self.event_fd >= 0:
            os.write(self.fd, struct.pack("iI", self.event_fd, self.FAN_ALLOW))
            os.close(self.event_fd)
            self.event_fd = -1

    def close(self):
        self.release()
        os.close(self.fd)


@unittest.skipIf(WINDOWS, "POSIX trees")
class Loops(TreeTest):
    def test_links_back_into_the_tree_are_met_once_and_passed_over(self):
        # files: {relative path: content}; links: {relative path: target};
        # loops: where "Loop" is met; hashed: {digest file: names in it}
        cases = {
            "link to the parent": dict(
                files={"a/f": "f", "g": "g"}, links={"a/up": ".."},
                loops=["a/up"], hashed={"Top": ["g"], "a/a": ["f"]}),
            "loop through two folders": dict(
                files={"x/f": "f", "x/y/h": "h"}, links={"x/y/back": "../../x"},
                loops=["x/y/back"], hashed={"x/x": ["f"], "x/y/y": ["h"]}),
            "link to the top by its full path": dict(
                files={"a/b/f": "f"}, links={"a/b/top": "TOP"},
                loops=["a/b/top"], hashed={"a/b/b": ["f"]}),
            "two folders linking each other": dict(
                files={"A/fa": "a", "B/fb": "b"}, links={"A/toB": "../B", "B/toA": "../A"},
                loops=[],  # each link leads to a folder of the tree: not followed
                hashed={"A/A": ["fa"], "B/B": ["fb"]}),
        }
        for title, case in cases.items():
            with self.subTest(title):
                top = self.tree(case["files"], top=title.replace(" ", "_") + "/Top")
                for rel, target in case["links"].items():
                    os.symlink(top if target == "TOP" else target, os.path.join(top, rel))
                times = folder_times(top)
                out, code = run("-md5", top, timeout=60)
                self.assertEqual(code, 0, out)
                lines = printed(out)
                loops = sorted(l for l in lines if l.startswith(b"Loop "))
                self.assertEqual(loops, sorted(b"Loop " + os.path.join(top, rel).encode() for rel in case["loops"]))
                names = sorted(l for l in lines if not l.startswith(b"Loop "))
                self.assertEqual(names, sorted(n.encode() for ns in case["hashed"].values() for n in ns))
                for digest, ns in case["hashed"].items():
                    folder = os.path.dirname(os.path.join(top, digest))
                    content = read(os.path.join(top, digest + ".md5"))
                    expected = [line("md5", n.encode(), read(os.path.join(folder, n))) for n in ns]
                    self.assertEqual(sorted(content.splitlines(True)), sorted(expected), digest)
                self.assertEqual(folder_times(top), times)


def snapshot(top):
    """Every entry below top (links not followed) with its bytes, and every folder's time."""
    entries = {}
    for dirpath, dirnames, filenames in os.walk(top):
        for n in dirnames + filenames:
            p = os.path.join(dirpath, n)
            entries[p] = os.readlink(p) if os.path.islink(p) else None if os.path.isdir(p) else read(p)
    return entries, folder_times(top)


@unittest.skipIf(WINDOWS, "POSIX trees")
class Outside(TreeTest):
    # Beside the top folder "Top": "outside" (one file "o"), and "Topx", whose
    # path begins with the top folder's. Every link leads to a folder inside the
    # test's own temporary folder, so a build that walks them writes nowhere else.
    LINKS = {  # link in Top: (target, what it is: "outside", "walked" or "file", a file inside)
        "ext": ("../outside", "outside"),
        "sub/absolute": ("BASE/outside", "outside"),
        "longer name": ("../Topx", "outside"),
        "parent": ("..", "outside"),
        "grandparent": ("../..", "outside"),
        "in": ("sub", "walked"),
        "absolute in": ("BASE/Top/sub", "walked"),
        "out and back": ("../outside/back", "walked"),  # a link outside that leads back in
        "file outside": ("../outside/o", "outside"),  # a file, outside: not read either
        "file inside": ("sub/b", "file"),
        "file out and back": ("../outside/back/b", "file"),
    }

    def said(self, path):
        """The "Outside" lines for the top folder given as path: a link in sub is met
        again below every link that leads to sub."""
        walked = []  # a link to a folder of the tree is not followed: sub is met once
        rels = []
        for rel, (_, kind) in self.LINKS.items():
            if kind == "outside":
                rels += [rel] if not rel.startswith("sub/") else [w + rel[3:] for w in ["sub"] + walked]
        return sorted("Outside " + os.path.join(path, rel) for rel in rels)

    def make(self, base):
        top = self.tree({"a": "a", "sub/b": "b"}, top=os.path.join(base, "Top"))
        write(os.path.join(self.tmp, base, "outside", "o"), "o")
        write(os.path.join(self.tmp, base, "Topx", "x"), "x")
        os.symlink("../Top/sub", os.path.join(self.tmp, base, "outside", "back"))
        for rel, (target, _) in self.LINKS.items():
            os.symlink(target.replace("BASE", os.path.join(self.tmp, base)), os.path.join(top, rel))
        return top

    def test_links_to_folders_outside_the_tree_are_not_walked(self):
        # How the top folder is given: its own path, a link to it, a path through a
        # link to its parent. Each is resolved first; what it leads to is the tree.
        given = {
            "its path": lambda base: os.path.join(base, "Top"),
            "a link to it": lambda base: (os.symlink("Top", os.path.join(base, "L")), os.path.join(base, "L"))[1],
            "a link to its parent": lambda base: (os.symlink(".", os.path.join(base, "P")),
                                                  os.path.join(base, "P", "Top"))[1],
        }
        for title, give in given.items():
            with self.subTest(title):
                base = title.replace(" ", "_")
                top = self.make(base)
                path = give(os.path.join(self.tmp, base))
                outside = [snapshot(os.path.join(self.tmp, base, n)) for n in ["outside", "Topx"]]
                inside = folder_times(top)
                out, code = run("-md5", path, timeout=60)
                self.assertEqual(code, 0, out)
                lines = printed(out)
                said = [l.encode() for l in self.said(path)]
                self.assertEqual(sorted(l for l in lines if l.startswith(b"Outside ")), said)
                walked = []  # links to folders of the tree are not followed
                self.assertEqual(sorted(l for l in lines if not l.startswith(b"Outside ")),
                                 sorted([b"a", b"file inside", b"file out and back", b"file outside", b"b"] +
                                        [b"b"] * len(walked)))
                own = os.path.join(top, os.path.basename(path) + ".md5")  # named as the top folder was given
                self.assertEqual(sorted(read(own).splitlines(True)),
                                 sorted([line("md5", b"a", b"a"), line("md5", b"file inside", b"b"),
                                         line("md5", b"file out and back", b"b")]))
                for rel, (_, kind) in self.LINKS.items():  # nothing written through a link into the folder inside
                    if kind == "walked":
                        self.assertFalse(os.path.exists(os.path.join(top, "sub", os.path.basename(rel) + ".md5")))
                self.assertEqual([snapshot(os.path.join(self.tmp, base, n)) for n in ["outside", "Topx"]], outside)
                self.assertEqual(folder_times(top), inside)

    def test_quillmar_check_walks_by_the_same_rule(self):
        from test_check import check
        top = self.make("check")
        run("-md5", top)
        write(os.path.join(self.tmp, "check", "outside", "later"), "not this tree's")
        lines, code = check(top)
        self.assertEqual(code, 0, lines)
        self.assertEqual(sorted(l for l in lines if l.startswith("Outside ")), self.said(top))
        self.assertFalse([l for l in lines if "later" in l or "NEW" in l], lines)
        self.assertEqual(lines[-1], "4 files: 4 ok, 0 failed, 0 missing, 0 new")


@unittest.skipIf(WINDOWS, "POSIX names")
class ControlCharacters(TreeTest):
    def test_no_name_reaches_the_terminal_as_a_control_character(self):
        top = self.tree({"bell\x07file": "b", "esc\x1b[31mdir/f": "f", "ok": "o"}, top="T\x1bop")
        write(self.path("outside", "o"), "o")
        os.symlink("..", os.path.join(top, "esc\x1b[31mdir", "loop\x07"))
        os.symlink("../outside", os.path.join(top, "out\x1b]0;title\x07"))
        os.symlink("gone\x1b[2J", os.path.join(top, "gone\x1b[2J"))  # a link to itself cannot be opened
        os.mkfifo(os.path.join(top, "fifo\x7f"))
        os.mkdir(os.path.join(top, "esc\x1b[31mdir", "esc\x1b[31mdir.md5"))  # stands under a digest file's name
        out, code = run("-md5", top)
        self.assertEqual(code, 4)
        shown = printable(top.encode())
        expected = [b"bell?file", b"ok", b"gone?[2J", b"Loop " + shown + b"/esc?[31mdir/loop?",
                    b"Outside " + shown + b"/out?]0;title?", b"Open " + shown + b"/gone?[2J", b"Skipped fifo?",
                    b"Create " + shown + b"/esc?[31mdir/esc?[31mdir.md5"]
        self.assertEqual(sorted(printed(out)), sorted(expected))
        self.assertEqual(read(os.path.join(top, "T\x1bop.md5")).count(b"bell\x07file"), 1)

        out, code = run("-md5", self.path("no\x1bsuch\nfolder"))
        self.assertEqual((out, code), (BANNER + b"Open " + printable(self.path("no\x1bsuch\nfolder").encode()) + b"\n", 4))


@unittest.skipIf(WINDOWS, "OpenSSL is the POSIX build's digest provider")
class OpenSSLConfiguration(TreeTest):
    def test_a_hostile_openssl_conf_changes_nothing(self):
        configs = {
            "only the null provider": "openssl_conf = init\n[init]\nproviders = p\n[p]\nnull = n\n[n]\nactivate = 1\n",
            "FIPS digests only": "openssl_conf = init\n[init]\nalg_section = a\n[a]\ndefault_properties = fips=yes\n",
            "not a configuration": "[ nothing here\n= =\n",
            "a missing file": None,
        }
        files = {"a": "alpha", "big": os.urandom(200000)}
        for title, text in configs.items():
            with self.subTest(title):
                conf = self.path(title.replace(" ", "_") + ".cnf")
                if text is not None:
                    write(conf, text)
                top = self.tree(files, top=title.replace(" ", "_") + "/Top")
                env = dict(os.environ, OPENSSL_CONF=conf)
                out, code = run(*["-" + a for a in ALL], top, env=env)
                self.assertEqual(code, 0, out)
                self.assertEqual(sorted(printed(out)), [b"a", b"big"])
                for alg in ALL:
                    content = read(os.path.join(top, "Top." + alg))
                    self.assertEqual(sorted(content.splitlines(True)),
                                     sorted(line(alg, n.encode(), d if isinstance(d, bytes) else d.encode())
                                            for n, d in files.items()), alg)


@unittest.skipIf(WINDOWS, "POSIX trees")
class DeepTrees(TreeTest):
    def setUp(self):
        super().setUp()
        # Python's own tree removal recurses; rm does not mind the depth.
        self.addCleanup(subprocess.run, ["rm", "-rf", self.tmp])

    def check_chain(self, top, names, contents, algs):
        for level, fd in walk_chain(top, names):
            self.assertEqual(os.stat(fd).st_mtime_ns, OLD_TIME + level * 1000000007, level)
            for alg in algs:
                expected = line(alg, b"f", contents[level]) if contents[level] is not None else None
                self.assertEqual(read_at(fd, names[level] + "." + alg), expected, (level, alg))

    def test_a_tree_2000_folders_deep_is_walked_to_the_bottom(self):
        depth = 2000
        # Each level holds its listing and up to one digest file per algorithm open.
        needed = depth * (1 + len(DEFAULT)) + 100
        if resource.getrlimit(resource.RLIMIT_NOFILE)[1] < needed:
            self.skipTest("needs %d open files" % needed)
        top = self.path("Top")
        os.mkdir(top)
        names = ["d"] * depth
        contents = [str(level).encode() for level in range(depth)]
        make_chain(top, names, lambda level: contents[level])
        top_time = os.stat(top).st_mtime_ns
        out, code = run(top, timeout=300)
        self.assertEqual(code, 0)
        self.assertEqual(out, BANNER + b"f\n" * depth)
        self.assertEqual(os.stat(top).st_mtime_ns, top_time)
        self.check_chain(top, names, contents, DEFAULT)

    def test_links_at_every_level_cost_what_the_folders_cost(self):
        """A minute or more on a busy machine: two chains of 2,000 folders are made and
        each is walked twice."""
        # Two links to files per level ("l" -> f, "up" -> ../f): whether each
        # leads inside is told from the levels the walk holds, not by climbing
        # to the top, so 2,000 levels with links cost about what they cost
        # without (once took 150 times as long). The bound is 4 times, plus a
        # second for a loaded machine; each time is the better of two runs.
        depth = 2000
        plain, linked = self.path("plain"), self.path("linked")
        for top, links in [(plain, False), (linked, True)]:
            os.mkdir(top)
            make_chain(top, ["d"] * depth, lambda level: b"%d" % level)
            if links:
                for level, fd in walk_chain(top, ["d"] * depth):
                    os.symlink("f", "l", dir_fd=fd)
                    if level:  # the top holds no file
                        os.symlink("../f", "up", dir_fd=fd)

        def timed(command, top):
            best = None
            for _ in range(2):
                for fd_level, fd in walk_chain(top, ["d"] * depth):
                    for name in os.listdir(fd):
                        if name.endswith(".md5") and command is PROGRAM:
                            os.unlink(name, dir_fd=fd)
                start = time.monotonic()
                r = subprocess.run(command + ["-md5", top], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   timeout=600)
                seconds = time.monotonic() - start
                self.assertEqual(r.returncode, 0, r.stdout[-300:])
                self.assertNotIn(b"Outside", r.stdout)
                best = seconds if best is None else min(best, seconds)
            return best, r.stdout

        for command in [PROGRAM, CHECK]:
            with self.subTest(command[-1]):
                plain_seconds, out = timed(command, plain)
                linked_seconds, linked_out = timed(command, linked)
                lines = linked_out.split(b"\n")
                if command is PROGRAM:
                    hashed = [l for l in lines if l in (b"f", b"l", b"up")]
                else:
                    hashed = [l for l in lines if l.endswith(b": OK")]
                self.assertEqual(len(hashed), 3 * depth - 1, linked_out[-300:])
                self.assertLess(linked_seconds, 4 * plain_seconds + 1.0, (linked_seconds, plain_seconds))

    def test_running_out_of_open_files_ends_the_run(self):
        # Passing a folder or digest file over for want of descriptors would
        # leave part of the tree unhashed with exit code 0.
        top = self.path("Top")
        os.mkdir(top)
        depth = 60
        make_chain(top, ["d"] * depth, lambda level: b"%d" % level)
        # Each folder's file is listed before its subfolder, so the folders above
        # the one where the descriptors run out hold digest files by then.
        firsts = [list_before(fd, "f", "d") for level, fd in walk_chain(top, ["d"] * (depth - 1))]
        for level, fd in walk_chain(top, ["d"] * depth):
            os.utime(fd, ns=(OLD_TIME, OLD_TIME + level * 1000000007))
        top_time = os.stat(top).st_mtime_ns

        def limit():
            resource.setrlimit(resource.RLIMIT_NOFILE, (64, 64))

        out, code = run(top, preexec_fn=limit)
        self.assertEqual(code, 1)
        self.assertTrue(out.endswith(b"Too many open files\n"), out[-200:])
        # The stop still puts back the time of every folder it had entered.
        self.assertEqual(os.stat(top).st_mtime_ns, top_time)
        for level, fd in walk_chain(top, ["d"] * depth):
            self.assertEqual(os.stat(fd).st_mtime_ns, OLD_TIME + level * 1000000007, level)
            if level < 2:  # the folders under the top got their digest files before the stop
                self.assertEqual(read_at(fd, "d.sfv"), line("sfv", firsts[level].encode(), b"%d" % level), level)

    def test_paths_beyond_8000_bytes_are_walked(self):
        names = ["%02d" % level + "\u00e9" * 100 + "n" * 18 for level in range(38)]  # 220 bytes each
        top = self.path("Top")
        os.mkdir(top)
        contents = [b"%d" % level if level % 5 == 0 or level > 32 else None for level in range(len(names))]
        make_chain(top, names, lambda level: contents[level])
        self.assertGreater(len(top) + sum(len(n.encode()) + 1 for n in names), 8000)
        top_time = os.stat(top).st_mtime_ns
        out, code = run(*["-" + a for a in ALL], top, timeout=120)
        self.assertEqual(code, 0)
        self.assertEqual(out, BANNER + b"f\n" * sum(c is not None for c in contents))
        self.assertEqual(os.stat(top).st_mtime_ns, top_time)
        self.check_chain(top, names, contents, ALL)

    def test_the_walk_stops_at_the_string_bound_and_goes_on(self):
        bound = 32767
        names = ["%03d" % level + "n" * 247 for level in range(140)]  # 250 bytes each
        top = self.path("Top")
        os.mkdir(top)
        make_chain(top, names, lambda level: b"x")
        lengths = [len(top) + (level + 1) * 251 for level in range(len(names))]
        walked = [n <= bound for n in lengths]
        first_passed = walked.index(False)
        out, code = run("-sfv", top, timeout=120)
        self.assertEqual(code, 4)  # digest files that could not be created
        # A level is hashed when both its digest file's path and the file's path fit the bound;
        # a level walked whose digest file's path passes it says so.
        hashed = [w and n + 1 + 250 + 4 <= bound for w, n in zip(walked, lengths)]
        not_created = [b"Create " + os.path.join(top, *names[:level + 1], names[level] + ".sfv").encode()
                       for level in range(len(names)) if walked[level] and not hashed[level]]
        self.assertTrue(not_created)
        self.assertEqual(sorted(printed(out)),
                         sorted([b"Skipped " + names[first_passed].encode()] + [b"f"] * sum(hashed) + not_created))
        for level, fd in walk_chain(top, names):
            self.assertEqual(os.stat(fd).st_mtime_ns, OLD_TIME + level * 1000000007, level)
            self.assertEqual(read_at(fd, names[level] + ".sfv") is not None, hashed[level], level)


@unittest.skipIf(WINDOWS, "POSIX entry kinds")
class SpecialEntries(TreeTest):
    def test_fifos_sockets_and_devices_are_skipped_without_hanging(self):
        top = self.tree({"plain": "p", "sub/inner": "i"})
        os.mkfifo(os.path.join(top, "fifo"))
        os.mknod(os.path.join(top, "socket"), stat.S_IFSOCK | 0o600)
        os.symlink("fifo", os.path.join(top, "link to fifo"))
        os.mkfifo(os.path.join(top, "sub", "pipe.md5"))  # a digest extension: passed over silently
        skipped = [b"fifo", b"socket", b"link to fifo"]
        try:
            os.mknod(os.path.join(top, "zero"), stat.S_IFCHR | 0o600, os.makedev(1, 5))
            os.mknod(os.path.join(top, "loop"), stat.S_IFBLK | 0o600, os.makedev(7, 0))
            os.symlink("/dev/zero", os.path.join(top, "link to zero"))
            skipped += [b"zero", b"loop", b"link to zero"]
        except PermissionError:
            pass  # no device nodes without CAP_MKNOD
        times = folder_times(top)
        out, code = run("-sfv", "-md5", top, timeout=60)
        self.assertEqual(code, 0)
        lines = printed(out)
        self.assertEqual(sorted(lines), sorted([b"plain", b"inner"] + [b"Skipped " + n for n in skipped]))
        self.assertEqual(read(os.path.join(top, "Top.md5")), line("md5", b"plain", b"p"))
        self.assertEqual(read(os.path.join(top, "sub", "sub.sfv")), line("sfv", b"inner", b"i"))
        self.assertEqual(folder_times(top), times)


class LongListings(TreeTest):
    def test_a_folder_listed_in_many_turns_gets_every_line(self):
        """A minute or more under wine on a busy machine: 3,000 files are hashed, each
        opened and read through wine's server."""
        # About 380 KB of entries: many turns of the listing's buffer, with
        # entries of every length from 90 to 119 bytes.
        files = {"%04d" % i + "n" * (86 + i % 30): "%d" % i for i in range(3000)}
        top = self.tree(files)
        self.assertEqual(len(os.listdir(top)), len(files))
        out, code = run("-md5", top)
        self.assertEqual(code, 0)
        self.assertEqual(sorted(printed(out)), sorted(name.encode() for name in files))
        text = read(os.path.join(top, "Top.md5"))
        self.assertEqual(sorted(text.splitlines(keepends=True)),
                         sorted(line("md5", name.encode(), content.encode()) for name, content in files.items()))


def evict(top):
    """Drops the tree's files from the page cache where the file system lets
    go of them (not tmpfs): folders are read ahead only after a read waited."""
    for dirpath, _, names in os.walk(top):
        for n in names:
            p = os.path.join(dirpath, n)
            if os.path.isfile(p) and not os.path.islink(p):
                fd = os.open(p, os.O_RDONLY)
                os.fsync(fd)
                os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
                os.close(fd)


@unittest.skipIf(WINDOWS, "the read-ahead of a folder's next files is POSIX's")
class ReadAhead(TreeTest):
    def test_a_cached_tree_is_not_read_ahead(self):
        # Every file was just written, so it is in memory: the walk opens each
        # once, and no helper opens one a second time to ask for it, not even
        # while the walk is held on its second file, where reading ahead would
        # start.
        top = self.tree({"f%02d" % i: "x" * 5000 for i in range(40)})
        order = os.listdir(top)
        second, last = OpenGate(os.path.join(top, order[1])), OpenGate(os.path.join(top, order[-1]))
        opens = 0
        p = subprocess.Popen(PROGRAM + ["-md5", top], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            second.wait(60, p)
            deadline = time.monotonic() + 1
            while time.monotonic() < deadline:
                if select.select([last.fd], [], [], 0.05)[0]:
                    last.wait()
                    last.release()
                    opens += 1
            second.release()
            while p.poll() is None or select.select([last.fd], [], [], 0.2)[0]:
                if select.select([last.fd], [], [], 0.05)[0]:
                    last.wait()
                    last.release()
                    opens += 1
            out, _ = p.communicate(timeout=60)
        finally:
            if p.poll() is None:
                p.kill()
                p.communicate()
            second.close()
            last.close()
        self.assertEqual(p.returncode, 0)
        self.assertEqual(len(printed(out)), 40)
        self.assertEqual(opens, 1)

    def test_many_folders_of_several_files_hold_no_descriptor_each(self):
        # Each folder of several files is read ahead from a listing of its own:
        # one kept per folder would end the run with "Too many open files".
        files = {"d%03d/f%d" % (d, f): "%d.%d" % (d, f) for d in range(150) for f in range(3)}
        top = self.tree(files)
        self.assertEqual(len(os.listdir(top)), 150)
        evict(top)

        def limit():
            resource.setrlimit(resource.RLIMIT_NOFILE, (40, 40))

        out, code = run("-md5", top, preexec_fn=limit)
        self.assertEqual(code, 0, out[-200:])
        self.assertEqual(len(printed(out)), len(files))
        for d in range(150):
            name = b"d%03d" % d
            expected = {line("md5", b"f%d" % f, b"%d.%d" % (d, f)) for f in range(3)}
            text = read(os.path.join(top, name.decode(), name.decode() + ".md5"))
            self.assertEqual(set(text.splitlines(keepends=True)), expected, name)

    def test_update_opens_no_file_its_digest_files_list(self):
        # -update reads only the files its digest files lack; reading the
        # listed ones ahead would load the disk for nothing.
        top = self.tree({"f%02d" % i: "x" for i in range(40)})
        self.assertEqual(run("-md5", top)[1], 0)
        for i in range(3):
            write(os.path.join(top, "new%d" % i), "n" * (4 << 20))
        names = os.listdir(top)
        second_new = sorted(names.index("new%d" % i) for i in range(3))[1]
        listed_after = [n for n in names[second_new + 1:] if n.startswith("f")]
        self.assertTrue(listed_after, names)  # a listed file the walk meets after its second new file
        gate = OpenGate(os.path.join(top, listed_after[0]))
        opened = False
        p = subprocess.Popen(PROGRAM + ["-md5", "-update", top], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            while p.poll() is None:  # an open held by the gate is seen, then let go
                if select.select([gate.fd], [], [], 0.05)[0]:
                    gate.wait()
                    gate.release()
                    opened = True
            out, _ = p.communicate(timeout=60)
        finally:
            if p.poll() is None:
                p.kill()
                p.communicate()
            gate.close()
        self.assertEqual(p.returncode, 0)
        self.assertEqual(sorted(printed(out)), [b"new0", b"new1", b"new2"])
        self.assertFalse(opened, "a listed file was opened")

    def test_no_fifo_is_opened_ahead(self):
        # Opening a FIFO for reading would release a writer waiting on it. The
        # FIFO is listed soon after the second file, where reading ahead starts,
        # and the files take the walk long enough for the helper to come to it.
        top = self.tree({"f%02d" % i: "x" * (1 << 20) for i in range(40)})
        for attempt in range(100):
            fifo = os.path.join(top, "pipe%d" % attempt)
            os.mkfifo(fifo)
            # tmpfs lists the newest entry first: five files renamed after the
            # FIFO come before it there (on ext4 the names' hashes move them).
            for name in [n for n in os.listdir(top) if n.startswith("f")][:5]:
                os.rename(os.path.join(top, name), os.path.join(top, name + "r"))
            if 3 <= os.listdir(top).index(os.path.basename(fifo)) <= 10:
                break
            os.unlink(fifo)
        else:
            self.fail("no FIFO name was listed soon after the second file")
        evict(top)
        writer = subprocess.Popen([sys.executable, "-c", "import os, sys; os.open(sys.argv[1], os.O_WRONLY)", fifo])
        self.addCleanup(writer.wait)
        self.addCleanup(writer.kill)
        for _ in range(500):  # until the writer waits for a reader
            with open("/proc/%d/wchan" % writer.pid) as f:
                if f.read() == "wait_for_partner":
                    break
            time.sleep(0.01)
        else:
            self.fail("the writer never came to wait on the FIFO")
        out, code = run("-md5", top)
        self.assertEqual(code, 0)
        self.assertIn(b"Skipped " + os.path.basename(fifo).encode(), printed(out))
        self.assertEqual(len(printed(out)), 41, printed(out))
        self.assertIsNone(writer.poll(), "the FIFO's writer was released")


@unittest.skipIf(WINDOWS, "POSIX names")
class Names(TreeTest):
    NAMES = [b"n" * 255, ("\u00e9" * 127 + "n").encode(), "\U0001F600 \u4e2d\u6587".encode(),
             b"bad\xff\xfe name", b"cut \xc3", b"\xe9t\xe9 latin-1", b" lead", b"trail ", b"  both  ",
             b"-dash", b"-md5", b"--", b"tab\there", b"back\\slash", b";semi", b"#hash", b"star*?"]
    BROKEN = [b"line\nfeed", b"carriage\rreturn", b"\n"]

    def make(self, folder_name):
        top = self.path(os.fsdecode(folder_name))
        os.mkdir(top)
        for name in self.NAMES + self.BROKEN:
            write(os.path.join(os.fsencode(top), name), name)
        return top

    def test_each_line_holds_the_name_as_its_bytes(self):
        for folder_name in [b"Top", b"caf\xc3\xa9", b"bad\xff", b"-dash folder"]:
            with self.subTest(folder=folder_name):
                top = self.make(folder_name)
                set_mtime_ns(top, OLD_TIME)
                out, code = run(*["-" + a for a in ALL], top)
                self.assertEqual(code, 0)
                lines = printed(out)
                shown = [b"Skipped line?feed", b"Skipped carriage?return", b"Skipped ?"]
                # Printed with control characters as '?'; written as they are.
                by_shown = {printable(n): n for n in self.NAMES}
                self.assertEqual(sorted(lines), sorted(list(by_shown) + shown))
                order = [by_shown[l] for l in lines if not l.startswith(b"Skipped ")]
                for alg in ALL:
                    content = read(os.path.join(os.fsencode(top), folder_name + b"." + alg.encode()))
                    self.assertEqual(content, b"".join(line(alg, n, n) for n in order), alg)
                self.assertEqual(os.stat(top).st_mtime_ns, OLD_TIME)

    @unittest.skipIf(not shutil.which("rhash"), "needs rhash")
    def test_checkers_find_every_file_again(self):
        top = self.make(b"Top")
        out, code = run(*["-" + a for a in ALL], top)
        self.assertEqual(code, 0)
        for alg in ALL:
            digest = "Top." + alg
            if alg != "sfv":
                r = subprocess.run([alg + "sum", "-c", "--strict", digest], cwd=top, capture_output=True)
                self.assertEqual(r.returncode, 0, (digest, r.stdout, r.stderr))
            # rhash cannot read a name with a space at either end or a backslash,
            # and an .sfv line that begins with ';' or '#' is a comment to it.
            r = subprocess.run(["rhash", "-c", digest], cwd=top, capture_output=True)
            found = {l.rstrip()[:-2].rstrip() for l in r.stdout.splitlines() if l.rstrip().endswith(b" OK")}
            readable = [n for n in self.NAMES if n.strip(b" ") == n and b"\\" not in n
                        and not (alg == "sfv" and n[:1] in (b";", b"#"))]
            self.assertEqual(sorted(n for n in readable if n not in found), [], (digest, r.stdout))

    def test_a_folder_name_too_long_for_its_digest_files(self):
        # 255 bytes plus ".sfv" is beyond the longest name a folder may hold: no digest
        # file can be created, which is said once per algorithm; its files are passed
        # over and the run goes on.
        top = self.tree({"n" * 255 + "/a": "a", "n" * 255 + "/a2": "a2", "ok/b": "b"})
        times = folder_times(top)
        out, code = run(top)
        self.assertEqual(code, 4)  # its digest files could not be created
        long_folder = os.path.join(top, "n" * 255, "n" * 255)
        self.assertEqual(sorted(printed(out)), sorted([b"b"] + [("Create %s.%s" % (long_folder, alg)).encode()
                                                               for alg in DEFAULT]))
        self.assertEqual(sorted(os.listdir(os.path.join(top, "n" * 255))), ["a", "a2"])
        self.assertEqual(folder_times(top), times)


def limit_file_size(size, ignore_signal=True):
    """A file-size limit (ulimit -f) for the program; the signal that passing it
    sends is ignored, or left to its default action (which ends a process)."""
    def apply():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN if ignore_signal else signal.SIG_DFL)
        resource.setrlimit(resource.RLIMIT_FSIZE, (size, size))
    return apply


def as_nobody():
    return ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"]


def failing_read(path):
    """A command prefix under which the regular file at path reads as the program's
    own memory file (/proc/<pid>/mem), whose read at offset 0 fails: bound over it in a mount
    namespace of the program's own (a link there would lead out of the tree)."""
    if os.geteuid() != 0 or not shutil.which("unshare"):
        raise unittest.SkipTest("a bind mount needs root")
    return ["unshare", "-m", "--propagation", "private", "sh", "-c", 'mount --bind /proc/$$/mem "$0" && exec "$@"',
            path]


@unittest.skipIf(WINDOWS, "POSIX faults")
class Faults(TreeTest):
    def test_a_full_disk_leaves_only_whole_lines_in_every_digest_file(self):
        files = {"file%02d" % i: os.urandom(i * 3) for i in range(12)}
        # Room for no whole line (one byte: a limit of 0 stops ThreadSanitizer's own start);
        # for exactly two .sfv lines of 17 bytes; lines cut in several files.
        cases = [(ALL, 1), (["sfv"], 17 * 2), (ALL, 100), (ALL, 131 + 6)]
        for algs, size in cases:
            for ignored in [True, False]:  # SIGXFSZ ignored by the caller, or left at its default
                with self.subTest(algs=algs, size=size, ignored=ignored):
                    top = self.tree(files, top="%s%d%s/Top" % (len(algs), size, ignored))
                    os.mkdir(os.path.join(top, "sub"))  # a folder entered and left before the stop
                    times = folder_times(top)
                    out, code = run(*["-" + a for a in algs], top, preexec_fn=limit_file_size(size, ignored))
                    self.assertEqual(code, 5)
                    self.assertTrue(out.endswith(b"\nWriteFile\n"), out)
                    order = [n.decode() for n in printed(out)[:-1]]
                    for alg in algs:
                        # A digest file that got no line is not left behind.
                        digest = os.path.join(top, "Top." + alg)
                        content = read(digest) if os.path.exists(digest) else b""
                        expected = b"".join(line(alg, n.encode(), files[n]) for n in order)
                        self.assertLessEqual(len(content), size)
                        self.assertTrue(expected.startswith(content), alg)
                        self.assertTrue(content == b"" or content.endswith(b"\r\n"), alg)
                    self.assertEqual(folder_times(top), times)

    def test_a_file_that_changes_between_listing_and_opening(self):
        # The test holds quillmar's creation of the digest file, which comes after the
        # file was listed and before it is opened, and changes the file meanwhile.
        changes = {
            "vanished": lambda p: os.unlink(p),
            "replaced by a fifo": lambda p: (os.unlink(p), os.mkfifo(p)),
            "replaced by a folder": lambda p: (os.unlink(p), os.mkdir(p)),
            "replaced by a link to a device": lambda p: (os.unlink(p), os.symlink("/dev/zero", p)),
            "replaced by a link out of the tree": lambda p: (os.unlink(p), write(os.path.dirname(p) + "x", "elsewhere"),
                                                             os.symlink(os.path.dirname(p) + "x", p)),
        }
        for title, change in changes.items():
            with self.subTest(title):
                top = self.tree({"victim": "data", "Top.md5": ""}, top=title.replace(" ", "_") + "/Top")
                victim = os.path.join(top, "victim")
                gate = OpenGate(os.path.join(top, "Top.md5"))
                p = subprocess.Popen(PROGRAM + ["-md5", top], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                try:
                    try:
                        self.assertEqual(gate.wait(), p.pid)
                        change(victim)
                    finally:
                        gate.release()
                    out, _ = p.communicate(timeout=60)
                finally:
                    if p.poll() is None:  # a hang: end it, the test has failed
                        p.kill()
                        p.communicate()
                    gate.close()
                # A link that leads out of the tree is not followed, wherever it leads.
                said, exit_code = (b"Outside", 0) if "link" in title else (b"Open", 4)
                self.assertEqual(p.returncode, exit_code)
                self.assertEqual(out, BANNER + b"victim\n" + said + b" " + victim.encode() + b"\n")

    @unittest.skipIf(not shutil.which("setpriv"), "needs setpriv")
    def test_files_that_cannot_be_opened_or_read_leave_the_rest_of_the_run(self):
        # Run as nobody, so that a file nobody may read cannot be opened.
        os.chmod(self.tmp, 0o755)
        good = {"a": "alpha", "sub/b": "beta", "sub/deeper/c": "gamma", "z": "zed"}
        top = self.tree(good)
        bad = {  # name: (make it, the message)
            "itself": (lambda p: os.symlink("itself", p), "Open"),
            "sub/locked": (lambda p: (write(p, "secret"), os.chmod(p, 0)), "Open"),
        }
        for rel, (make, _) in bad.items():
            make(os.path.join(top, rel))
        os.symlink(self.path("gone"), os.path.join(top, "dangling"))  # no file to hash: not printed at all
        for dirpath, dirnames, filenames in os.walk(top):
            for n in [dirpath] + [os.path.join(dirpath, f) for f in filenames]:
                os.chown(n, 65534, 65534, follow_symlinks=False)
        for i, p in enumerate(sorted(folder_times(top))):
            set_mtime_ns(p, OLD_TIME + i * 1000000007)
        times = folder_times(top)
        out, code = self.run_as_nobody("-md5", top)
        self.assertEqual(code, 4, out)
        lines = printed(out)
        names = [os.path.basename(r).encode() for r in list(good) + list(bad)]
        messages = [("%s %s" % (m, os.path.join(top, r))).encode() for r, (_, m) in bad.items()]
        self.assertEqual(sorted(lines), sorted(names + messages))
        # Each message follows its file's progress line.
        for rel, (_, message) in bad.items():
            i = lines.index(("%s %s" % (message, os.path.join(top, rel))).encode())
            self.assertEqual(lines[i - 1], os.path.basename(rel).encode())
        for folder, files in {"": ["a", "z"], "sub": ["b"], "sub/deeper": ["c"]}.items():
            path = os.path.join(top, folder) if folder else top
            digest = os.path.join(path, os.path.basename(path) + ".md5")
            expected = [line("md5", f.encode(), good[os.path.join(folder, f)].encode()) for f in files]
            self.assertEqual(sorted(read(digest).splitlines(True)), sorted(expected), folder)
        self.assertEqual(folder_times(top), times)

    def test_a_read_that_fails_leaves_the_rest_of_the_run(self):
        top = self.tree({"a": "alpha", "sub/mem": "", "sub/b": "beta"})
        times = folder_times(top)
        mem = os.path.join(top, "sub", "mem")
        result = subprocess.run(failing_read(mem) + PROGRAM + ["-md5", top], stdout=subprocess.PIPE, timeout=60)
        self.assertEqual(result.returncode, 4, result.stdout)
        lines = printed(result.stdout)
        self.assertEqual(sorted(lines), sorted([b"a", b"b", b"mem", b"Read " + mem.encode()]))
        self.assertEqual(lines[lines.index(b"Read " + mem.encode()) - 1], b"mem")
        self.assertEqual(read(os.path.join(top, "Top.md5")), line("md5", b"a", b"alpha"))
        self.assertEqual(read(os.path.join(top, "sub", "sub.md5")), line("md5", b"b", b"beta"))
        self.assertEqual(folder_times(top), times)

    def test_a_digest_file_name_taken_by_something_else(self):
        outside = self.path("outside")
        # (how the name is taken, what a run says of it, what -update says): a digest
        # file is written only as the regular file standing under its name, that name
        # its one hard link. A file with content of its own is left alone silently,
        # and -update, which would add to it, passes it over: "a" gets no line there.
        obstacles = {
            "a folder": (lambda p: os.mkdir(p), "Create", "Create"),
            "a fifo": (lambda p: os.mkfifo(p), "Create", "Create"),
            "a dangling link": (lambda p: os.symlink(outside, p), "Create", "Create"),
            "a link to an empty file": (lambda p: (write(outside, b""), os.symlink(outside, p)), "Create", "Create"),
            "a link to a full file": (lambda p: (write(outside, b"kept"), os.symlink(outside, p)), "Create", "Create"),
            "a hard link to an empty file": (lambda p: (write(outside, b""), os.link(outside, p)), "Create", "Create"),
            "a hard link to a full file": (lambda p: (write(outside, b"kept"), os.link(outside, p)), None, "Skipped"),
        }
        for title, (make, said, said_update) in obstacles.items():
            with self.subTest(title):
                if os.path.lexists(outside):
                    os.unlink(outside)
                top = self.tree({"a": "alpha"}, top=title.replace(" ", "_") + "/Top")
                digest = os.path.join(top, "Top.md5")
                make(digest)
                before = read(outside) if os.path.exists(outside) else None
                kind = os.lstat(digest).st_mode
                times = folder_times(top)
                # The second run finds "a" in Top.sha1 already: it hashes nothing.
                for options, message, hashed in [(["-md5", "-sha1"], said, b"a\n"),
                                                 (["-md5", "-sha1", "-update"], said_update, b"")]:
                    out, code = run(*options, top, timeout=60)
                    report = b"%s %s\n" % (message.encode(), digest.encode()) if message else b""
                    # A digest file that could not be created leaves the folder without its lines.
                    self.assertEqual((out, code), (BANNER + report + hashed, 4 if message else 0), options)
                    self.assertEqual(read(os.path.join(top, "Top.sha1")), line("sha1", b"a", b"alpha"))
                    self.assertEqual(os.lstat(digest).st_mode, kind)
                    self.assertEqual(read(outside) if os.path.exists(outside) else None, before)
                    self.assertEqual(folder_times(top), times)

    def test_closed_standard_streams_never_reach_a_digest_file(self):
        # A descriptor number left free by a closed stream is the next one a file
        # gets; progress lines must not land in a digest file that took it.
        for closed in [(1,), (0, 1, 2)]:
            with self.subTest(closed=closed):
                top = self.tree({"a": "alpha", "sub/b": "beta"}, top="closed%d/Top" % len(closed))

                def close():
                    for fd in closed:
                        os.close(fd)

                _, code = run("-md5", top, preexec_fn=close)
                self.assertEqual(code, 0)
                self.assertEqual(read(os.path.join(top, "Top.md5")), line("md5", b"a", b"alpha"))
                self.assertEqual(read(os.path.join(top, "sub", "sub.md5")), line("md5", b"b", b"beta"))

    @unittest.skipIf(not shutil.which("setpriv"), "needs setpriv")
    def test_folders_that_cannot_be_listed(self):
        # Root lists any folder, so quillmar runs as nobody here.
        os.chmod(self.tmp, 0o755)
        top = self.tree({"a": "a", "mine/x": "x", "roots/y": "y", "z/b": "b"})
        for dirpath, dirnames, filenames in os.walk(top):
            for n in [dirpath] + [os.path.join(dirpath, f) for f in filenames]:
                os.chown(n, 65534, 65534)
        os.chown(os.path.join(top, "roots"), 0, 0)
        for locked in ["mine", "roots"]:
            os.chmod(os.path.join(top, locked), 0)
        times = folder_times(top)
        out, code = self.run_as_nobody("-md5", top)
        self.assertEqual(code, 4, out)  # part of the tree has no digest lines
        # Each locked folder is named; nothing was written there, so no time restore
        # is tried (on the folder that is not nobody's it would fail).
        skipped = [b"Skipped " + os.path.join(top, n).encode() for n in ["mine", "roots"]]
        self.assertEqual(sorted(printed(out)), sorted(skipped + [b"a", b"b"]))
        self.assertEqual(read(os.path.join(top, "Top.md5")), line("md5", b"a", b"a"))
        self.assertEqual(read(os.path.join(top, "z", "z.md5")), line("md5", b"b", b"b"))
        self.assertEqual(folder_times(top), times)

        # The top folder itself: a failure, and its time is left alone too.
        roots = os.path.join(top, "roots")
        out, code = self.run_as_nobody("-md5", roots + "/")
        self.assertEqual((out, code), (BANNER + b"Open " + roots.encode() + b"\n", 4))
        os.chmod(roots, 0o755)
        self.assertEqual(os.listdir(roots), ["y"])
        self.assertEqual(folder_times(top), times)

    def run_as_nobody(self, *args):
        result = subprocess.run(as_nobody() + PROGRAM + list(args), stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, timeout=60)
        return result.stdout, result.returncode


class FullDisk(TreeTest):
    """A real full disk: a 16 KiB tmpfs (four pages) mounted inside the test's folder.
    Digest files take pages as they grow; the write that needs a page when none is
    left stores part of its line and fails."""

    def full_disk(self, name):
        if os.geteuid() != 0 or not shutil.which("mount"):
            self.skipTest("mounting a tmpfs needs root")
        disk = self.path(name)
        os.mkdir(disk)
        if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=16k", "tmpfs", disk],
                          stderr=subprocess.DEVNULL).returncode != 0:
            self.skipTest("tmpfs cannot be mounted here")
        self.addCleanup(subprocess.run, ["umount", disk])
        return disk

    @unittest.skipIf(WINDOWS or not shutil.which("setpriv"), "POSIX faults; needs setpriv")
    def test_a_run_that_can_create_no_digest_file_says_so_in_its_exit_code(self):
        # A disk without a free inode, and a user who may write nowhere: every folder
        # reports its digest file, nothing is hashed for nothing, and no folder time
        # is touched (so none fails to be set).
        def no_inode_left(top):
            disk = self.path("inodes")
            os.mkdir(disk)
            if subprocess.run(["mount", "-t", "tmpfs", "-o", "nr_inodes=5", "tmpfs", disk],
                              stderr=subprocess.DEVNULL).returncode != 0:
                self.skipTest("tmpfs cannot be mounted here")
            self.addCleanup(subprocess.run, ["umount", disk])
            os.mkdir(os.path.join(disk, "Top"))  # the disk's root, Top, sub, a and b: all five inodes
            write(os.path.join(disk, "Top", "a"), "a")
            write(os.path.join(disk, "Top", "sub", "b"), "b")
            with self.assertRaises(OSError):
                write(os.path.join(disk, "Top", "probe"))
            return os.path.join(disk, "Top"), []

        def writes_nowhere(top):
            os.chmod(self.tmp, 0o755)
            write(os.path.join(top, "a"), "a")
            write(os.path.join(top, "sub", "b"), "b")
            return top, as_nobody()

        for title, make in {"no inode left": no_inode_left, "a user who may write nowhere": writes_nowhere}.items():
            with self.subTest(title):
                if os.geteuid() != 0:
                    self.skipTest("needs root (a mount, another user)")
                top, prefix = make(self.path(title.replace(" ", "_"), "Top"))
                times = folder_times(top)
                r = subprocess.run(prefix + PROGRAM + ["-md5", "-sha1", top], stdout=subprocess.PIPE, timeout=60)
                expected = [("Create %s/%s.%s" % (folder, os.path.basename(folder), alg)).encode()
                            for folder in [top, os.path.join(top, "sub")] for alg in ["md5", "sha1"]]
                self.assertEqual((sorted(printed(r.stdout)), r.returncode), (sorted(expected), 4))
                self.assertEqual(folder_times(top), times)

    def test_a_full_disk_leaves_only_whole_lines_in_every_digest_file(self):
        # Empty files take no page: only the digest files fill the disk. One file
        # grows over all four pages; three take one each and the fourth goes to
        # whichever grows first; five take more pages than there are.
        names = ["file%03d" % i for i in range(150)]
        for algs in [["sha512"], ["sfv", "md5", "sha256"], ALL]:
            with self.subTest(algs=algs):
                top = os.path.join(self.full_disk("-".join(algs)), "Top")
                for n in names:
                    write(os.path.join(top, n))
                out, code = run(*["-" + a for a in algs], top, timeout=60)
                self.assertEqual(code, 5, out)
                self.assertTrue(out.endswith(b"\nWriteFile\n"), out)
                order = printed(out)[:-1]
                for alg in algs:
                    digest = os.path.join(top, "Top." + alg)
                    content = read(digest) if os.path.exists(digest) else b""
                    expected = b"".join(line(alg, n, b"") for n in order)
                    self.assertTrue(expected.startswith(content), alg)
                    # A digest file whose first line the disk refused is removed, never left empty.
                    self.assertTrue(not os.path.exists(digest) or content.endswith(b"\r\n"), (alg, content[-200:]))


if __name__ == "__main__":
    unittest.main()
