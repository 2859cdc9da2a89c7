"""The status line on a terminal: quillmar and quillmar-check run with standard
error (and in some cases standard output too) on a pseudo-terminal.

A file hashed one byte per block takes long enough to be followed; its size is
grown until a run without a terminal takes a couple of seconds. The line is
drawn after "\\r" and erased with "\\r", spaces over it, "\\r".
"""
import fcntl
import os
import pty
import re
import select
import shutil
import struct
import subprocess
import tempfile
import termios
import time
import unicodedata
import unittest

from harness import PROGRAM, WINDOWS, argument, write
from test_check import CHECK

# Long enough to be cut on an 80-column terminal; holds two-column characters,
# and an escape sequence, a bell and the 8-bit controls CSI and OSC, which reach
# the screen as '?'.
BIG = "Große Aufnahme \x1b[2J日本語\x07 \x9b2J \x9d0;t " + "x" * 60 + ".bin"
SHOWN = "".join("?" if ord(c) < 0x20 or 0x7f <= ord(c) <= 0x9f else c for c in BIG)


def controls(screen):
    """The control characters (C0 but CR and LF, DEL, C1) and the bytes 0x80-0x9F
    of no UTF-8 character that reached the terminal."""
    text = screen.decode("utf-8", "surrogateescape")
    return [c for c in text if (ord(c) < 0x20 and c not in "\r\n") or 0x7f <= ord(c) <= 0x9f or
            0xdc80 <= ord(c) <= 0xdc9f]
SMALL = "small.txt"
TARGET_SECONDS = 2.5  # one second before the first line, then a few redraws, with room for a
                      # machine that runs faster later than while the size was chosen


def cells(text):
    return sum(2 if unicodedata.east_asian_width(c) in "WF" else 1 for c in text)


def size_text(n):
    """A size as the status line shows it."""
    if n < 1024:
        return "%d B" % n
    value, unit = n / 1024, 0
    while value >= 1024 and unit < 4:
        value, unit = value / 1024, unit + 1
    return "%.1f %s" % (value, ["KiB", "MiB", "GiB", "TiB", "PiB"][unit])


def steady(out):
    """Output with the throughput line's figure blanked: the rate is the one part
    that depends on how fast a run happened to be."""
    return re.sub(rb"(^|\n)\d+ MB/s\n$", rb"\1N MB/s\n", out)


def run_piped(command):
    """Runs with both streams on pipes; returns (stdout, stderr, seconds)."""
    start = time.monotonic()
    r = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL,
                       timeout=300)
    return r.stdout, r.stderr, time.monotonic() - start


def run_on_terminal(command, columns, stdout_on_terminal):
    """Runs with standard error on a pseudo-terminal of the given width, standard
    output on it too or on a pipe; returns (terminal bytes, stdout bytes, seconds)."""
    master, slave = pty.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, columns, 0, 0))
    start = time.monotonic()
    proc = subprocess.Popen(command, stdin=subprocess.DEVNULL, stderr=slave,
                            stdout=slave if stdout_on_terminal else subprocess.PIPE)
    os.close(slave)
    screen = b""
    try:
        while True:
            ready, _, _ = select.select([master], [], [], 300)
            if not ready:
                proc.kill()
                raise AssertionError("no end of output")
            try:
                chunk = os.read(master, 65536)
            except OSError:  # EIO: the program and every copy of the terminal are gone
                break
            if not chunk:
                break
            screen += chunk
        out = b"" if stdout_on_terminal else proc.stdout.read()
        proc.wait(timeout=300)
    finally:
        os.close(master)
        if proc.stdout:
            proc.stdout.close()
    return screen, out, time.monotonic() - start


def on_screen(data):
    """The rows a terminal shows for data (the terminal turns "\\n" into "\\r\\n")."""
    rows, row, col = [[]], 0, 0
    for c in data.decode("utf-8", "replace"):
        if c == "\r":
            col = 0
        elif c == "\n":
            row, col = row + 1, 0
            if row == len(rows):
                rows.append([])
        else:
            line = rows[row]
            line.extend(" " * (col + 1 - len(line)))
            line[col] = c
            col += 1
    return ["".join(r).rstrip() for r in rows if "".join(r).strip()]


@unittest.skipIf(WINDOWS, "the pseudo-terminal is a POSIX one")
class StatusLineTest(unittest.TestCase):
    """One tree for all cases: the big file grows until piped runs of quillmar and
    of quillmar-check each spend TARGET_SECONDS on it, beyond what a run without
    it takes (a sanitizer build takes a second to start and end); those runs are
    the reference output."""

    @classmethod
    def setUpClass(cls):
        tmp = tempfile.mkdtemp(prefix="quillmar-test-")
        cls.addClassCleanup(shutil.rmtree, tmp, True)
        cls.top = os.path.join(tmp, "Top")
        write(os.path.join(cls.top, SMALL), "small")
        cls.size = 1 << 18
        cls.overhead = overhead = {program[0]: run_piped(cls.command(program))[2] for program in (PROGRAM, CHECK)}
        for _ in range(6):
            write(os.path.join(cls.top, BIG), os.urandom(cls.size))
            out, err, seconds = run_piped(cls.command(PROGRAM))
            check_out, check_err, check_seconds = run_piped(cls.command(CHECK))
            seconds = min(seconds - overhead[PROGRAM[0]], check_seconds - overhead[CHECK[0]])
            if seconds >= TARGET_SECONDS:
                break
            cls.size = int(cls.size * min(8.0, TARGET_SECONDS * 1.2 / max(seconds, 0.05)))
        cls.plain = {PROGRAM[0]: (out, err), CHECK[0]: (check_out, check_err)}

    @classmethod
    def command(cls, program):
        if program is PROGRAM:
            # quillmar writes the digest files afresh, so every run prints the same
            for name in os.listdir(cls.top):
                if name.startswith("Top."):
                    os.remove(os.path.join(cls.top, name))
        return program + ["-bufsize", "1", argument(cls.top)]

    def test_piped_runs_write_no_status_line(self):
        # Only quillmar's summary line (test_messages) reaches a standard error that is no terminal.
        for program, said in ((PROGRAM, rb"quillmar: 2 files hashed, 4 digest files written\n"), (CHECK, b"")):
            out, err = self.plain[program[0]]
            self.assertIn(SHOWN.encode(), out)
            self.assertRegex(err, b"^" + said + b"$")

    def test_status_line_is_drawn_in_place_and_erased(self):
        cases = [  # program, terminal width, standard output on the terminal too
            (PROGRAM, 80, False),
            (PROGRAM, 200, True),
            (CHECK, 50, False),
            (CHECK, 80, True),
        ]
        for program, columns, stdout_on_terminal in cases:
            with self.subTest(program=program[0], columns=columns, stdout_on_terminal=stdout_on_terminal):
                plain_out, summary = self.plain[program[0]]
                # A machine that runs faster now than while the size was chosen may end
                # the run before its first status line: such a run is made again on a
                # bigger file, until one takes the time the case needs.
                for _ in range(4):
                    screen, out, seconds = run_on_terminal(self.command(program), columns, stdout_on_terminal)
                    if seconds - self.overhead[program[0]] >= TARGET_SECONDS:
                        break
                    type(self).size *= 2
                    write(os.path.join(self.top, BIG), os.urandom(self.size))
                    run_piped(self.command(PROGRAM))  # digest files of the new content for quillmar-check
                # quillmar's summary line comes last, after every status line.
                self.assertTrue(screen.endswith(summary.replace(b"\n", b"\r\n")), screen[-200:])
                screen = screen[:len(screen) - len(summary.replace(b"\n", b"\r\n"))]
                if stdout_on_terminal:
                    # Every status line is gone before the next output line.
                    self.assertEqual([steady(l.encode() + b"\n") for l in on_screen(screen)],
                                     [steady(l.encode() + b"\n") for l in plain_out.decode("utf-8").splitlines()])
                    # Each output line ends a piece; status lines come before its last "\r".
                    pieces = screen.split(b"\r\n")
                    status = b"".join(p[:p.rfind(b"\r") + 1] for p in pieces)
                else:
                    self.assertEqual(steady(out), steady(plain_out))
                    status = screen
                # Nothing but the line's own returns reaches the terminal as a control.
                self.assertEqual(controls(screen), [])
                self.check_status(status.decode("utf-8"), columns, seconds)

    def check_status(self, status, columns, seconds):
        """status: the terminal's bytes with every output line taken out."""
        self.assertTrue(status.startswith("\r"), repr(status[:80]))
        segments = status.split("\r")
        self.assertEqual(segments[-1], "")
        drawn = [s for s in segments[1:-1] if s.strip()]
        erase = segments[-2]
        self.assertTrue(drawn, repr(status[:200]))
        self.assertLessEqual(len(drawn), 5 * seconds + 1, "redrawn more than five times a second")
        self.assertEqual(erase.strip(), "", "the last line written is spaces")
        self.assertGreaterEqual(len(erase), cells(drawn[-1].rstrip()), "the erase covers the line")
        shares = []
        for before, line in zip([""] + drawn, drawn):
            text = line.rstrip()
            self.assertLess(cells(line), columns, line)
            self.assertGreaterEqual(cells(line), cells(before.rstrip()), "a redraw covers the line before")
            m = re.fullmatch(r"(.*?)  (\d+)%  (\S+ (?:[KMGTP]i)?B) / (\S+ (?:[KMGTP]i)?B)  \d+ [KM]iB/s", text)
            self.assertIsNotNone(m, text)
            name, share, _, size = m.groups()
            if cells(SHOWN) + len(text) - len(name) < columns:
                self.assertEqual(name, SHOWN)
            else:
                self.assertTrue(name.endswith("..."), name)
                self.assertTrue(SHOWN.startswith(name[:-3]), name)
            self.assertEqual(size, size_text(self.size))
            shares.append(int(share))
        self.assertEqual(shares, sorted(shares))
        self.assertLessEqual(shares[-1], 100)


@unittest.skipIf(WINDOWS, "the pseudo-terminal is a POSIX one")
class NamesOnTerminal(unittest.TestCase):
    def test_8_bit_controls_in_names_reach_the_terminal_as_question_marks(self):
        # A terminal that takes 8-bit controls acts on U+009B (CSI) and U+009D
        # (OSC), or on the raw bytes 0x9B and 0x9D of a name that is no UTF-8,
        # as on ESC [ and ESC ]. Each is shown as '?' in every line of both
        # programs; the bytes of well-formed characters stay, even 0x80-0x9F
        # within them; the digest lines keep the names' own bytes.
        names = {  # name: as shown
            b"csi\xc2\x9b2J": b"csi?2J",
            b"osc\xc2\x9d0;title\xc2\x9c": b"osc?0;title?",
            b"raw csi\x9b2J": b"raw csi?2J",
            b"raw osc\x9d0;title\x07": b"raw osc?0;title?",
            b"kept \xe2\x82\xac \xf0\x9f\x98\x80 \xc3\xa9": b"kept \xe2\x82\xac \xf0\x9f\x98\x80 \xc3\xa9",
        }
        tmp = tempfile.mkdtemp(prefix="quillmar-test-")
        self.addCleanup(shutil.rmtree, tmp, True)
        top = os.path.join(tmp, "Top").encode()
        for name in names:
            write(os.path.join(top, name), name)
        # A FIFO is passed over: "Skipped" names it, as shown.
        os.mkdir(os.path.join(top, b"sub\xc2\x9b"))
        os.mkfifo(os.path.join(top, b"sub\xc2\x9b", b"fifo\x9d"))
        skipped = b"Skipped fifo?"
        expected = {
            "quillmar": sorted(list(names.values()) + [skipped, b"quillmar: 5 files hashed, 1 digest file written"]),
            "quillmar-check": sorted([n + b": OK" for n in names.values()] +
                                     [skipped, b"quillmar-check: fifo?: not a regular file"]),
        }
        for title, program in [("quillmar", PROGRAM), ("quillmar-check", CHECK)]:
            with self.subTest(title):
                screen, _, _ = run_on_terminal(program + ["-md5", argument(top.decode("utf-8", "surrogateescape"))],
                                               80, True)
                self.assertEqual(controls(screen), [], screen)
                lines = screen.split(b"\r\n")[1:-1]  # the banner, and after the last line end nothing
                said = sorted(l for l in lines if not l.startswith(b"5 files"))
                self.assertEqual(said, expected[title], screen)
        with open(os.path.join(top, b"Top.md5"), "rb") as f:
            self.assertEqual(sorted(l.split(b" ", 1)[1] for l in f.read().split(b"\r\n")[:-1]), sorted(names))


if __name__ == "__main__":
    unittest.main()
