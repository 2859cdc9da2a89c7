"""What both programs say on standard error: why a path failed, an unknown
option, and (quillmar) the summary of a run; --version. Standard output stays
exactly as scripts read it."""
import os
import re
import shutil
import stat
import subprocess
import unittest

from harness import BANNER, HANG_LIMIT, PROGRAM, WINDOWS, TreeTest, argument, guard_wine_prefix, write
from test_check import CHECK, CHECK_BANNER, USAGE as CHECK_USAGE, check_argument
from test_end_to_end import USAGE
from test_robustness import as_nobody, failing_read

PROGRAMS = [  # (command, banner, usage text, name in its messages, its way of passing an argument)
    (PROGRAM, BANNER, USAGE, "quillmar", argument),
    (CHECK, CHECK_BANNER, CHECK_USAGE, "quillmar-check", check_argument),
]


def run_full(command, args, to_argument=argument, prefix=()):
    """Runs a program; returns (stdout, stderr, exit code), line ends as on Linux."""
    if WINDOWS:
        guard_wine_prefix()
    r = subprocess.run(list(prefix) + command + [to_argument(a) for a in args], stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, timeout=HANG_LIMIT)
    if WINDOWS:
        return r.stdout.replace(b"\r\n", b"\n"), r.stderr.replace(b"\r\n", b"\n"), r.returncode
    return r.stdout, r.stderr, r.returncode


def system(text):
    """The system's reason for an error: text on Linux; on Windows (None) the
    system's own message for the error code, which differs by version."""
    return None if WINDOWS else text


class SaidTest(TreeTest):
    def assert_said(self, err, said):
        """err holds exactly the lines said: (program, path or None, why); a why of
        None is the system's message: one line, without the period it ends in there."""
        lines = err.decode("utf-8", "replace").splitlines()
        self.assertEqual(len(lines), len(said), lines)
        for line, (name, path, why) in zip(lines, said):
            head = "%s: %s: " % (name, path) if path is not None else "%s: " % name
            self.assertTrue(line.startswith(head), (line, head))
            if why is None:
                self.assertRegex(line[len(head):], r"^\S.*[^.\s]$")
            else:
                self.assertEqual(line[len(head):], why)


class Messages(SaidTest):
    def test_a_folder_that_cannot_be_walked_says_why_in_both_programs(self):
        write(self.path("afile.txt"), "x")
        for command, banner, _, name, to_argument in PROGRAMS:
            for path, why in [(self.path("nosuch"), system("No such file or directory")),
                              (self.path("afile.txt"), "not a folder")]:
                with self.subTest(program=name, path=path):
                    out, err, code = run_full(command, [path], to_argument)
                    said = argument(path)
                    self.assertEqual((out, code), (banner + b"Open " + said.encode() + b"\n", 4))
                    self.assert_said(err, [(name, said, why)])
        self.assertEqual(os.listdir(self.tmp), ["afile.txt"])

    def test_a_mistyped_option_is_named_before_the_usage_text(self):
        folder = self.tree({"a": "x"})
        for command, banner, usage, name, to_argument in PROGRAMS:
            for args, reason in [(["-sha3", folder], "unknown option '-sha3'"),
                                 ([folder, "--md6"], "unknown option '--md6'"),
                                 (["-md5", folder, "-S", "--SHA3"], "unknown option '--SHA3'"),
                                 ([folder, folder], "more than one folder given: '%s'" % to_argument(folder))]:
                with self.subTest(program=name, args=args):
                    out, err, code = run_full(command, args, to_argument)
                    self.assertEqual((out, code), (banner, 2))
                    self.assertEqual(err, ("%s: %s\n" % (name, reason)).encode() + usage)
        self.assertEqual(os.listdir(folder), ["a"])

    def test_version_prints_the_banner_alone(self):
        folder = self.tree({"a": "x"})
        for command, banner, _, name, to_argument in PROGRAMS:
            for args in [["--version"], ["--VERSION", folder], [folder, "-sha1", "--version"]]:
                with self.subTest(program=name, args=args):
                    self.assertEqual(run_full(command, args, to_argument), (banner, b"", 0))
        self.assertEqual(os.listdir(folder), ["a"])

    def test_a_run_ends_with_its_summary(self):
        # (tree, options, the summary): digest files with content are left alone on a second run.
        folder = self.tree({"a": "1", "b": "2", "sub/c": "3"})
        one = self.tree({"a": "1"}, top="One")
        for path, options, hashed, summary in [
                (folder, [], "abc", "3 files hashed, 8 digest files written"),
                (folder, [], "", "0 files hashed, 0 digest files written"),
                (folder, ["-sha512"], "abc", "3 files hashed, 2 digest files written"),
                (one, ["-md5"], "a", "1 file hashed, 1 digest file written")]:
            with self.subTest(path=path, options=options):
                out, err, code = run_full(PROGRAM, options + [path])
                self.assertEqual((out[:len(BANNER)], sorted(out[len(BANNER):].decode().splitlines()), code),
                                 (BANNER, list(hashed), 0))
                self.assert_said(err, [("quillmar", None, summary)])

    @unittest.skipUnless(WINDOWS, "a socket is a file that cannot be opened under wine")
    def test_a_file_the_walk_cannot_open_says_why(self):
        top = self.tree({"a": "alpha"})
        os.mknod(os.path.join(top, "sock"), stat.S_IFSOCK | 0o600)
        out, err, code = run_full(PROGRAM, ["-md5", top])
        sock = argument(os.path.join(top, "sock"))
        self.assertEqual(code, 4)
        self.assertIn(b"\nOpen " + sock.encode() + b"\n", out)
        self.assert_said(err, [("quillmar", sock, None),
                               ("quillmar", None, "1 file hashed, 1 digest file written; 1 not opened")])


@unittest.skipIf(WINDOWS, "POSIX links and users")
class MessagesInTheWalk(SaidTest):
    def test_files_the_walk_cannot_open_say_why_and_the_summary_counts_them(self):
        write(self.path("elsewhere.txt"), "outside")
        top = self.tree({"a": "alpha", "sub/b": "beta"})
        os.symlink("gone", os.path.join(top, "gone"))  # a link to itself
        os.symlink(self.path("elsewhere.txt"), os.path.join(top, "sub", "out"))
        out, err, code = run_full(PROGRAM, ["-md5", top])
        gone = os.path.join(top, "gone")
        self.assertEqual(code, 4)
        self.assertEqual(sorted(out[len(BANNER):].decode().splitlines()),
                         sorted(["a", "b", "gone", "out", "Open " + gone, "Outside " + os.path.join(top, "sub", "out")]))
        self.assert_said(err, [("quillmar", gone, "Too many levels of symbolic links"),
                               ("quillmar", None, "2 files hashed, 2 digest files written; 1 not opened, 1 outside")])

        # quillmar-check: a listed file gone the same way.
        os.remove(os.path.join(top, "a"))
        os.symlink("a", os.path.join(top, "a"))
        out, err, code = run_full(CHECK, [top], check_argument)
        self.assertEqual(code, 4)
        self.assertIn(b"\nOpen a\n", out)  # relative to the folder given, as its other lines
        self.assert_said(err, [("quillmar-check", "a", "Too many levels of symbolic links")])

    @unittest.skipIf(os.geteuid() != 0 or not shutil.which("setpriv"), "needs root and setpriv")
    def test_a_tree_the_user_may_not_write_or_list_says_why(self):
        os.chmod(self.tmp, 0o755)
        top = self.tree({"x": "1", "locked/y": "2", "ro/z": "3"})
        os.chmod(os.path.join(top, "ro"), 0o555)
        os.chmod(os.path.join(top, "locked"), 0)
        out, err, code = run_full(PROGRAM, ["-md5", "-sha1", os.path.join(top, "ro")], prefix=as_nobody())
        ro = os.path.join(top, "ro")
        self.assertEqual((out, code), (BANNER + b"Create " + ro.encode() + b"/ro.md5\nCreate " + ro.encode() +
                                       b"/ro.sha1\n", 4))
        self.assert_said(err, [("quillmar", ro + "/ro.md5", "Permission denied"),
                               ("quillmar", ro + "/ro.sha1", "Permission denied"),
                               ("quillmar", None, "0 files hashed, 0 digest files written; 2 digest files not created")])

        os.chown(top, 65534, 65534)  # nobody's own: its time is put back
        out, err, code = run_full(PROGRAM, ["-md5", "-nosubfolders", top], prefix=as_nobody())
        self.assertEqual((out, code), (BANNER + b"x\n", 0))
        self.assert_said(err, [("quillmar", None, "1 file hashed, 1 digest file written")])
        os.remove(os.path.join(top, "Top.md5"))
        out, err, code = run_full(PROGRAM, ["-md5", top], prefix=as_nobody())
        locked = os.path.join(top, "locked")
        self.assertEqual(code, 4)
        self.assertIn(b"Skipped " + locked.encode() + b"\n", out)
        # Only x is hashed: "locked" cannot be listed, and "ro" gets no digest file to hash z into.
        said = [("quillmar", locked, "Permission denied"), ("quillmar", ro + "/ro.md5", "Permission denied"),
                ("quillmar", None, "1 file hashed, 1 digest file written; 1 digest file not created, "
                                   "1 folder not listed")]
        lines = err.decode().splitlines()
        self.assertEqual(lines[-1], "quillmar: " + said[-1][2])
        self.assertEqual(sorted(lines[:-1]), sorted("%s: %s: %s" % s for s in said[:-1]))

    def test_a_read_that_fails_says_why(self):
        top = self.tree({"a": "alpha", "mem": ""})
        mem = os.path.join(top, "mem")
        out, err, code = run_full(PROGRAM, ["-md5", top], prefix=failing_read(mem))
        self.assertEqual(code, 4)
        self.assertIn(b"\nRead " + mem.encode() + b"\n", out)
        self.assert_said(err, [("quillmar", mem, "Input/output error"),
                               ("quillmar", None, "1 file hashed, 1 digest file written; 1 not read")])


if __name__ == "__main__":
    unittest.main()
