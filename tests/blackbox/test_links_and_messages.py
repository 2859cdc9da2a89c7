"""Links in the tree (to a folder of the tree, dangling) and what both programs
say about them and about digest files, folders and files they pass over: the
same unchanged tree gives the same exit code in every run of either program."""
import fcntl
import os
import shutil
import subprocess
import unittest

from harness import BANNER, PROGRAM, WINDOWS, argument, read, write
from test_check import CHECK, CHECK_BANNER, check_argument
from test_messages import SaidTest, run_full
from test_robustness import as_nobody, failing_read


def stdout_lines(out, banner):
    assert out.startswith(banner), out
    return sorted(out[len(banner):].decode().splitlines())


@unittest.skipIf(WINDOWS, "POSIX links")
class Links(SaidTest):
    def test_a_link_to_a_folder_of_the_tree_is_named_and_its_folder_hashed_once(self):
        top = self.tree({"A/g": "2", "x/f": "1"})
        os.symlink("../x", os.path.join(top, "A", "y"))
        self.assertTrue(os.path.isdir(os.path.join(top, "A", "y")))
        link = os.path.join(top, "A", "y")
        out, err, code = run_full(PROGRAM, ["-md5", "-sfv", top])
        self.assertEqual((stdout_lines(out, BANNER), code), (["f", "g"], 0))
        self.assert_said(err, [("quillmar", link, "a link to a folder of the tree, not followed"),
                               ("quillmar", None, "2 files hashed, 4 digest files written; 1 link not followed")])
        # Only x's own digest files, each listing f once; none named after the link.
        self.assertEqual(sorted(os.listdir(os.path.join(top, "x"))), ["f", "x.md5", "x.sfv"])
        self.assertEqual(read(os.path.join(top, "x", "x.md5")).count(b" f\r\n"), 1)

        out, err, code = run_full(CHECK, [top], check_argument)
        self.assertEqual((stdout_lines(out, CHECK_BANNER), code),
                         (["2 files: 2 ok, 0 failed, 0 missing, 0 new", "A/g: OK", "x/f: OK"], 0))
        self.assert_said(err, [("quillmar-check", "A/y", "a link to a folder of the tree, not followed")])

    def test_a_dangling_link_is_named_and_never_fails_in_any_run(self):
        # (program, options): every run over the unchanged tree, in this order.
        runs = [(PROGRAM, "quillmar", BANNER, []), (PROGRAM, "quillmar", BANNER, []),
                (PROGRAM, "quillmar", BANNER, ["-update"]), (PROGRAM, "quillmar", BANNER, ["-update"]),
                (CHECK, "quillmar-check", CHECK_BANNER, []), (CHECK, "quillmar-check", CHECK_BANNER, [])]
        top = self.tree({"a": "1"})
        os.symlink(self.path("gone"), os.path.join(top, "dangling"))
        self.assertFalse(os.path.exists(os.path.join(top, "dangling")))
        hashed = ["a"]
        for i, (command, name, banner, options) in enumerate(runs):
            with self.subTest(run=i, program=name, options=options):
                out, err, code = run_full(command, ["-md5"] + options + [top], check_argument)
                lines = stdout_lines(out, banner)
                self.assertEqual(code, 0, (lines, err))
                self.assertFalse([l for l in lines if "dangling" in l], lines)  # neither hashed, NEW nor Open
                shown = os.path.join(top, "dangling") if command is PROGRAM else "dangling"
                said = err.decode().splitlines()
                self.assertEqual(said[0], "%s: %s: a link that leads to nothing, not followed" % (name, shown))
                if command is PROGRAM:
                    self.assertEqual(lines, hashed)
                    self.assertTrue(said[-1].endswith("; 1 link not followed"), said)
                    hashed = []
                else:
                    self.assertEqual(lines, ["1 files: 1 ok, 0 failed, 0 missing, 0 new", "a: OK"])
        self.assertEqual(read(os.path.join(top, "Top.md5")).count(b"\r\n"), 1)

    def test_a_listed_file_that_became_a_dangling_link_is_missing(self):
        top = self.tree({"a": "1", "b": "2"})
        run_full(PROGRAM, ["-md5", top])
        os.remove(os.path.join(top, "b"))
        os.symlink(self.path("gone"), os.path.join(top, "b"))
        self.assertIn(b" b\r\n", read(os.path.join(top, "Top.md5")))
        out, err, code = run_full(CHECK, [top], check_argument)
        self.assertEqual((stdout_lines(out, CHECK_BANNER), code),
                         (["2 files: 1 ok, 0 failed, 1 missing, 0 new", "a: OK", "b: MISSING"], 1))
        self.assert_said(err, [("quillmar-check", "b", "a link that leads to nothing, not followed")])


class Messages(SaidTest):
    def test_update_that_passes_over_a_digest_file_counts_it_with_its_reason(self):
        # (how the digest file is spoilt, the reason said; None: the system's words)
        def bad_line(digest):
            with open(digest, "ab") as f:
                f.write(b"no digest line\r\n")

        cases = {"a bad line": (bad_line, "a line is no digest line")}
        if not WINDOWS:
            cases["a second hard link"] = (lambda d: os.link(d, d + ".other"), None)
        for i, (title, (spoil, why)) in enumerate(cases.items()):
            with self.subTest(title):
                top = self.tree({"a": "1"}, top="%d/Top" % i)
                run_full(PROGRAM, ["-md5", top])
                digest = os.path.join(top, "Top.md5")
                spoil(digest)
                before = read(digest)
                write(os.path.join(top, "b"), "2")
                out, err, code = run_full(PROGRAM, ["-md5", "-update", top])
                shown = argument(digest)
                self.assertEqual((stdout_lines(out, BANNER), code), (["Skipped " + shown], 4))
                self.assert_said(err, [("quillmar", shown, why),
                                       ("quillmar", None, "0 files hashed, 0 digest files written; "
                                                          "1 digest file passed over")])
                self.assertEqual(read(digest), before)

    def test_no_digest_files_found_is_named_after_the_banner_and_the_summary(self):
        top = self.tree({"a": "1"})
        r = subprocess.run(CHECK + [check_argument(top)], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                           timeout=60)
        self.assertEqual(r.stdout.replace(b"\r\n", b"\n"),
                         CHECK_BANNER + b"a: NEW\n1 files: 0 ok, 0 failed, 0 missing, 1 new\n"
                         b"quillmar-check: no digest files found\n")
        self.assertEqual(r.returncode, 1)

    @unittest.skipIf(WINDOWS, "a listed folder and a FIFO")
    def test_what_quillmar_check_skips_says_why(self):
        top = self.tree({"a": "1", "dir/b": "2"})
        run_full(PROGRAM, ["-md5", "-nosubfolders", top])
        os.mkfifo(os.path.join(top, "pipe"))
        with open(os.path.join(top, "Top.md5"), "ab") as f:
            for name in [b"dir", b"pipe"]:
                f.write(b"d41d8cd98f00b204e9800998ecf8427e " + name + b"\r\n")
        out, err, code = run_full(CHECK, ["-nosubfolders", top], check_argument)
        self.assertEqual((stdout_lines(out, CHECK_BANNER), code),
                         (["1 files: 1 ok, 0 failed, 0 missing, 0 new, 2 not verified", "Skipped dir",
                           "Skipped pipe", "a: OK"], 1))
        self.assertEqual(sorted(err.decode().splitlines()),
                         ["quillmar-check: dir: a folder", "quillmar-check: pipe: not a regular file"])

    @unittest.skipIf(WINDOWS, "a bind mount and another user")
    def test_quillmar_check_names_the_files_it_cannot_read_relative_to_the_folder_given(self):
        top = self.tree({"a": "1", "sub/mem": "", "sub/ok": "2"})
        run_full(PROGRAM, ["-md5", top])
        mem = os.path.join(top, "sub", "mem")
        out, err, code = run_full(CHECK, [top], check_argument, prefix=failing_read(mem))
        self.assertEqual((stdout_lines(out, CHECK_BANNER), code),
                         (["3 files: 2 ok, 1 failed, 0 missing, 0 new", "Read sub/mem", "a: OK", "sub/ok: OK"], 4))
        self.assert_said(err, [("quillmar-check", "sub/mem", "Input/output error")])

        # Another user's view: only where that user may reach the test's folder.
        parents = [os.path.dirname(self.tmp)]
        while parents[-1] != os.path.dirname(parents[-1]):
            parents.append(os.path.dirname(parents[-1]))
        if os.geteuid() != 0 or not shutil.which("setpriv") or any(not os.stat(p).st_mode & 0o001 for p in parents):
            return
        os.chmod(self.tmp, 0o755)
        os.chmod(os.path.join(top, "a"), 0)
        os.chmod(os.path.join(top, "sub"), 0)
        out, err, code = run_full(CHECK, [top], check_argument, prefix=as_nobody())
        self.assertEqual((stdout_lines(out, CHECK_BANNER), code),
                         (["1 files: 0 ok, 1 failed, 0 missing, 0 new, 1 folder not listed", "Open a",
                           "sub: cannot be listed"], 4))
        self.assertEqual(sorted(err.decode().splitlines()),
                         ["quillmar-check: a: Permission denied", "quillmar-check: sub: Permission denied"])

    @unittest.skipIf(WINDOWS, "another run's lock is taken here through flock")
    def test_a_second_run_in_one_folder_is_refused(self):
        top = self.tree({"a": "1"})
        held = os.open(top, os.O_RDONLY | os.O_DIRECTORY)
        self.addCleanup(os.close, held)
        fcntl.flock(held, fcntl.LOCK_EX | fcntl.LOCK_NB)  # as a run in progress holds it
        out, err, code = run_full(PROGRAM, ["-md5", top])
        self.assertEqual((out, code), (BANNER, 6))
        self.assert_said(err, [("quillmar", top, "another quillmar run is writing in this folder; nothing written")])
        self.assertEqual(os.listdir(top), ["a"])
        # quillmar-check writes nothing and takes no lock.
        out, err, code = run_full(CHECK, [top], check_argument)
        self.assertEqual((stdout_lines(out, CHECK_BANNER), code), (["1 files: 0 ok, 0 failed, 0 missing, 1 new",
                                                                    "a: NEW"], 1))
        fcntl.flock(held, fcntl.LOCK_UN)
        out, err, code = run_full(PROGRAM, ["-md5", top])
        self.assertEqual((out, code), (BANNER + b"a\n", 0))


if __name__ == "__main__":
    unittest.main()
