"""A tree that changes while quillmar and quillmar-check walk it: a subfolder
swapped for a link to a folder outside the tree, a file swapped for a link or a
FIFO, a digest file's name taken by a link. Each swap is made at a known moment
(the program held on its open of an earlier file) and again by a racing process
in a bounded loop. The folder "outside" and everything else the swaps lead to
lie in the test's own temporary folder; none of it may change.

Runs against the Linux build and, with QUILLMAR_WINDOWS=1, the Windows builds
under wine64.
"""
import glob
import hashlib
import os
import shutil
import stat
import subprocess
import sys
import time
import unittest

from harness import BANNER, PROGRAM, SEP, WINDOWS, TreeTest, argument, guard_wine_prefix, native_path, read, run, \
    set_mtime_ns, write
from test_check import CHECK, CHECK_BANNER, check_argument
from test_robustness import OpenGate, evict, snapshot

OUTSIDE_TIME = 1200000000111111111
SECRET = b"root only"
SECRET_MD5 = hashlib.md5(SECRET).hexdigest().encode()


# Files made before and after the entry a test swaps: whatever order the file
# system lists them in, one of them comes before it.
GATES = [b"g1", b"g2", b"g3", b"g4", b"g5", b"g6"]


def around(name, content):
    """A tree's files: the entry name between the gates."""
    files = {g.decode(): g.decode() for g in GATES[:3]}
    files[name] = content
    files.update({g.decode(): g.decode() for g in GATES[3:]})
    return files


def all_files(top):
    return {os.path.join(d, f) for d, _, files in os.walk(top) for f in files}


def shown(path):
    """A path as the program prints it."""
    return native_path(path).encode()


def start(command, *args):
    """Starts the program (PROGRAM or CHECK) with args; its output is read by finish."""
    if WINDOWS:
        guard_wine_prefix()
    convert = check_argument if command is CHECK else argument
    return subprocess.Popen(command + [convert(a) for a in args], stdout=subprocess.PIPE, stderr=subprocess.PIPE)


def finish(p):
    """Waits for the program; returns (lines after the banner, exit code)."""
    try:
        out, _ = p.communicate(timeout=120)
    finally:
        if p.poll() is None:  # a hang: end it, the test has failed
            p.kill()
            p.communicate()
    if WINDOWS:
        out = out.replace(b"\r\n", b"\n")
    banner = CHECK_BANNER if out.startswith(CHECK_BANNER) else BANNER
    assert out.startswith(banner), out
    return out[len(banner):].split(b"\n")[:-1], p.returncode


def held_at_open(command, args, gate_path, change, events=OpenGate.FAN_OPEN_PERM):
    """Runs the program, holds it on its open (or first read) of gate_path, runs
    change(), lets it go on; returns (lines, exit code)."""
    gate = OpenGate(gate_path, events)
    p = start(command, *args)
    try:
        try:
            gate.wait(120, p)  # a loaded machine may take long to start wine
            change()
        finally:
            gate.close()  # every later open or read goes on unwatched
        return finish(p)
    finally:
        if p.poll() is None:
            p.kill()
            p.communicate()


class RaceTest(TreeTest):
    def make_outside(self):
        """The folder a swapped link leads to: it holds a secret file and a digest
        file listing names, and an odd time."""
        outside = self.path("outside")
        write(os.path.join(outside, "secret"), SECRET)
        write(os.path.join(outside, "sub.md5"), "0" * 32 + " listed-outside\r\n")
        os.chmod(outside, 0o700)
        set_mtime_ns(outside, OUTSIDE_TIME)
        return outside

    def met(self, top):
        """The names the program meets in top's tree, in its order (listing order
        is the file system's: a run of the program over the tree shows it, and
        what that run wrote is taken away again)."""
        before = all_files(top)
        lines, code = finish(start(PROGRAM, "-md5", top))
        for path in all_files(top) - before:
            os.unlink(path)
        return lines

    def gate_before(self, top, later):
        """The first of the gate files of top that the program meets before the
        entry later."""
        lines = self.met(top)
        self.assertIn(later.encode(), lines)
        met = [l.decode() for l in lines[:lines.index(later.encode())] if l in GATES]
        self.assertTrue(met, "this file system lists %s before every other file" % later)
        return os.path.join(top, met[0])


class HeldRaces(RaceTest):
    def test_a_subfolder_swapped_for_a_link_after_its_listing(self):
        # The walk is held on the open of a file listed before "sub"; meanwhile sub
        # goes away and a link to the folder outside takes its name. The walk
        # reaches the name with the listing's word that it is a folder.
        base = self.tmp
        for program in ["quillmar", "quillmar-check"]:
            with self.subTest(program):
                self.tmp = os.path.join(base, program)
                os.makedirs(self.tmp)
                top = self.tree(around("sub/s", "s"))
                outside = self.make_outside()
                gate = self.gate_before(top, "s")
                if program == "quillmar-check":
                    run("-md5", top)
                before = snapshot(outside)
                sub = os.path.join(top, "sub")

                def swap():
                    os.rename(sub, self.path("parked"))
                    os.symlink(outside, sub)

                command = PROGRAM if program == "quillmar" else CHECK
                lines, code = held_at_open(command, ["-md5", top], gate, swap)
                self.assertIn(b"Outside " + shown(sub), lines)
                self.assertFalse([l for l in lines if b"secret" in l or b"listed-outside" in l], lines)
                self.assertEqual(snapshot(outside), before)

    @unittest.skipIf(WINDOWS, "Windows refuses to rename a folder the walk holds without delete sharing; wine lets a "
                              "Unix process rename it and then resolves the handle's relative opens by its old path")
    def test_a_subfolder_swapped_for_a_link_while_it_is_walked(self):
        # Held on the open of sub's own file, the walk is inside sub when sub's
        # name is taken by a link to the folder outside: the time put back
        # after sub's walk goes to the folder walked, now parked, not to the
        # one the name leads to.
        top = self.tree({"sub/s": "s"})
        outside = self.make_outside()
        sub = os.path.join(top, "sub")
        sub_time = os.stat(sub).st_mtime_ns
        before = snapshot(outside)
        parked = self.path("parked")

        def swap():
            os.rename(sub, parked)
            os.symlink(outside, sub)

        lines, code = held_at_open(PROGRAM, ["-md5", top], os.path.join(sub, "s"), swap)
        self.assertEqual((lines, code), ([b"s"], 0))
        self.maxDiff = None  # the name of anything that appeared outside is the clue
        self.assertEqual(snapshot(outside), before)
        self.assertEqual(os.stat(parked).st_mtime_ns, sub_time)
        self.assertTrue(read(os.path.join(parked, "sub.md5")).endswith(b" s\r\n"))

    def test_a_file_swapped_after_its_listing(self):
        # Held on the open of the first file met; meanwhile the name of the
        # second is taken by something else. A link out of the tree is not
        # read; a FIFO is not waited on.
        swaps = {  # what takes its name: (make it, what is printed for it, exit code)
            "a link to a file outside": (lambda b, o: os.symlink(os.path.join(o, "secret"), b),
                                         lambda b: b"Outside " + shown(b), 0),
            "a fifo": (lambda b, o: os.mkfifo(b), lambda b: b"Open " + shown(b), 4),
        }
        base = self.tmp
        for title, (make, said, exit_code) in swaps.items():
            if WINDOWS and "fifo" in title:
                continue  # wine's server would wait on a FIFO's open, every program with it
            with self.subTest(title):
                self.tmp = os.path.join(base, title.replace(" ", "_"))
                os.makedirs(self.tmp)
                top = self.tree({g.decode(): g for g in GATES})
                outside = self.make_outside()
                order = self.met(top)
                self.assertEqual(sorted(order), GATES)
                gate, victim = order[0], order[1]  # held on the first file met, the second is swapped
                b = os.path.join(top, victim.decode())
                before = snapshot(outside)
                lines, code = held_at_open(PROGRAM, ["-md5", top], os.path.join(top, gate.decode()),
                                           lambda: (os.unlink(b), make(b, outside)))
                self.assertEqual(code, exit_code, lines)
                self.assertEqual(sorted(lines), sorted(GATES + [said(b)]))
                self.assertEqual(sorted(read(os.path.join(top, "Top.md5")).split(b"\r\n")[:-1]),
                                 sorted(hashlib.md5(g).hexdigest().encode() + b" " + g for g in GATES if g != victim))
                self.assertEqual(snapshot(outside), before)


class Changes(RaceTest):
    def test_a_file_that_changes_while_it_is_read(self):
        # Held on its first read, after it was opened: a digest of what is read
        # then would describe neither state of the file.
        def rewrite(p, mode, data):
            with open(p, mode) as f:
                f.write(data)

        def rewrite_keeping_time(p):
            # Its owner may set the last-write time back, but not the change time.
            before = os.stat(p)
            rewrite(p, "r+b", b"X" * 10)
            os.utime(p, ns=(before.st_atime_ns, before.st_mtime_ns))
            after = os.stat(p)
            self.assertEqual((after.st_size, after.st_mtime_ns), (before.st_size, before.st_mtime_ns))
            self.assertNotEqual(after.st_ctime_ns, before.st_ctime_ns)  # only the change time tells

        changes = {
            "grown": lambda p: rewrite(p, "ab", b"more"),
            "cut short": lambda p: os.truncate(p, 1000),
            "rewritten in place": lambda p: rewrite(p, "r+b", b"X" * 10),
            "rewritten in place, its time put back": rewrite_keeping_time,
        }
        base = self.tmp
        for title, change in changes.items():
            for program in ["quillmar", "quillmar-check"]:
                with self.subTest(title, program=program):
                    self.tmp = os.path.join(base, title.replace(" ", "_"), program)
                    os.makedirs(self.tmp)
                    top = self.tree({"big": "b" * 300000, "small": "s"})
                    big = os.path.join(top, "big")
                    if program == "quillmar-check":
                        run("-md5", top)
                    command = PROGRAM if program == "quillmar" else CHECK
                    lines, code = held_at_open(command, ["-md5", top], big, lambda: change(big),
                                               events=OpenGate.FAN_ACCESS_PERM)
                    self.assertEqual(code, 4, lines)
                    # quillmar-check names it relative to the folder given.
                    self.assertIn(b"Changed " + (shown(big) if program == "quillmar" else b"big"), lines)
                    if program == "quillmar":
                        self.assertEqual(sorted(lines), sorted([b"big", b"small", b"Changed " + shown(big)]))
                        self.assertEqual(read(os.path.join(top, "Top.md5")),
                                         hashlib.md5(b"s").hexdigest().encode() + b" small\r\n")
                    else:
                        self.assertIn(b"small: OK", lines)
                        self.assertEqual(lines[-1], b"2 files: 1 ok, 1 failed, 0 missing, 0 new")


class MadeDigestFiles(RaceTest):
    def test_a_digest_file_it_made_and_left_empty_is_removed_only_while_its_name_stands_for_it(self):
        # The folder's one file changes while it is read, so the digest file the
        # run made gets no line and is removed at the folder's end. Meanwhile the
        # made file was moved aside and something else took its name: that is
        # not the run's to remove, nor is a link's target.
        own_list = b"0" * 32 + b" kept\r\n"

        def with_file(digest, outside):
            write(digest, own_list)

        def with_link(digest, outside):
            os.symlink(os.path.join(outside, "sub.md5"), digest)

        base = self.tmp
        for title, put in [("a digest file of the user's", with_file), ("a link to a file outside", with_link)]:
            with self.subTest(title):
                self.tmp = os.path.join(base, title.replace(" ", "_").replace("'", ""))
                os.makedirs(self.tmp)
                top = self.tree({"big": "b" * 300000})
                outside = self.make_outside()
                before = snapshot(outside)
                big, digest = os.path.join(top, "big"), os.path.join(top, "Top.md5")

                def change():
                    self.assertEqual(os.path.getsize(digest), 0)  # made before the file's first read
                    os.rename(digest, digest + ".made")
                    put(digest, outside)
                    with open(big, "ab") as f:
                        f.write(b"more")

                lines, code = held_at_open(PROGRAM, ["-md5", top], big, change, events=OpenGate.FAN_ACCESS_PERM)
                self.assertEqual(code, 4, lines)
                self.assertIn(b"Changed " + shown(big), lines)
                self.assertEqual(snapshot(outside), before)
                if put is with_link:
                    self.assertTrue(os.path.islink(digest))
                else:
                    self.assertEqual(read(digest), own_list)
                self.assertEqual(read(digest + ".made"), b"")


def traced(command, args, log, calls="open,openat"):
    """Starts the program under strace, each thread's calls (its opens unless
    said) logged to log.<thread> (-ff: no call is split between threads' lines)
    with the object each descriptor stands for (-yy: a device shows "<char M:m>")."""
    env = dict(os.environ)
    if "ASAN_OPTIONS" in env:
        env["ASAN_OPTIONS"] += ":detect_leaks=0"  # LeakSanitizer cannot run under ptrace
    return subprocess.Popen(["strace", "-ff", "-qq", "-yy", "-e", "trace=" + calls, "-o", log] + command +
                            [argument(a) for a in args], stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)


def opened_for_reading(log, paths):
    """The lines of the strace logs of every thread that open one of paths as
    what it is, not merely as a place (O_PATH): by its name, or a descriptor
    showing it. The logs are taken away."""
    found = []
    logs = glob.glob(log + ".*")
    assert logs, "strace wrote no log"
    for name in logs:
        with open(name, errors="replace") as f:
            for l in f:
                named = any('"%s"' % p in l or '"%s"' % os.path.basename(p) in l or "<%s<" % p in l for p in paths)
                if named and "O_PATH" not in l:
                    found.append(l.strip())
        os.unlink(name)
    return found


@unittest.skipIf(WINDOWS, "device nodes and FIFOs of a POSIX tree")
@unittest.skipUnless(shutil.which("strace"), "strace is not installed (scripts/setup.sh installs it)")
@unittest.skipUnless(os.geteuid() == 0, "making a device node (mknod) needs root")
class Devices(RaceTest):
    def make_device(self, path):
        """A character device node like /dev/null: opening it would do nothing, the test sees whether it is."""
        os.mknod(path, 0o666 | stat.S_IFCHR, os.makedev(1, 3))

    def test_a_device_or_fifo_in_the_tree_is_never_opened(self):
        # Copied from a system: a device node, a FIFO and links to them stand
        # in the tree from the start. Each is passed over as no file.
        top = self.tree({"a": "a"})
        dev, fifo = os.path.join(top, "dev"), os.path.join(top, "fifo")
        self.make_device(dev)
        os.mkfifo(fifo)
        os.symlink("dev", os.path.join(top, "to_dev"))
        os.symlink("fifo", os.path.join(top, "to_fifo"))
        log = self.path("strace.log")
        for command, args, said in [(PROGRAM, ["-md5"], [b"a"]), (CHECK, ["-md5"], [b"a: OK"])]:
            with self.subTest(command[-1]):
                lines, code = finish(traced(command, args + [top], log))
                skipped = [b"Skipped " + n for n in [b"dev", b"fifo", b"to_dev", b"to_fifo"]]
                self.assertEqual(sorted(l for l in lines if not l.startswith(b"1 files")), sorted(said + skipped))
                self.assertEqual(code, 0, lines)
                self.assertEqual(opened_for_reading(log, [dev, fifo]), [])

    def swapped_while_held(self, program, top, gate, dev, fifo):
        """Runs the program under strace, held on the open of gate while dev and
        fifo become a device node and a FIFO; both must be "Open" failures
        (exit 4). Returns the strace log's path."""
        def swap():
            os.unlink(dev)
            self.make_device(dev)
            os.unlink(fifo)
            os.mkfifo(fifo)

        log = self.path("strace.log")
        command = PROGRAM if program == "quillmar" else CHECK
        gate_watch = OpenGate(gate)
        p = traced(command, ["-md5", top], log)
        try:
            gate_watch.wait(120, p)
            swap()
        finally:
            gate_watch.close()
        lines, code = finish(p)
        self.assertEqual(code, 4, lines)
        said = shown if program == "quillmar" else lambda p: os.path.basename(p).encode()
        self.assertIn(b"Open " + said(dev), lines)
        self.assertIn(b"Open " + said(fifo), lines)
        return log

    def test_a_file_swapped_for_a_device_or_fifo_is_never_opened(self):
        # The walk and the read-ahead helper have both listed the folder when
        # two of its files give their names to a device node and a FIFO: held
        # on the open of the fourth file met, which the helper reaches first
        # while the walk hashes the big third file. Neither is opened, by the
        # walk, by the helper or by quillmar-check; each is a file that cannot
        # be opened.
        base = self.tmp
        for program in ["quillmar", "quillmar-check"]:
            with self.subTest(program):
                self.tmp = os.path.join(base, program)
                os.makedirs(self.tmp)
                top = self.tree({g.decode(): g for g in GATES})
                order = self.met(top)
                self.assertEqual(sorted(order), GATES)
                write(os.path.join(top, order[2].decode()), b"x" * (24 << 20))
                gate = os.path.join(top, order[3].decode())
                dev, fifo = os.path.join(top, order[4].decode()), os.path.join(top, order[5].decode())
                if program == "quillmar-check":
                    run("-md5", top)

                log = self.swapped_while_held(program, top, gate, dev, fifo)
                self.assertEqual(opened_for_reading(log, [dev, fifo]), [])

    def test_a_file_swapped_for_a_device_or_fifo_is_never_opened_ahead(self):
        # A cold tree, so the read-ahead helpers start at the second file and
        # list the whole folder at once. The walk is held on the open of its
        # fourth file while the helpers, kept within their window of entries
        # ahead of it, have listed but not yet reached the last two names:
        # those become a device node and a FIFO. The helpers go on from the
        # entries they listed as regular files, and open neither.
        base = self.tmp
        for program in ["quillmar", "quillmar-check"]:
            with self.subTest(program):
                self.tmp = os.path.join(base, program)
                os.makedirs(self.tmp)
                top = self.tree({"f%03d" % i: "f%03d" % i for i in range(150)})
                if program == "quillmar-check":
                    run("-md5", top)
                order = [n for n in os.listdir(top) if n.startswith("f")]
                gate = os.path.join(top, order[3])
                dev, fifo = os.path.join(top, order[-1]), os.path.join(top, order[-2])
                evict(top)
                with open(os.path.join(top, order[0]), "rb") as f:
                    try:
                        cached = os.preadv(f.fileno(), [bytearray(4)], 0, os.RWF_NOWAIT) == 4
                    except BlockingIOError:
                        cached = False
                    except OSError:  # a file system that cannot tell without waiting (tmpfs never waits)
                        cached = subprocess.check_output(["stat", "-f", "-c", "%T", top]).strip() == b"tmpfs"
                if cached:
                    self.skipTest("this file system keeps its files in memory (tmpfs): no read waits for the disk, "
                                  "so no read-ahead helper starts")

                log = self.swapped_while_held(program, top, gate, dev, fifo)
                # The helpers ran: the walk opens each file once, a helper
                # asking for it opens it a second time.
                text = "".join(read(name).decode(errors="replace") for name in glob.glob(log + ".*"))
                opens = [text.count("<%s>" % os.path.join(top, n)) for n in order[4:-2]]
                self.assertTrue(any(n > 1 for n in opens), "no file was read ahead: %s" % opens)
                self.assertEqual(opened_for_reading(log, [dev, fifo]), [])


class DigestNames(RaceTest):
    def test_a_digest_file_is_never_reached_through_a_link(self):
        # What stands under the name of a folder's digest file, put there by someone
        # who may write the folder: a digest file is read only as the regular file
        # itself, its name's one hard link, and written only then. What quillmar-check
        # cannot read is counted, and -update's passing over a file that does not list
        # "a" for all it can tell ends with exit 4.
        # (make it, what quillmar says, what -update says, what quillmar-check says)
        kept = "0" * 32 + " listed-outside\r\n"
        cases = {
            "a dangling link": (lambda d, t: os.symlink(t, d), "Create", "Create", "Skipped"),
            "a link to an empty file": (lambda d, t: (write(t), os.symlink(t, d)), "Create", "Create", "Skipped"),
            "a link to a full file": (lambda d, t: (write(t, kept), os.symlink(t, d)), "Create", "Create", "Skipped"),
            "a hard link to an empty file": (lambda d, t: (write(t), os.link(t, d)), "Create", "Create", "Skipped"),
            "a hard link to a full file": (lambda d, t: (write(t, kept), os.link(t, d)), None, "Skipped", "Skipped"),
        }
        base = self.tmp
        for title, (make, said, said_update, said_check) in cases.items():
            with self.subTest(title):
                self.tmp = os.path.join(base, title.replace(" ", "_"))
                os.makedirs(self.tmp)
                top = self.tree({"a": "alpha"})
                outside = self.make_outside()
                target = os.path.join(outside, "target")
                digest = os.path.join(top, "Top.md5")
                make(digest, target)
                before = snapshot(outside)
                # The second run finds "a" in Top.sha1 already: it hashes nothing.
                for args, message, hashed in [(["-md5", "-sha1"], said, [b"a"]),
                                              (["-md5", "-sha1", "-update"], said_update, [])]:
                    lines, code = finish(start(PROGRAM, *args, top))
                    report = [("%s " % message).encode() + shown(digest)] if message else []
                    # A digest file that could not be created leaves the folder without its lines.
                    self.assertEqual((sorted(lines), code), (sorted(report + hashed), 4 if message else 0), args)
                    self.assertEqual(snapshot(outside), before, args)
                lines, code = finish(start(CHECK, "-md5", top))
                self.assertEqual((lines, code), ([b"Skipped " + shown(digest), b"a: NEW",
                                                  b"1 files: 0 ok, 0 failed, 0 missing, 1 new, 1 digest file not read"],
                                                 1))
                self.assertEqual(snapshot(outside), before)


def racer_prefix(tmp):
    """Runs the racer as an unprivileged user when the machine has one and the
    test's folder is open to it; else as this user."""
    if os.geteuid() != 0 or not shutil.which("setpriv"):
        return []
    folder = os.path.realpath(tmp)
    while folder != "/":
        folder = os.path.dirname(folder)
        if not os.stat(folder).st_mode & 0o001:
            return []
    return ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"]


# Each swap "name|link|target" or "name|fifo|": the entry at name (if any) is
# parked beside it, a link or FIFO takes its name for a moment, then it is back.
RACER = r"""
import os, sys, time
swaps, end = sys.argv[1:-1], time.monotonic() + float(sys.argv[-1])
while time.monotonic() < end:
    for swap in swaps:
        name, kind, target = swap.split("|")
        park = name + ".parked"
        try:
            os.rename(name, park)
            parked = True
        except FileNotFoundError:
            parked = False
        except OSError:
            continue
        try:
            os.symlink(target, name) if kind == "link" else os.mkfifo(name)
            time.sleep(0.0005)
            os.unlink(name)
        except OSError:
            pass
        if parked:
            try:
                os.rename(park, name)
            except OSError:
                pass
"""


class LoopedRaces(RaceTest):
    def test_renames_in_a_loop_never_lead_outside(self):
        # A racing process keeps swapping a subfolder for a link to the folder
        # outside, a file for a link to the secret outside and for a FIFO, and a
        # digest file's name for a link to a file outside, while both programs
        # walk the tree again and again.
        os.chmod(self.tmp, 0o755)
        top = self.tree({"a": "a" * 4096, "b": "b", "sub/s": "s", "sub/t": "t" * 4096, "sub/deep/d": "d"})
        outside = self.make_outside()
        write(os.path.join(outside, "list.md5"), "0" * 32 + " listed-outside\r\n")
        prefix = racer_prefix(self.tmp)
        if prefix:
            for dirpath, dirnames, filenames in os.walk(top):
                for n in [dirpath] + [os.path.join(dirpath, f) for f in filenames]:
                    os.chown(n, 65534, 65534)
        before = snapshot(outside)
        swaps = ["%s|link|%s" % (os.path.join(top, "sub"), outside),
                 "%s|link|%s" % (os.path.join(top, "b"), os.path.join(outside, "secret")),
                 "%s|link|%s" % (os.path.join(top, "sub", "sub.md5"), os.path.join(outside, "list.md5"))]
        if not WINDOWS:  # wine's server would wait on a FIFO's open, every program with it
            swaps.append("%s|fifo|" % os.path.join(top, "sub", "t"))
        racer = subprocess.Popen(prefix + [sys.executable, "-c", RACER] + swaps + ["4"])
        try:
            runs = 0
            while racer.poll() is None or runs < 2:
                for command, args in [(PROGRAM, ["-md5"]), (PROGRAM, ["-md5", "-update"]), (CHECK, ["-md5"])]:
                    lines, code = finish(start(command, *args, top))
                    self.assertIn(code, [0, 1, 4], lines)
                    self.assertFalse([l for l in lines if b"secret" in l or b"listed-outside" in l], lines)
                runs += 1
        finally:
            racer.kill()
            racer.wait()
        self.maxDiff = None  # the name of anything that appeared outside is the clue
        self.assertEqual(snapshot(outside), before)
        for path in all_files(top):
            if path.endswith(".md5"):
                digest = read(path)
                self.assertNotIn(b"listed-outside", digest, path)
                self.assertNotIn(SECRET_MD5, digest, path)


if __name__ == "__main__":
    unittest.main()
