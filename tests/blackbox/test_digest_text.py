"""Digest-file text on disk (UTF-16, byte-order marks, names shown on a terminal) and
the verdicts quillmar-check gives on trees that list what they cannot check."""
import hashlib
import os
import shlex
import shutil
import subprocess
import unittest
import zlib

from harness import (BANNER, ROOT, SEP, WINDOWS, TreeTest, argument, guard_wine_prefix, list_before, read, run,
                     write)

CHECK = shlex.split(os.environ.get("QUILLMAR_CHECK_CMD", os.path.join(ROOT, "build", "quillmar-check")))
CHECK_BANNER = b"quillmar-check 1.0.1.1 (2022)\n"


def check(*args, prefix=()):
    """Runs quillmar-check; returns (its standard output after the banner, as bytes lines, exit code)."""
    if WINDOWS:
        guard_wine_prefix()
    r = subprocess.run(list(prefix) + CHECK + [argument(a) for a in args], stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, timeout=300)
    out = r.stdout.replace(b"\r\n", b"\n") if WINDOWS else r.stdout
    assert out.startswith(CHECK_BANNER), out
    return out[len(CHECK_BANNER):].splitlines(), r.returncode


def quillmar_lines(out):
    """quillmar's standard output after the banner, as bytes lines."""
    assert out.startswith(BANNER), out
    return out[len(BANNER):].splitlines()


def md5(data):
    return hashlib.md5(data).hexdigest()


def utf16(text, big_endian=False):
    """text (str) as UTF-16 with its byte-order mark, as Windows tools write it."""
    return (b"\xfe\xff" + text.encode("utf-16-be")) if big_endian else (b"\xff\xfe" + text.encode("utf-16-le"))


class Utf16DigestFiles(TreeTest):
    def test_names_whose_units_hold_line_feed_bytes_are_read_and_added_to(self):
        # Every Gujarati letter (U+0A80-U+0AFF) holds the byte 0A in UTF-16.
        # Counted as line ends, the lines of this file pass the 16.8 million a
        # folder may list, and the file was "not read"; it holds 70,000 lines.
        gone = "".join(chr(0x0A85 + i % 40) for i in range(250))
        here = "\u0a97\u0a9c\u0ab0\u0abe\u0aa4\u0ac0.txt"
        folder = self.tree({here: "kem cho"})
        line_feeds = sum(1 for ch in gone if 0x0A00 <= ord(ch) < 0x0B00)
        lines = (md5(b"gone") + " " + gone + "\r\n") * 70000 + md5("kem cho".encode()) + " " + here + "\r\n"
        text = utf16(lines)
        self.assertGreater(text.count(b"\n"), 70000 * line_feeds)
        self.assertGreater(70000 * line_feeds, 1 << 24)
        digest = os.path.join(folder, "Top.md5")
        write(digest, text)
        out, code = check("-md5", folder)
        self.assertEqual(sorted(out), sorted([(here + ": OK").encode(), (gone + ": MISSING").encode(),
                                              b"2 files: 1 ok, 0 failed, 1 missing, 0 new"]))
        self.assertEqual(code, 1)
        write(os.path.join(folder, "new"), "new")
        out, code = run("-update", "-md5", folder)
        self.assertEqual((quillmar_lines(out), code), ([b"new"], 0))
        self.assertEqual(read(digest), text + ("%s new\r\n" % md5(b"new")).encode("utf-16-le"))

    def test_update_ends_a_cut_last_line_in_utf16(self):
        hex_a, hex_new = md5(b"a"), md5(b"new")
        cases = [  # (what, big endian, the last line's text)
            ("LE, no line end", False, hex_a + " a"),
            ("BE, no line end", True, hex_a + " a"),
            ("LE, cut between CR and LF", False, hex_a + " a\r"),
        ]
        for what, big_endian, last in cases:
            with self.subTest(what):
                folder = self.tree({"a": "a"}, top=what.replace(" ", "_").replace(",", ""))
                digest = os.path.join(folder, os.path.basename(folder) + ".md5")
                before = utf16(last, big_endian)
                write(digest, before)
                self.assertFalse(before.endswith(b"\n\0") or before.endswith(b"\0\n"))
                write(os.path.join(folder, "new"), "new")
                out, code = run("-update", "-md5", folder)
                self.assertEqual((quillmar_lines(out), code), ([b"new"], 0))
                end = "\n" if last.endswith("\r") else "\r\n"
                added = (end + hex_new + " new\r\n").encode("utf-16-be" if big_endian else "utf-16-le")
                self.assertEqual(read(digest), before + added)
                lines, code = check("-md5", folder)
                self.assertEqual((sorted(lines[:-1]), lines[-1], code),
                                 ([b"a: OK", b"new: OK"], b"2 files: 2 ok, 0 failed, 0 missing, 0 new", 0))

    @unittest.skipIf(WINDOWS, "a name that is no UTF-8")
    def test_an_sfv_whose_first_name_begins_with_a_utf16_mark_reads_as_written(self):
        # The bytes FF FE (or FE FF) that begin quillmar's own .sfv are the
        # first name's, not a mark: its lines read as UTF-8, as cksfv reads them.
        for mark in [b"\xff\xfe", b"\xfe\xff"]:
            with self.subTest(mark=mark):
                name = mark + b"ab"
                folder = self.tree({}, top="Top" + mark.hex())
                write(os.path.join(folder.encode(), name), b"hello")
                digest = os.path.join(folder, os.path.basename(folder) + ".sfv")
                out, code = run("-sfv", folder)
                self.assertEqual(code, 0)
                written = read(digest)
                self.assertEqual(written, name + b" %08x\r\n" % zlib.crc32(b"hello"))
                lines, code = check("-sfv", folder)
                self.assertEqual((lines, code), ([name + b": OK", b"1 files: 1 ok, 0 failed, 0 missing, 0 new"], 0))
                write(os.path.join(folder, "new"), "new")
                out, code = run("-update", "-sfv", folder)
                self.assertEqual((quillmar_lines(out), code), ([b"new"], 0))
                self.assertEqual(read(digest), written + b"new %08x\r\n" % zlib.crc32(b"new"))
                if shutil.which("cksfv"):
                    r = subprocess.run(["cksfv", "-q", "-f", os.path.basename(digest)], cwd=folder,
                                       stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                    self.assertEqual(r.returncode, 0, r.stdout + r.stderr)


class PrintableNames(TreeTest):
    def test_the_last_c1_control_and_a_sequence_past_the_last_code_point_are_shown_as_question_marks(self):
        cases = [("U+009F", "a\u009fb".encode(), b"a?b")]
        if not WINDOWS:  # a Windows name is always Unicode
            cases.append(("F4 90 80 80, past U+10FFFF", b"c\xf4\x90\x80\x80d", None))
        for what, name, shown in cases:
            with self.subTest(what):
                folder = self.tree({}, top="Top" + str(len(name)))
                path = os.path.join(folder.encode(), name)
                write(path, b"x")
                self.assertEqual(os.listdir(folder.encode()), [name])
                out, code = run("-md5", folder)
                lines, check_code = check("-md5", folder)
                self.assertEqual((code, check_code, len(lines)), (0, 0, 2))
                for printed in [quillmar_lines(out)[0], lines[0][:-len(b": OK")]]:
                    # Never the raw bytes: no C1 control and no byte 0x80-0x9F
                    # reaches the terminal, where it may act as a control.
                    self.assertNotIn(name, printed)
                    self.assertFalse(any(0x80 <= b <= 0x9f for b in printed), printed)
                    self.assertTrue(printed.startswith(name[:1]) and printed.endswith(name[-1:]), printed)
                    self.assertIn(b"?", printed)
                    if shown is not None:
                        self.assertEqual(printed, shown)
                self.assertTrue(lines[0].endswith(b": OK"), lines)


class CheckVerdicts(TreeTest):
    @unittest.skipIf(WINDOWS or not shutil.which("setpriv"), "POSIX permissions; needs setpriv")
    def test_a_subfolder_that_cannot_be_listed_is_counted_and_fails_the_check(self):
        folder = self.tree({"a": "a", "shut/b": "b", "open/c": "c"})
        self.assertEqual(run("-md5", folder)[1], 0)
        os.chmod(os.path.join(folder, "shut"), 0o311)  # may be entered, not listed
        # Without capabilities even root meets the folder's permissions.
        bare = ["setpriv", "--bounding-set=-all", "--inh-caps=-all", "--"]
        listed = [subprocess.run(bare + ["ls", os.path.join(folder, f)], stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL).returncode == 0 for f in ["open", "shut"]]
        if listed != [True, False]:
            self.skipTest("setpriv cannot drop the capabilities here")
        lines, code = check("-md5", folder, prefix=bare)
        self.assertEqual(sorted(lines[:-1]), [b"a: OK", b"open/c: OK", b"shut: cannot be listed"])
        self.assertEqual((lines[-1], code), (b"2 files: 2 ok, 0 failed, 0 missing, 0 new, 1 folder not listed", 1))

    def test_a_file_listed_twice_with_different_digests_fails(self):
        right, wrong = md5(b"a") + " a\r\n", "0" * 32 + " a\r\n"
        for order in [right + wrong, wrong + right]:
            with self.subTest(first=order[:4]):
                folder = self.tree({"a": "a", "b": "b"}, top="Top" + order[:4])
                name = os.path.basename(folder)
                write(os.path.join(folder, name + ".md5"), order + md5(b"b") + " b\r\n")
                lines, code = check("-md5", folder)
                self.assertEqual(sorted(lines[:-1]), [b"a: FAILED (md5)", b"b: OK"])
                self.assertEqual((lines[-1], code), (b"2 files: 1 ok, 1 failed, 0 missing, 0 new", 1))

    def test_skipped_entries_keep_their_place_in_the_walks_order(self):
        folder = self.tree({**{"f%d" % i: "f%d" % i for i in range(5)}, "dir/": None})
        skipped = ["dir"]
        if not WINDOWS:
            os.mkfifo(os.path.join(folder, "pipe"))
            skipped.append("pipe")
        # A file listed before the folder and one after it (wine lists by name: "a" < "dir" < "f0").
        last = os.listdir(folder)[-1]
        if last != "dir":
            skipped[0] = list_before(folder, "dir", last)
        write(os.path.join(folder, "a"), "a")
        list_before(folder, "a", skipped[0])
        order = os.listdir(folder)
        if WINDOWS:
            order.sort()
        files = [n for n in order if n not in skipped]
        for n in files:
            write(os.path.join(folder, n), n)  # renamed: each holds its own name
        self.assertNotIn(order.index(skipped[0]), [0, len(order) - 1])
        write(os.path.join(folder, "Top.md5"), "".join(md5(n.encode()) + " " + n + "\r\n" for n in files + skipped))
        lines, code = check("-md5", folder)
        expected = [("Skipped %s" % n if n in skipped else "%s: OK" % n).encode() for n in order]
        self.assertEqual(lines[:-1], expected)
        self.assertEqual((lines[-1], code), (b"%d files: %d ok, 0 failed, 0 missing, 0 new, %d not verified"
                                             % (len(files), len(files), len(skipped)), 1))

    @unittest.skipIf(WINDOWS, "symbolic links on POSIX")
    def test_a_listed_file_become_a_link_out_of_the_tree_is_outside_and_not_verified(self):
        folder = self.tree({"a": "a", "b": "b"})
        self.assertEqual(run("-md5", folder)[1], 0)
        outside = self.path("elsewhere")
        os.rename(os.path.join(folder, "b"), outside)
        os.symlink(outside, os.path.join(folder, "b"))
        self.assertEqual(read(os.path.join(folder, "b")), b"b")
        lines, code = check("-md5", folder)
        outside_lines = [l for l in lines if l.startswith(b"Outside ")]
        self.assertEqual(len(outside_lines), 1, lines)
        self.assertTrue(outside_lines[0] == b"Outside b" or outside_lines[0].endswith(SEP.encode() + b"b"), lines)
        self.assertEqual(sorted(l for l in lines[:-1] if l not in outside_lines), [b"a: OK"])
        self.assertEqual((lines[-1], code), (b"1 files: 1 ok, 0 failed, 0 missing, 0 new, 1 not verified", 1))


if __name__ == "__main__":
    unittest.main()
