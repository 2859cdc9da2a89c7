"""Verdicts that no name added beside a digest file can change, -update deciding
what the check cannot, and a renamed folder's digest files, with md5sum -c as the
oracle where it reads the same file."""
import hashlib
import os
import shutil
import subprocess
import unittest

from harness import BANNER, HANG_LIMIT, PROGRAM, WINDOWS, TreeTest, argument, read, run, write
from test_check import check, check_with_errors, crlf, rel, tool

needs_md5sum = unittest.skipUnless(shutil.which("md5sum"), "needs md5sum")


def md5sum_check(folder, digest):
    """md5sum -c's exit code on the digest file, read where it lies."""
    return subprocess.run(["md5sum", "-c", digest], cwd=folder, capture_output=True).returncode


def run_with_errors(*args):
    """Runs quillmar; returns (stdout after the banner, standard error, exit code)."""
    r = subprocess.run(PROGRAM + [argument(a) for a in args], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       timeout=HANG_LIMIT)
    out = r.stdout.replace(b"\r\n", b"\n") if WINDOWS else r.stdout
    assert out.startswith(BANNER), out
    return out[len(BANNER):].decode(), r.stderr.replace(b"\r\n", b"\n").decode(), r.returncode


def md5(data):
    return hashlib.md5(data.encode()).hexdigest()


@needs_md5sum
class AddedNamesFlipNoVerdict(TreeTest):
    def test_copies_beside_md5sum_files_fail_as_md5sum_c_does(self):
        # (md5sum's options, line ends, the copies' first character, names deleted, names damaged, a file no
        # copy shadows). The copies hold the listed files' original bytes: read as theirs, each line would pass.
        # Where a file no copy shadows is listed too, -update takes the form its line shows, and the damage
        # still shows after it.
        cases = {
            "CR LF, ' a' copies, the originals damaged": ([], crlf, " ", [], ["a", "b", "c"], False),
            "CR LF, ' a' copies, the originals damaged, d kept": ([], crlf, " ", [], ["a", "b", "c"], True),
            "LF, ' a' copies, one original deleted, two damaged": ([], None, " ", ["a"], ["b", "c"], False),
            "LF, ' a' copies, one original deleted, two damaged, d kept": ([], None, " ", ["a"], ["b", "c"], True),
            "LF, ' a' copies, one original damaged": ([], None, " ", [], ["a"], True),
        }
        if not WINDOWS:  # names Windows cannot hold
            cases["md5sum -b, LF, '*a' copies, the originals damaged"] = (["-b"], None, "*", [], ["a", "b", "c"],
                                                                          False)
            cases["md5sum -b, CR LF, '*a' copies, one deleted"] = (["-b"], crlf, "*", ["a"], ["b"], True)
        for i, (title, (options, convert, lead, deleted, damaged, kept)) in enumerate(cases.items()):
            with self.subTest(title):
                files = {"a": "alpha", "b": "beta", "c": "gamma"} | ({"d": "kept"} if kept else {})
                folder = self.tree(files, top="%d/Top" % i)
                text = tool("md5sum", *options)(folder, sorted(files))
                write(os.path.join(folder, "Top.md5"), convert(text) if convert else text)
                self.assertEqual(md5sum_check(folder, "Top.md5"), 0)
                lines, code = check("-md5", folder)
                self.assertEqual((lines[-1], code), ("%d files: %d ok, 0 failed, 0 missing, 0 new" %
                                                     (len(files), len(files)), 0))

                for name in deleted + damaged:
                    shutil.copyfile(os.path.join(folder, name), os.path.join(folder, lead + name))
                for name in deleted:
                    os.remove(os.path.join(folder, name))
                for name in damaged:
                    write(os.path.join(folder, name), "damaged")
                self.assertEqual(sorted(os.listdir(folder)),
                                 sorted(["Top.md5"] + [n for n in files if n not in deleted] +
                                        [lead + n for n in deleted + damaged]))
                self.assertNotEqual(md5sum_check(folder, "Top.md5"), 0)

                for step in ("check", "after -update") if kept else ("check",):
                    if step == "after -update":
                        run("-update", "-md5", folder)
                    lines, code = check("-md5", folder)
                    self.assertEqual(code, 1, (step, lines))
                    if kept:
                        self.assertIn("d: OK", lines, step)
                    for name in deleted + damaged:
                        # Never passed, never new: FAILED, MISSING, or its line reported as naming two files.
                        self.assertNotIn(name + ": OK", lines, step)
                        self.assertNotIn(name + ": NEW", lines, step)
                    for name in damaged:
                        told = [l for l in lines if l.startswith(name + ": FAILED") or
                                l.endswith("names both '%s' and '%s'" % (lead + name, name))]
                        self.assertTrue(told, (step, name, lines))

    def test_a_line_two_files_fit_is_reported_and_counted(self):
        folder = self.tree({"x": "1", "y": "2"})
        write(os.path.join(folder, "Top.md5"), crlf(tool("md5sum")(folder, ["x", "y"])))
        write(os.path.join(folder, " x"), "another file")
        self.assertEqual(read(os.path.join(folder, " x")), b"another file")
        lines, errors, code = check_with_errors("-md5", folder)
        # Neither file is verified by the line, and neither is new: the check cannot tell which it lists.
        self.assertEqual(sorted(lines[:-1]), sorted(["Top.md5: line 1: names both ' x' and 'x'", "y: OK"]))
        self.assertEqual((lines[-1], code), ("1 files: 1 ok, 0 failed, 0 missing, 0 new, 1 bad line", 1))
        self.assertIn("Top.md5: line 1: ", errors)

    def test_intact_trees_still_pass(self):
        # (files, how the digest file is written): no line of these names two files that nothing tells apart.
        def by_quillmar(folder, names):
            run("-md5", folder)
            return read(os.path.join(folder, "Top.md5"))

        cases = {
            "quillmar's file of ' x' alone": ({" x": "1", "y": "2"}, by_quillmar),
            "quillmar's file of x and ' x'": ({"x": "1", " x": "2", "  x": "3"}, by_quillmar),
            "md5sum's file of x and ' x'": ({"x": "1", " x": "2"}, tool("md5sum")),
            "md5sum's file of x and ' x', CR LF": ({"x": "1", " x": "2"}, lambda f, n: crlf(tool("md5sum")(f, n))),
            "md5sum's CR LF file, ' x' renamed from x": ({" x": "1", "y": "2"},
                                                         lambda f, n: crlf(tool("md5sum")(f, n)).replace(b" x", b"x")),
        }
        for i, (title, (files, writer)) in enumerate(cases.items()):
            with self.subTest(title):
                folder = self.tree(files, top="%d/Top" % i)
                text = writer(folder, sorted(files))
                write(os.path.join(folder, "Top.md5"), text)
                self.assertEqual(len(text.splitlines()), len(files))
                lines, code = check("-md5", folder)
                self.assertEqual(sorted(lines[:-1]), sorted(n + ": OK" for n in files))
                self.assertEqual(code, 0, lines)


class UpdateSettlesWhatTheCheckCannot(TreeTest):
    def test_a_name_added_beside_its_leading_space_twin(self):
        # quillmar's line of ' lead' reads as 'lead' too: once 'lead' is there, -update gives it a line
        # of its own, and that decides the first.
        cases = [(" lead", "lead")] + ([] if WINDOWS else [("*star", "star")])
        for i, (first, second) in enumerate(cases):
            with self.subTest(first):
                folder = self.tree({first: "first"}, top="%d/Top" % i)
                digest = os.path.join(folder, "Top.md5")
                run("-md5", folder)
                written = read(digest)
                self.assertEqual(written, ("%s %s\r\n" % (md5("first"), first)).encode())
                write(os.path.join(folder, second), "second")

                lines, code = check("-md5", folder)
                self.assertEqual(lines[:-1], ["Top.md5: line 1: names both '%s' and '%s'" % (first, second)])
                self.assertEqual(code, 1)
                self.assertEqual(run("-update", "-md5", folder), (BANNER + second.encode() + b"\n", 0))
                self.assertEqual(read(digest), written + ("%s %s\r\n" % (md5("second"), second)).encode())
                lines, code = check("-md5", folder)
                self.assertEqual(sorted(lines), sorted([first + ": OK", second + ": OK",
                                                        "2 files: 2 ok, 0 failed, 0 missing, 0 new"]))
                self.assertEqual(code, 0)
                self.assertEqual(run("-update", "-md5", folder), (BANNER, 0))
                self.assertEqual(read(digest), written + ("%s %s\r\n" % (md5("second"), second)).encode())


class RenamedFolders(TreeTest):
    RENAMED = "2021-03-05 Beach"

    def renamed_tree(self, top):
        """A folder hashed as 2021-03-05 (md5 by md5sum, sfv by quillmar), renamed, one photo damaged."""
        folder = self.tree({"2021-03-05/a.jpg": "photo a", "2021-03-05/b.jpg": "photo b"}, top=top)
        old = os.path.join(folder, "2021-03-05")
        run("-sfv", folder)
        write(os.path.join(old, "2021-03-05.md5"), tool("md5sum")(old, ["a.jpg", "b.jpg"]) if shutil.which("md5sum")
              else ("%s  a.jpg\n%s  b.jpg\n" % (md5("photo a"), md5("photo b"))).encode())
        new = os.path.join(folder, self.RENAMED)
        os.rename(old, new)
        write(os.path.join(new, "a.jpg"), "damaged")
        self.assertEqual(sorted(os.listdir(new)), ["2021-03-05.md5", "2021-03-05.sfv", "a.jpg", "b.jpg"])
        return folder, new

    def test_the_check_reads_the_old_names_digest_files(self):
        folder, new = self.renamed_tree("Photos")
        if shutil.which("md5sum"):
            self.assertNotEqual(md5sum_check(new, "2021-03-05.md5"), 0)
        lines, code = check("-sfv", "-md5", folder)
        self.assertEqual(sorted(lines[:-1]), sorted([rel(self.RENAMED, "a.jpg") + ": FAILED (sfv, md5)",
                                                     rel(self.RENAMED, "b.jpg") + ": OK"]))
        self.assertEqual((lines[-1], code), ("2 files: 1 ok, 1 failed, 0 missing, 0 new", 1))

    def test_hashing_a_renamed_folder_says_so_and_the_damage_still_shows(self):
        for i, options in enumerate((["-md5"], ["-update", "-md5"])):
            with self.subTest(" ".join(options)):
                folder, new = self.renamed_tree("%d/Photos" % i)
                out, errors, code = run_with_errors(*options, folder)
                self.assertEqual((sorted(out.splitlines()), code), (["a.jpg", "b.jpg"], 0))
                self.assertIn("renamed? check before you hash", errors)
                note = [l for l in errors.splitlines() if "renamed?" in l][0]
                for part in (self.RENAMED, "2021-03-05.md5", "2021-03-05.sfv"):
                    self.assertIn(part, note)
                # The other name's files are no files to hash: the new file lists the photos alone.
                own = read(os.path.join(new, self.RENAMED + ".md5")).decode()
                self.assertEqual(sorted(l.split(" ", 1)[1] for l in own.splitlines()), ["a.jpg", "b.jpg"])
                # The old lines still judge the photo, beside the new ones that took the damage in.
                lines, code = check("-md5", folder)
                self.assertEqual(sorted(lines[:-1]), sorted([rel(self.RENAMED, "a.jpg") + ": FAILED (md5)",
                                                             rel(self.RENAMED, "b.jpg") + ": OK"]))
                self.assertEqual(code, 1)
                # With files of its own name, a second run says nothing of the others.
                out, errors, code = run_with_errors("-update", "-md5", folder)
                self.assertEqual((out, code), ("", 0))
                self.assertNotIn("renamed?", errors)


if __name__ == "__main__":
    unittest.main()
