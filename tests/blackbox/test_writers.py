"""Files that another process writes while quillmar hashes them: on Linux a
file some process holds open for writing (or mapped writable) gets no digest
line, whether the writer was there when quillmar opened it or came while it
was read, and quillmar-check never calls such a file FAILED."""
import os
import signal
import subprocess
import sys
import unittest

from harness import BANNER, PROGRAM, WINDOWS, TreeTest, read
from test_check import CHECK, CHECK_BANNER
from test_robustness import line
from test_stops import wait_for

# Writers run as their own processes, started before quillmar and ready once
# their marker exists. Neither puts a time back.
SLOW_PWRITE = """
import os, sys, time
fd = os.open(sys.argv[1], os.O_WRONLY)
size = os.fstat(fd).st_size
open(sys.argv[2], "w").close()
turn = 0
while True:
    turn += 1
    for offset in range(0, size, 4096):
        os.pwrite(fd, bytes([turn % 251]) * min(4096, size - offset), offset)
        time.sleep(0.001)
"""

# Maps the file shared and writable, then closes its descriptor: only the
# mapping holds the file, and a write through it changes no time at once.
MAPPED = """
import mmap, os, sys, time
fd = os.open(sys.argv[1], os.O_RDWR)
size = os.fstat(fd).st_size
m = mmap.mmap(fd, size, mmap.MAP_SHARED, mmap.PROT_READ | mmap.PROT_WRITE)
os.close(fd)
open(sys.argv[2], "w").close()
turn = 0
while True:
    turn += 1
    for offset in range(0, size, 4096):
        m[offset] = turn % 251
        time.sleep(0.001)
"""

# Opens the file for writing and holds it, writing nothing: no stamp moves.
HOLDER = """
import os, sys, time
fd = os.open(sys.argv[1], os.O_WRONLY)
open(sys.argv[2], "w").close()
while True:
    time.sleep(60)
"""

WRITERS = {"slow pwrite": SLOW_PWRITE, "writable mapping": MAPPED}
IN_USE = b"another process has it open for writing"


def lines(out):
    """What quillmar printed after its banner, the throughput line left out."""
    assert out.startswith(BANNER), out
    return [l for l in out[len(BANNER):].split(b"\n")[:-1] if not l.endswith(b" MB/s")]


def fd_info(pid, fd):
    """A descriptor's read position and open flags."""
    with open("/proc/%d/fdinfo/%s" % (pid, fd)) as info:
        fields = dict(l.split(":", 1) for l in info if l.startswith(("pos:", "flags:")))
    return {"pos": int(fields["pos"]), "flags": int(fields["flags"], 8)}


def holds_for_writing(pid, path):
    """True when process pid has path open for writing or mapped writable."""
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            if os.readlink("/proc/%d/fd/%s" % (pid, fd)) == path:
                if fd_info(pid, fd)["flags"] & os.O_ACCMODE != os.O_RDONLY:
                    return True
        except OSError:
            pass
    with open("/proc/%d/maps" % pid) as maps:
        return any(m.split()[1][1] == "w" and m.split()[1][3] == "s" and m.rstrip("\n").endswith(" " + path)
                   for m in maps)


@unittest.skipIf(WINDOWS, "on Windows the read handle's share mode keeps writers out")
class Writers(TreeTest):
    def start_writer(self, script, path):
        """Starts a writer of path and returns once it holds the file."""
        marker = path + ".ready"
        p = subprocess.Popen([sys.executable, "-c", script, path, marker])
        self.addCleanup(p.wait)
        self.addCleanup(p.kill)
        wait_for(lambda: os.path.exists(marker) or p.poll() is not None, "the writer's start")
        self.assertIsNone(p.poll())
        os.remove(marker)
        self.assertTrue(holds_for_writing(p.pid, path))
        return p

    def run_program(self, command, *args):
        result = subprocess.run(command + list(args), stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
        return result.stdout, result.stderr, result.returncode

    def test_a_file_held_by_a_writer_gets_no_line(self):
        for title, script in WRITERS.items():
            with self.subTest(writer=title):
                top = self.tree({"a": "alpha", "db": os.urandom(1 << 20)}, top=title.replace(" ", "_") + "/Top")
                db = os.path.join(top, "db")
                self.start_writer(script, db)
                out, err, code = self.run_program(PROGRAM, "-md5", top)
                self.assertEqual(sorted(lines(out)), sorted([b"a", b"db", b"Open " + db.encode()]), out)
                self.assertIn(db.encode() + b": " + IN_USE, err)
                self.assertIn(b"; 1 not opened", err)
                self.assertEqual(code, 4)
                self.assertEqual(read(os.path.join(top, "Top.md5")), line("md5", b"a", b"alpha"))

    def test_quillmar_check_calls_a_file_held_by_a_writer_in_use_not_failed(self):
        for title, script in WRITERS.items():
            with self.subTest(writer=title):
                top = self.tree({"a": "alpha", "db": os.urandom(1 << 20)}, top=title.replace(" ", "_") + "/Top")
                db = os.path.join(top, "db")
                _, _, code = self.run_program(PROGRAM, "-md5", top)
                self.assertEqual(code, 0)
                self.start_writer(script, db)
                out, err, code = self.run_program(CHECK, top)
                self.assertNotIn(b"FAILED", out)
                self.assertIn(b"Open db", out.split(b"\n"))  # relative to the folder given, as every check line
                self.assertIn(b"quillmar-check: db: " + IN_USE, err)
                self.assertEqual(code, 4, out)

    def test_a_writer_that_comes_while_the_file_is_read_makes_it_changed(self):
        # The writer opens the file while quillmar, stopped, is in the middle
        # of it, and writes nothing: no stamp moves, only the writer shows.
        top = self.tree({"a": "alpha"})
        big = os.path.join(top, "big")
        with open(big, "wb") as f:
            f.truncate(256 << 20)
        for attempt in range(5):
            for name in os.listdir(top):
                if name.startswith("Top."):
                    os.remove(os.path.join(top, name))
            p = subprocess.Popen(PROGRAM + ["-md5", top], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            self.addCleanup(lambda p=p: p.poll() is None and p.kill())
            # Caught once it has read: its open, and the test for a writer
            # there, are behind it.
            position = None
            while p.poll() is None and not position:
                position = read_position(p.pid, big)
            if position:
                p.send_signal(signal.SIGSTOP)
                position = read_position(p.pid, big)
            if position and position < (256 << 20):
                break
            p.send_signal(signal.SIGCONT)
            p.communicate()
        else:
            self.fail("quillmar was never caught in the middle of the file")
        self.assertLess(position, 256 << 20)
        self.start_writer(HOLDER, big)
        p.send_signal(signal.SIGCONT)
        out, err = p.communicate(timeout=120)
        self.assertEqual(sorted(lines(out)), sorted([b"a", b"big", b"Changed " + big.encode()]), out)
        self.assertIn(b"; 1 changed", err)
        self.assertIn(b"quillmar: " + big.encode() + b": changed while it was read\n", err)
        self.assertEqual(p.returncode, 4)
        self.assertEqual(read(os.path.join(top, "Top.md5")), line("md5", b"a", b"alpha"))


    def test_a_held_file_among_small_ones_leaves_the_others_their_lines_in_the_walks_order(self):
        # Small files are opened by the walk and read later, several together,
        # so the writer is found only then: the files around it keep their
        # lines, and every line and message keeps the walk's order.
        contents = {"f%02d" % i: os.urandom(97 * i) for i in range(40)}
        top = self.tree(contents)
        listing = [n for n in os.listdir(top) if n in contents]
        held = listing[len(listing) // 2]
        _, _, code = self.run_program(PROGRAM, "-md5", top)
        self.assertEqual(code, 0)
        self.start_writer(HOLDER, os.path.join(top, held))

        out, err, code = self.run_program(CHECK, top)
        self.assertTrue(out.startswith(CHECK_BANNER), out)
        checked = [l for l in out[len(CHECK_BANNER):].split(b"\n") if l and b" MB/s" not in l]
        self.assertEqual(checked, [b"Open " + n.encode() if n == held else n.encode() + b": OK" for n in listing] +
                         [b"40 files: 39 ok, 1 failed, 0 missing, 0 new"])
        self.assertIn(b"quillmar-check: " + held.encode() + b": " + IN_USE, err)
        self.assertEqual(code, 4)

        os.remove(os.path.join(top, "Top.md5"))
        out, err, code = self.run_program(PROGRAM, "-md5", top)
        printed = lines(out)
        self.assertEqual([l for l in printed if not l.startswith(b"Open ")], [n.encode() for n in listing])
        self.assertIn(b"Open " + os.path.join(top, held).encode(), printed[printed.index(held.encode()) + 1:])
        self.assertEqual(code, 4)
        self.assertEqual(read(os.path.join(top, "Top.md5")),
                         b"".join(line("md5", n.encode(), contents[n]) for n in listing if n != held))


def read_position(pid, path):
    """The read position of pid's descriptor that reads path (not one that only
    locates it, O_PATH); None when it has none."""
    try:
        for fd in os.listdir("/proc/%d/fd" % pid):
            if os.readlink("/proc/%d/fd/%s" % (pid, fd)) == path:
                info = fd_info(pid, fd)
                if not info["flags"] & os.O_PATH:
                    return info["pos"]
    except OSError:
        pass
    return None


if __name__ == "__main__":
    unittest.main()
