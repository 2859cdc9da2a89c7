"""quillmar-check over trees written by quillmar and by peer tools.

The checker's command comes from QUILLMAR_CHECK_CMD (default:
build/quillmar-check), beside QUILLMAR_CMD for quillmar itself, so the same
scenarios run against the Windows build under wine64.
"""
import hashlib
import os
import shlex
import shutil
import subprocess
import sys
import unittest
import zlib

from harness import (BANNER, HANG_LIMIT, PROGRAM, ROOT, SEP, WINDOWS, TreeTest, argument, folder_times, guard_wine_prefix, read,
                     run, write)

CHECK = shlex.split(os.environ.get("QUILLMAR_CHECK_CMD", os.path.join(ROOT, "build", "quillmar-check")))
CHECK_BANNER = b"quillmar-check 1.0.1.1 (2022)\n"
USAGE_HEAD = (b'Usage: quillmar-check.exe [options] <path>\nExample: quillmar-check.exe -sha256 "D:\\Backup"\n'
              if WINDOWS else b'Usage: quillmar-check [options] <path>\nExample: quillmar-check -sha256 "/backup"\n')
USAGE = USAGE_HEAD + (
    b"\nOptions:\n   -sfv\n   -md5\n   -sha1\n   -sha256\n   -sha512\n"
    b"      Specify digest files to check.\n      Default is every one found: -sfv -md5 -sha1 -sha256 -sha512\n\n"
    b"   -bufsize <size>\n      Specify buffer size in bytes\n      Default is: -bufsize 8388608\n\n"
    b"   -nosubfolders\n      Ignore subfolders\n      Default is to recurse subfolders.\n\n"
    b"   -quiet\n      Print no line for a file that checks out\n      Default is to print every file.\n\n"
    b"   --version\n      Print the program's name and version\n\n")
ALL = ["-sfv", "-md5", "-sha1", "-sha256", "-sha512"]


def check_argument(a):
    """An argument in the program's form; /quiet is an option, not a path."""
    if WINDOWS:
        guard_wine_prefix()
    return str(a) if str(a)[1:].lower() == "quiet" else argument(a)


def check_output(*args):
    """Runs quillmar-check; returns (all of stdout, exit code)."""
    r = subprocess.run(CHECK + [check_argument(a) for a in args], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       timeout=HANG_LIMIT)
    return (r.stdout.replace(b"\r\n", b"\n") if WINDOWS else r.stdout), r.returncode


def check(*args, cwd=None, timeout=HANG_LIMIT):
    """Runs quillmar-check; returns (stdout lines after the banner, exit code)."""
    r = subprocess.run(CHECK + [check_argument(a) for a in args], cwd=cwd, stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, timeout=timeout)
    if WINDOWS:
        r.stdout = r.stdout.replace(b"\r\n", b"\n")  # a text-mode console stream
    assert r.stdout.startswith(CHECK_BANNER), r.stdout
    return r.stdout[len(CHECK_BANNER):].decode("utf-8", "replace").splitlines(), r.returncode


def md5_line(name, data):
    return hashlib.md5(data).hexdigest().encode() + b" " + name.encode() + b"\r\n"


def rel(*parts):
    return SEP.join(parts)


def snapshot(top):
    """Every file's bytes and every folder's last-write time: what a check must leave alone."""
    files = {}
    for dirpath, _, filenames in os.walk(top):
        for f in filenames:
            p = os.path.join(dirpath, f)
            files[p] = read(p)
    return files, folder_times(top)


FILES = {"a.txt": "alpha", "b c.txt": "with space", "empty": "", "\u00fcml\u00e4ut": "umlaut",
         "big.bin": os.urandom(3 << 20), "sub/x": "x", "sub/deeper/y": os.urandom(70000),
         "sub/deeper/z": "zed", "notes.MD5": "not a digest file"}


class CommandLine(TreeTest):
    def test_refused_command_lines_print_the_usage_text(self):
        folder = self.tree({"a": "x"})
        cases = [[], ["-md5", "-quiet"], [folder, "-bufsize"], [folder, folder], ["-bufsize", "0", folder],
                 [folder, "--quiet=1"]]
        for args in cases:
            with self.subTest(args=args):
                if WINDOWS:
                    guard_wine_prefix()
                r = subprocess.run(CHECK + [check_argument(a) for a in args], stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, timeout=HANG_LIMIT)
                out, err = r.stdout.replace(b"\r\n", b"\n"), r.stderr.replace(b"\r\n", b"\n")
                # The banner alone on standard output; the reason, then the usage text, on standard error.
                self.assertEqual((out, r.returncode), (CHECK_BANNER, 2))
                self.assertTrue(err.startswith(b"quillmar-check: ") and err.endswith(b"\n" + USAGE), err)

    def test_help_prints_the_usage_text(self):
        folder = self.tree({"a": "x"})
        for args in [["-h"], ["--help"], ["/?"], ["-quiet", folder, "/H"]]:
            with self.subTest(args=args):
                self.assertEqual(check_output(*args), (CHECK_BANNER + USAGE, 0))

    def test_options_in_both_forms_and_any_case(self):
        folder = self.tree({"a": "x", "sub/b": "y"})
        run("-md5", "-sfv", folder)
        lines, code = check("/QUIET", "-Md5", "/s", "-BUFSIZE", "3", folder)
        self.assertEqual((lines, code), (["1 files: 1 ok, 0 failed, 0 missing, 0 new"], 0))

    def test_a_folder_that_cannot_be_listed_fails(self):
        # As quillmar: "Open <path>" and nothing else, exit code 4 (test_messages: why).
        lines, code = check(self.path("nothing-here"))
        self.assertEqual((lines, code), (["Open " + argument(self.path("nothing-here"))], 4))


class QuillmarTrees(TreeTest):
    def test_a_tree_written_by_quillmar_checks_clean_and_stays_untouched(self):
        folder = self.tree(FILES)
        for options in (ALL, []):
            with self.subTest(options=options):
                for dirpath, _, filenames in os.walk(folder):
                    for f in filenames:
                        if f.startswith(os.path.basename(dirpath) + "."):
                            os.remove(os.path.join(dirpath, f))
                _, code = run(*(options + [folder]))
                self.assertEqual(code, 0)
                before = snapshot(folder)
                lines, code = check(folder)
                self.assertEqual(snapshot(folder), before)
                self.assertEqual(code, 0, lines)
                self.assertEqual(sorted(lines[:-1]), sorted([
                    "a.txt: OK", "b c.txt: OK", "empty: OK", "\u00fcml\u00e4ut: OK", "big.bin: OK",
                    rel("sub", "x") + ": OK", rel("sub", "deeper", "y") + ": OK",
                    rel("sub", "deeper", "z") + ": OK", "notes.MD5: OK"]))
                self.assertEqual(lines[-1], "9 files: 9 ok, 0 failed, 0 missing, 0 new")

    def test_a_changed_byte_a_deleted_and_an_added_file(self):
        folder = self.tree(FILES)
        run(*(ALL + [folder]))
        data = bytearray(FILES["big.bin"])
        data[len(data) // 2] ^= 0x01
        write(os.path.join(folder, "big.bin"), bytes(data))
        os.remove(os.path.join(folder, "sub", "deeper", "z"))
        write(os.path.join(folder, "sub", "added"), "new")
        before = snapshot(folder)
        lines, code = check(folder)
        self.assertEqual(snapshot(folder), before)
        self.assertEqual(code, 1)
        self.assertIn("big.bin: FAILED (sfv, md5, sha1, sha256, sha512)", lines)
        self.assertIn(rel("sub", "deeper", "z") + ": MISSING", lines)
        self.assertIn(rel("sub", "added") + ": NEW", lines)
        self.assertEqual(len([l for l in lines if not l.endswith(": OK")]), 4)
        self.assertEqual(lines[-1], "10 files: 7 ok, 1 failed, 1 missing, 1 new")

        quiet, code = check("-quiet", folder)
        self.assertEqual(code, 1)
        self.assertEqual(quiet, [l for l in lines if not l.endswith(": OK")])

    def test_new_files_alone_do_not_fail(self):
        folder = self.tree({"a": "1", "sub/b": "2"})
        run(folder)
        write(os.path.join(folder, "later"), "3")
        write(os.path.join(folder, "fresh", "c"), "4")
        write(os.path.join(folder, "other.sha256"), hashlib.sha256(b"1").hexdigest() + "  a\n")  # not listed, not new
        lines, code = check(folder)
        self.assertEqual(code, 0)
        self.assertEqual(sorted(l for l in lines if l.endswith("NEW")),
                         sorted(["later: NEW", rel("fresh", "c") + ": NEW"]))
        self.assertEqual(lines[-1], "4 files: 2 ok, 0 failed, 0 missing, 2 new")

    def test_sibling_folders_with_different_digest_files(self):
        # Each folder is checked against its own digest files alone: no set of
        # them carries over to the next folder at the same depth, in either order.
        folder = self.tree({"a/x": "1", "b/y": "2", "c/z": "3", "c/d/w": "4"})
        for sub, algs in {"a": ["-md5"], "b": ["-sha1", "-sfv"], "c": ["-sha256"], "c/d": ["-sha512", "-md5"]}.items():
            self.assertEqual(run(*(algs + ["-s", os.path.join(folder, sub)]))[1], 0)
        lines, code = check(folder)
        self.assertEqual(code, 0, lines)
        self.assertEqual(sorted(lines[:-1]), sorted([rel("a", "x") + ": OK", rel("b", "y") + ": OK", rel("c", "z") + ": OK",
                                                     rel("c", "d", "w") + ": OK"]))
        self.assertEqual(lines[-1], "4 files: 4 ok, 0 failed, 0 missing, 0 new")

    def test_each_folders_lines_come_together_in_the_walks_order(self):
        # Many small files a folder, so that one folder's files are still hashed
        # while the walk lists the next: every line a folder gives (its files'
        # verdicts, its digest file's bad line, its missing files) comes in one
        # run, the missing files after its last file, before the next folder's.
        files = {}
        for d in range(6):
            for f in range(40):
                files["d%d/f%02d" % (d, f)] = "%d-%d" % (d, f) * (f * 7)
        folder = self.tree(files)
        self.assertEqual(run("-md5", folder)[1], 0)
        for d in range(6):
            sub = os.path.join(folder, "d%d" % d)
            write(os.path.join(sub, "f03"), "changed")
            os.remove(os.path.join(sub, "f05"))
            if d % 2:
                with open(os.path.join(sub, "d%d.md5" % d), "ab") as f:
                    f.write(b"not a digest line\r\n")
        lines, code = check(folder)
        self.assertEqual(code, 1, lines)
        self.assertEqual(lines[-1], "240 files: 228 ok, 6 failed, 6 missing, 0 new, 3 bad lines")
        body = lines[:-1]
        self.assertEqual(len(body), 240 + 3)
        order = []
        for l in body:
            d = l.split(SEP)[0]
            if not order or order[-1] != d:
                order.append(d)
        self.assertEqual(sorted(order), ["d%d" % d for d in range(6)], body)  # each folder's lines in one run
        for d in range(6):
            mine = [l for l in body if l.startswith("d%d%s" % (d, SEP))]
            self.assertEqual(mine[-1], rel("d%d" % d, "f05") + ": MISSING")
            self.assertIn(rel("d%d" % d, "f03") + ": FAILED (md5)", mine)
            if d % 2:
                self.assertEqual(mine[0], rel("d%d" % d, "d%d.md5" % d) + ": line 41: not a digest line")

    def test_names_that_begin_with_two_dots_are_files(self):
        names = {"..notes": "n", "a": "a"} | ({} if WINDOWS else {"...": "dots"})
        folder = self.tree(names)
        self.assertEqual(run("-md5", folder)[1], 0)
        self.assertEqual(len(read(os.path.join(folder, "Top.md5")).splitlines()), len(names))
        lines, code = check(folder)
        self.assertEqual(sorted(lines[:-1]), sorted(n + ": OK" for n in names))
        self.assertEqual(code, 0)

    def test_an_empty_digest_file_beside_a_complete_one(self):
        folder = self.tree({"a": "alpha"})
        run("-sha1", folder)
        write(os.path.join(folder, "Top.md5"))  # lists nothing: not a digest file cut short
        self.assertEqual(check(folder), (["a: OK", "1 files: 1 ok, 0 failed, 0 missing, 0 new"], 0))

    def test_a_listed_file_with_a_digest_extension_is_checked(self):
        folder = self.tree({"a": "alpha", "old.md5": "an old digest file of another folder"})
        r = subprocess.run(["sha1sum", "a", "old.md5"], cwd=folder, capture_output=True, check=True)
        write(os.path.join(folder, "Top.sha1"), r.stdout)
        lines, code = check(folder)
        self.assertEqual(sorted(lines[:-1]), ["a: OK", "old.md5: OK"])
        self.assertEqual((lines[-1], code), ("2 files: 2 ok, 0 failed, 0 missing, 0 new", 0))

    def test_only_the_named_digest_files_are_read(self):
        folder = self.tree({"a": "1", "sub/b": "2"})
        run("-sfv", "-md5", folder)
        with open(os.path.join(folder, "Top.sfv"), "wb") as f:
            f.write(b"a 00000000\r\n")
        lines, code = check("-md5", folder)
        self.assertEqual((lines[-1], code), ("2 files: 2 ok, 0 failed, 0 missing, 0 new", 0))
        lines, code = check(folder)
        self.assertIn("a: FAILED (sfv)", lines)
        self.assertEqual(code, 1)
        lines, code = check("-nosubfolders", "-md5", folder)
        self.assertEqual((lines, code), (["a: OK", "1 files: 1 ok, 0 failed, 0 missing, 0 new"], 0))


class PeerFiles(TreeTest):
    def test_gnu_two_space_and_star_lines_check_clean(self):
        names = {"a.txt": "alpha", "b c": "space", " lead": "leading space"}
        if not WINDOWS:  # names Windows cannot hold
            names.update({"*star": "star", "back\\slash": "escaped by sha256sum"})
        folder = self.tree(names)
        listed = sorted(names)
        r = subprocess.run(["sha256sum", "--"] + listed, cwd=folder, capture_output=True, check=True)
        write(os.path.join(folder, "Top.sha256"), r.stdout)
        r = subprocess.run(["md5sum", "-b", "--"] + listed, cwd=folder, capture_output=True, check=True)
        write(os.path.join(folder, "Top.md5"), r.stdout)
        lines, code = check(folder)
        self.assertEqual(code, 0, lines)
        self.assertEqual(lines[-1], "%d files: %d ok, 0 failed, 0 missing, 0 new" % (len(names), len(names)))

    def test_quillmar_names_that_begin_with_a_space_or_star(self):
        names = {" lead": "1", "plain": "3"}
        if not WINDOWS:
            names["*star"] = "2"
        folder = self.tree(names)
        run("-md5", folder)
        lines, code = check(folder)
        self.assertEqual((lines[-1], code), ("%d files: %d ok, 0 failed, 0 missing, 0 new" % (len(names), len(names)), 0))

    @unittest.skipIf(not shutil.which("rhash"), "needs rhash")
    def test_rhash_sfv_checks_clean(self):
        folder = self.tree({"a.txt": "alpha", "b c.txt": "space", "empty": ""})
        r = subprocess.run(["rhash", "--sfv", "a.txt", "b c.txt", "empty"], cwd=folder, capture_output=True,
                           check=True)
        self.assertTrue(r.stdout.startswith(b";"))
        write(os.path.join(folder, "Top.sfv"), r.stdout)
        lines, code = check(folder)
        self.assertEqual((lines[-1], code), ("3 files: 3 ok, 0 failed, 0 missing, 0 new", 0), lines)

    def test_sfv_comments_bom_crlf_blank_lines_and_upper_case(self):
        folder = self.tree({"check.txt": "123456789", "two words": "x"})
        crc = b"%08X" % zlib.crc32(b"x")
        write(os.path.join(folder, "Top.sfv"),
              b"\xef\xbb\xbf; made by hand\r\n;\r\n\r\ncheck.txt CBF43926\r\n; between\ntwo words " + crc)
        md5 = hashlib.md5(b"123456789").hexdigest().upper().encode()
        write(os.path.join(folder, "Top.md5"), b"\xef\xbb\xbf" + md5 + b" check.txt\n")
        lines, code = check(folder)
        self.assertEqual(code, 0, lines)
        # The .md5 file lists check.txt alone.
        self.assertEqual(sorted(lines[:-1]), ["check.txt: OK", "two words: OK, not in md5"])

    def test_unreadable_lines_are_reported_and_fail(self):
        folder = self.tree({"a": "1", "b": "2", "sub/c": "3"})
        run("-md5", "-sfv", folder)
        md5 = read(os.path.join(folder, "Top.md5")).split(b"\r\n")
        md5.insert(1, md5[0][1:])          # a digest one digit short
        md5.insert(2, b"no digest here")
        write(os.path.join(folder, "Top.md5"), b"\r\n".join(md5))
        with open(os.path.join(folder, "sub", "sub.sfv"), "ab") as f:
            f.write(b"c 123456789\r\n")      # a CRC one digit long
        lines, code = check(folder)
        self.assertEqual(code, 1)
        self.assertIn("Top.md5: line 2: not a digest line", lines)
        self.assertIn("Top.md5: line 3: not a digest line", lines)
        self.assertIn(rel("sub", "sub.sfv") + ": line 2: not a digest line", lines)
        # The summary counts files; the lines are counted apart.
        self.assertEqual(lines[-1], "3 files: 3 ok, 0 failed, 0 missing, 0 new, 3 bad lines")


def tool(*command):
    """A writer of digest lines: runs the peer tool on the names in a folder, gives its output."""
    return lambda folder, names: subprocess.run(list(command) + ["--"] * (command[0] in ("md5sum", "sha256sum"))
                                                + names, cwd=folder, capture_output=True, check=True).stdout


def indented(writer):
    return lambda folder, names: b"".join(b"  " + l for l in writer(folder, names).splitlines(True))


def commented(writer):
    return lambda folder, names: b"# written by hand\n" + writer(folder, names)


def case_lines(lines, case):
    """The lines of one case of a check over a tree of many cases: those of its
    folder <case>/Top, without that part of the path."""
    prefix = rel(case, "Top", "")
    return [l[len(prefix):] for l in lines if l.startswith(prefix)]


class CaseTree(TreeTest):
    """Many cases of one kind in one tree, so that each program runs once over
    all of them rather than once per case: case c's files lie in
    <group>/<c>/Top, a folder named as in a tree of its own."""

    def case_folder(self, group, case, files):
        return self.tree(files, top=os.path.join(group, case, "Top"))

    def check_cases(self, group, expected, *options):
        """Checks the whole group once; each case's lines are compared with its
        own (a subtest named after it) and nothing else is printed. Returns the
        summary line and exit code."""
        lines, code = check(*(list(options) + [self.path(group)]))
        self.assertTrue(lines, code)
        ours = 0
        for case, (title, want) in expected.items():
            with self.subTest(title):
                got = case_lines(lines[:-1], case)
                ours += len(got)
                self.assertEqual(sorted(got), sorted(want))
        self.assertEqual(ours, len(lines) - 1, lines)
        return lines[-1], code


class OtherToolsFiles(CaseTree):
    # (writer, digest file, checker that reads it again after -update or None): every
    # file as its tool wrote it, on Debian's own tools.
    CASES = {
        "md5sum": (tool("md5sum"), "md5", ["md5sum", "-c", "--strict"]),
        "md5sum -b": (tool("md5sum", "-b"), "md5", ["md5sum", "-c", "--strict"]),
        "md5sum --tag": (tool("md5sum", "--tag"), "md5", ["md5sum", "-c", "--strict"]),
        "sha256sum --tag": (tool("sha256sum", "--tag"), "sha256", ["sha256sum", "-c", "--strict"]),
        "sha256sum, indented": (indented(tool("sha256sum")), "sha256", ["sha256sum", "-c", "--strict"]),
        "md5sum, a '#' comment": (commented(tool("md5sum")), "md5", ["md5sum", "-c", "--strict"]),
        "rhash --bsd": (tool("rhash", "--bsd", "--sha1"), "sha1", ["rhash", "-c"]),
        "rhash --bsd --sha512": (tool("rhash", "--bsd", "--sha512"), "sha512", ["rhash", "-c"]),
        "rhash --sfv": (tool("rhash", "--sfv"), "sfv", ["rhash", "-c"]),
        "cksfv": (tool("cksfv", "-b"), "sfv", ["cksfv", "-f"]),
        "busybox md5sum": (tool("busybox", "md5sum"), "md5", ["busybox", "md5sum", "-c"]),
        "md5deep": (tool("md5deep", "-b"), "md5", ["md5sum", "-c", "--strict"]),
        "shasum": (tool("shasum", "-a", "1"), "sha1", ["shasum", "-c"]),
        "shasum --tag": (tool("shasum", "-a", "512", "--tag"), "sha512", ["shasum", "-c"]),
        "openssl dgst -md5": (tool("openssl", "dgst", "-md5"), "md5", ["md5sum", "-c", "--strict"]),
        "openssl dgst -sha256": (tool("openssl", "dgst", "-sha256"), "sha256", None),
    }

    def test_quillmar_check_and_update_read_them_and_update_writes_their_form(self):
        """Up to a minute under wine on a busy machine: 16 peer tools write and read
        their files, and each program starts once per algorithm."""
        # The cases of one algorithm share a tree: each program runs once per algorithm.
        names = ["a.txt", "b c"]
        groups = {}  # algorithm: {case folder: (title, digest file, as written, writer, checker)}
        for i, (title, (writer, alg, checker)) in enumerate(self.CASES.items()):
            program = title.split()[0].rstrip(",")
            if not shutil.which(program) or (checker and not shutil.which(checker[0])):
                with self.subTest(title):
                    self.skipTest("needs %s" % program)  # installed by scripts/setup.sh
            folder = self.case_folder(alg, str(i), {"a.txt": "alpha", "b c": "space"})
            digest = os.path.join(folder, "Top." + alg)
            written = writer(folder, names)
            write(digest, written)
            groups.setdefault(alg, {})[str(i)] = (title, digest, written, writer, checker)

        for alg, cases in groups.items():
            n = len(cases)
            summary, code = self.check_cases(alg, {c: (t[0], ["a.txt: OK", "b c: OK"]) for c, t in cases.items()},
                                             "-" + alg)
            self.assertEqual((summary, code), ("%d files: %d ok, 0 failed, 0 missing, 0 new" % (2 * n, 2 * n), 0))

            # -update adds the new file's line as the tool itself writes it (a first line's
            # indentation aside), and the tool reads the whole file again.
            for title, digest, *_ in cases.values():
                write(os.path.join(os.path.dirname(digest), "new.txt"), "new")
            out, code = run("-update", "-" + alg, self.path(alg))
            self.assertEqual((sorted(out.decode().splitlines()[1:]), code), (["new.txt"] * n, 0), out)
            for title, digest, written, writer, checker in cases.values():
                with self.subTest(title):
                    folder = os.path.dirname(digest)
                    expected = writer(folder, ["new.txt"]).splitlines(True)[-1].lstrip(b" ")
                    self.assertEqual(read(digest), written + expected)
                    if checker:
                        r = subprocess.run(checker + ["Top." + alg], cwd=folder, capture_output=True)
                        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            lines, code = check("-quiet", "-" + alg, self.path(alg))
            self.assertEqual((lines, code), (["%d files: %d ok, 0 failed, 0 missing, 0 new" % (3 * n, 3 * n)], 0))


def crlf(text):
    """What a trip through Windows makes of a file: unix2dos, done with sed."""
    return subprocess.run(["sed", "s/$/\r/"], input=text, capture_output=True, check=True).stdout


def utf16(encoding, line_end=lambda text: text):
    """What Windows PowerShell's '>' writes: UTF-16 with a byte-order mark (iconv)."""
    def convert(text, mark=True):
        text = subprocess.run(["iconv", "-f", "UTF-8", "-t", encoding], input=line_end(text), capture_output=True,
                              check=True).stdout
        return ("\ufeff".encode(encoding) if mark else b"") + text
    return convert


class WindowsMadeFiles(CaseTree):
    WRITERS = {
        "md5sum": (tool("md5sum"), "md5"),
        "md5sum -b": (tool("md5sum", "-b"), "md5"),
        "sha256sum": (tool("sha256sum"), "sha256"),
        "md5sum --tag": (tool("md5sum", "--tag"), "md5"),
        "rhash --bsd": (tool("rhash", "--bsd", "--sha1"), "sha1"),
        "rhash --sfv": (tool("rhash", "--sfv"), "sfv"),
        "cksfv": (tool("cksfv", "-b"), "sfv"),
        "openssl dgst": (tool("openssl", "dgst", "-sha512"), "sha512"),
        "busybox md5sum": (tool("busybox", "md5sum"), "md5"),
    }
    CONVERSIONS = {
        "CR LF": lambda text, mark=True: crlf(text),
        "UTF-16 LE": utf16("UTF-16LE"),
        "UTF-16 BE": utf16("UTF-16BE"),
        "UTF-16 LE, CR LF": utf16("UTF-16LE", crlf),
    }
    NAMES = {"a.txt": "alpha", "b c": "space", "\u00e9t\u00e9 \u6771\u4eac.txt": "utf-8", "\U0001d11e": "a surrogate pair"}

    def test_files_of_other_tools_after_a_trip_through_windows(self):
        """A minute or more under wine on a busy machine: 36 digest files are written by
        peer tools and converted, and each program starts once per algorithm."""
        # Every tool's file, converted as Windows tools and editors leave it, is
        # checked clean, and -update adds a line for the new file alone, in the
        # file's own form, line ends and encoding. The cases of one algorithm
        # share a tree: each program runs once per algorithm.
        groups = {}  # algorithm: {case folder: (title, digest file, as written, writer, conversion)}
        for i, (title, (writer, alg)) in enumerate(self.WRITERS.items()):
            for j, (how, convert) in enumerate(self.CONVERSIONS.items()):
                with self.subTest(title + ", " + how):
                    if not shutil.which(title.split()[0]):
                        self.skipTest("needs %s" % title.split()[0])  # installed by scripts/setup.sh
                    case = "%d.%d" % (i, j)
                    folder = self.case_folder(alg, case, self.NAMES)
                    digest = os.path.join(folder, "Top." + alg)
                    written = convert(writer(folder, sorted(self.NAMES)))
                    self.assertTrue(written.startswith(b"\xff\xfe" if "LE" in how else b"\xfe\xff" if "BE" in how
                                                       else b""), written[:4])
                    write(digest, written)
                    groups.setdefault(alg, {})[case] = (title + ", " + how, digest, written, writer, convert)

        for alg, cases in groups.items():
            n = len(cases)
            summary, code = self.check_cases(
                alg, {c: (t[0], [name + ": OK" for name in self.NAMES]) for c, t in cases.items()}, "-" + alg)
            self.assertEqual((summary, code), ("%d files: %d ok, 0 failed, 0 missing, 0 new" % (4 * n, 4 * n), 0))

            for title, digest, *_ in cases.values():
                write(os.path.join(os.path.dirname(digest), "new.txt"), "new")
            out, code = run("-update", "-" + alg, self.path(alg))
            self.assertEqual((out.decode().splitlines()[1:], code), (["new.txt"] * n, 0))
            for title, digest, written, writer, convert in cases.values():
                with self.subTest(title):
                    added = convert(writer(os.path.dirname(digest), ["new.txt"]).splitlines(True)[-1], mark=False)
                    self.assertEqual(read(digest), written + added)
            lines, code = check("-quiet", "-" + alg, self.path(alg))
            self.assertEqual((lines, code), (["%d files: %d ok, 0 failed, 0 missing, 0 new" % (5 * n, 5 * n)], 0))

    def test_gnu_lines_added_to_a_quillmar_file_and_dot_slash_names(self):
        md5 = lambda data: hashlib.md5(data.encode()).hexdigest().encode()
        files = {"a": "alpha", "n": "by md5sum", "m": "by md5sum -b", "x": "in md5sum ./*"}
        cases = {
            # quillmar's CR LF file with lines md5sum appended (md5sum n >> T.md5)
            "md5sum >> a quillmar file": (
                lambda folder: md5_line("a", b"alpha") + tool("md5sum")(folder, ["n"]) + tool("md5sum", "-b")(
                    folder, ["m"]) + md5_line("x", b"in md5sum ./*"),
                md5("new") + b" new.txt\r\n"),
            "md5sum ./*": (lambda folder: tool("md5sum")(folder, ["./" + n for n in sorted(files)]),
                           md5("new") + b"  new.txt\n"),
            "md5sum ./*, CR LF": (lambda folder: crlf(tool("md5sum")(folder, ["./" + n for n in sorted(files)])),
                                  md5("new") + b"  new.txt\r\n"),
        }
        for i, (title, (writer, added)) in enumerate(cases.items()):
            with self.subTest(title):
                folder = self.tree(files, top="%d/Top" % i)
                digest = os.path.join(folder, "Top.md5")
                written = writer(folder)
                write(digest, written)
                lines, code = check("-md5", folder)
                self.assertEqual(sorted(lines[:-1]), sorted(n + ": OK" for n in files))
                self.assertEqual((lines[-1], code), ("4 files: 4 ok, 0 failed, 0 missing, 0 new", 0))
                write(os.path.join(folder, "new.txt"), "new")
                self.assertEqual(run("-update", "-md5", folder), (BANNER + b"new.txt\n", 0))
                self.assertEqual(read(digest), written + added)


class NamesLikeSyntax(CaseTree):
    def test_names_that_look_like_syntax_read_back_as_written(self):
        # (files, algorithm, how the digest file is written, names removed before the check,
        #  the check's lines, -update's form for a new file): quillmar's own files and GNU's.
        # Cases alike in algorithm, writer and exit code share a tree: each program runs
        # once over them. quillmar writes its files in one run over the shared tree.
        by_quillmar = None
        md5 = lambda data: hashlib.md5(data.encode()).hexdigest()
        cases = {
            "a .sfv name starting with ';'": ({";semi": "s", "a": "a"}, "sfv", by_quillmar, [],
                                               [";semi: OK", "a: OK"], "sfv"),
            "a .sfv name starting with '#'": ({"#hash": "h"}, "sfv", by_quillmar, [], ["#hash: OK"], "sfv"),
            "a first name starting with a byte-order mark": ({"\ufeffbom": "b"}, "sfv", by_quillmar, [],
                                                             ["\ufeffbom: OK"], "sfv"),
            # every line reads GNU's way too, and neither reading names an entry: the CR LF line ends tell
            "quillmar's ' name' lines, the files gone": ({" lead": "1", " two": "2"}, "md5", by_quillmar,
                                                         [" lead", " two"], [" lead: MISSING", " two: MISSING"], " "),
            "quillmar's lines, ' name' files gone": ({" lead": "1", "keep": "2"}, "md5", by_quillmar,
                                                     [" lead"], [" lead: MISSING", "keep: OK"], " "),
            "GNU's file listing x and ' x'": ({"x": "1", " x": "2"}, "md5", tool("md5sum"), [],
                                              ["x: OK", " x: OK"], "  "),
            # neither reading names an entry: LF line ends are GNU's
            "GNU's two-space lines, the files gone": ({"a": "1", "b": "2"}, "md5", tool("md5sum"), ["a", "b"],
                                                      ["a: MISSING", "b: MISSING"], "  "),
        }
        if not WINDOWS:  # a name Windows cannot hold
            cases["quillmar's '*name' lines, the files gone"] = (
                {"*star": "1", "*two": "2"}, "md5", by_quillmar, ["*star", "*two"],
                ["*star: MISSING", "*two: MISSING"], " ")
        groups = {}  # (algorithm, by quillmar, exit code): {case folder: (title, folder, case)}
        for i, (title, case) in enumerate(cases.items()):
            files, alg, writer, removed = case[:4]
            group = "%s.%s.%d" % (alg, "quillmar" if writer is by_quillmar else "tool", 1 if removed else 0)
            folder = self.case_folder(group, str(i), files)
            groups.setdefault(group, {})[str(i)] = (title, folder, case)
        for group, members in groups.items():
            alg = group.split(".")[0]
            if group.split(".")[1] == "quillmar":
                self.assertEqual(run("-" + alg, self.path(group))[1], 0)
            for title, folder, (files, alg, writer, removed, expected, form) in members.values():
                with self.subTest(title):
                    digest = os.path.join(folder, "Top." + alg)
                    if writer is not by_quillmar:
                        write(digest, writer(folder, sorted(files)))
                    written = read(digest)
                    self.assertEqual(len(written.splitlines()), len(files))  # one line per file, as the case needs
                    for name in removed:
                        os.remove(os.path.join(folder, name))
            _, code = self.check_cases(group, {c: (m[0], m[2][4]) for c, m in members.items()}, "-" + alg)
            self.assertEqual(code, int(group.split(".")[2]), group)
            # -update adds a line only for the new file, in the file's own form.
            before = {}
            for title, folder, _ in members.values():
                digest = os.path.join(folder, "Top." + alg)
                before[digest] = read(digest)
                write(os.path.join(folder, "new.txt"), "new")
            out, code = run("-update", "-" + alg, self.path(group))
            for title, folder, (files, alg, writer, removed, expected, form) in members.values():
                with self.subTest(title):
                    digest = os.path.join(folder, "Top." + alg)
                    new_line = (b"new.txt %08x\r\n" % zlib.crc32(b"new") if alg == "sfv" else
                                md5("new").encode() + form.encode() + b"new.txt" + (b"\r\n" if form == " " else b"\n"))
                    self.assertEqual(read(digest), before[digest] + new_line)

    @unittest.skipIf(WINDOWS, "FIFOs and line feeds in names")
    def test_a_listed_entry_that_is_never_hashed_is_skipped_not_missing(self):
        folder = self.tree({"a": "a", "dir/": None, "line\nfeed": "lf"})
        os.mkfifo(os.path.join(folder, "pipe"))
        empty = hashlib.md5(b"").hexdigest()
        text = tool("md5sum")(folder, ["a", "line\nfeed"]) + ("%s  pipe\n%s  dir\n" % (empty, empty)).encode()
        self.assertIn(b"\\" + hashlib.md5(b"lf").hexdigest().encode() + b"  line\\nfeed\n", text)  # GNU's escape
        write(os.path.join(folder, "Top.md5"), text)
        lines, code = check("-md5", folder)
        self.assertEqual(sorted(lines[:-1]), ["Skipped dir", "Skipped line?feed", "Skipped pipe", "a: OK"])
        # There, but not verified: the check fails.
        self.assertEqual((lines[-1], code), ("1 files: 1 ok, 0 failed, 0 missing, 0 new, 3 not verified", 1))


@unittest.skipIf(WINDOWS, "POSIX file-system faults")
class Faults(TreeTest):
    def test_listed_files_that_cannot_be_read_fail_and_the_check_goes_on(self):
        folder = self.tree({"a": "1", "sub/b": "2"})
        run("-md5", folder)
        os.symlink(self.path("gone"), os.path.join(folder, "link"))
        write(os.path.join(folder, "sub", "mem"))  # bound over by the checker's own memory
        for rel, listed in {"Top.md5": b"link", "sub/sub.md5": b"mem"}.items():
            with open(os.path.join(folder, rel), "ab") as f:
                f.write(b"d41d8cd98f00b204e9800998ecf8427e " + listed + b"\r\n")
        from test_robustness import failing_read
        r = subprocess.run(failing_read(os.path.join(folder, "sub", "mem")) + CHECK + [folder], stdout=subprocess.PIPE,
                           timeout=60)
        self.assertTrue(r.stdout.startswith(CHECK_BANNER), r.stdout)
        lines, code = r.stdout[len(CHECK_BANNER):].decode().splitlines(), r.returncode
        self.assertEqual(code, 4)
        # A listed dangling link is missing; a read that fails is named relative to the folder given.
        self.assertEqual(sorted(lines[:-1]), sorted(["link: MISSING", "a: OK", "Read sub/mem", "sub/b: OK"]))
        self.assertEqual(lines[-1], "4 files: 2 ok, 1 failed, 1 missing, 0 new")

    def test_a_deep_tree_is_walked_to_its_bottom(self):
        deep = "/".join(["level"] * 400)
        folder = self.tree({"a": "1", deep + "/bottom": "2", deep + "/../side": "3"})
        run("-md5", folder)
        os.remove(os.path.join(folder, deep, "level.md5"))
        lines, code = check(folder)
        self.assertEqual(code, 0, lines[-3:])
        self.assertIn(SEP.join(["level"] * 400 + ["bottom"]) + ": NEW", lines)
        self.assertIn(SEP.join(["level"] * 399 + ["side"]) + ": OK", lines)
        self.assertEqual(lines[-1], "3 files: 2 ok, 0 failed, 0 missing, 1 new")

    def test_a_link_to_its_own_folder_is_a_loop_walked_once(self):
        folder = self.tree({"a/x": "1"})
        os.symlink(".", os.path.join(folder, "a", "self"))
        out, code = run("-md5", folder)
        self.assertEqual((sorted(out[len(BANNER):].decode().splitlines()), code),
                         (sorted(["x", "Loop " + os.path.join(folder, "a", "self")]), 0))
        self.assertEqual(read(os.path.join(folder, "a", "a.md5")), md5_line("x", b"1"))
        lines, code = check(folder)
        self.assertEqual(sorted(lines), sorted(["Loop " + os.path.join(folder, "a", "self"), "a/x: OK",
                                                "1 files: 1 ok, 0 failed, 0 missing, 0 new"]))
        self.assertEqual(code, 0)

    def test_links_back_into_the_tree_are_passed_over(self):
        folder = self.tree({"a": "1", "sub/b": "2"})
        run(folder)
        os.symlink("..", os.path.join(folder, "sub", "up"))
        lines, code = check(folder)
        self.assertEqual(code, 0, lines)
        self.assertIn("Loop " + os.path.join(folder, "sub", "up"), lines)
        self.assertEqual(lines[-1], "2 files: 2 ok, 0 failed, 0 missing, 0 new")


if __name__ == "__main__":
    unittest.main()


def check_with_errors(*args):
    """Runs quillmar-check; returns (stdout lines after the banner, standard error, exit code)."""
    r = subprocess.run(CHECK + [check_argument(a) for a in args], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       timeout=HANG_LIMIT)
    out = r.stdout.replace(b"\r\n", b"\n") if WINDOWS else r.stdout
    assert out.startswith(CHECK_BANNER), out
    return out[len(CHECK_BANNER):].decode().splitlines(), r.stderr.replace(b"\r\n", b"\n").decode(), r.returncode


class NothingPassesUnverified(TreeTest):
    def test_no_digest_file_found_fails(self):
        folder = self.tree({"a": "alpha", "sub/b": "beta"})
        lines, errors, code = check_with_errors(folder)
        self.assertEqual(sorted(lines[:-1]), ["a: NEW", rel("sub", "b") + ": NEW"])
        self.assertEqual((lines[-1], errors, code), ("2 files: 0 ok, 0 failed, 0 missing, 2 new",
                                                     "quillmar-check: no digest files found\n", 1))
        # Digest files of other algorithms are not the ones asked for; an empty one lists nothing.
        run("-sha1", folder)
        write(os.path.join(folder, "Top.md5"))
        lines, errors, code = check_with_errors("-md5", folder)
        self.assertEqual((errors, code), ("quillmar-check: no digest files found\n", 1))
        lines, errors, code = check_with_errors("-sha1", folder)
        self.assertEqual((lines[-1], errors, code), ("2 files: 2 ok, 0 failed, 0 missing, 0 new", "", 0))
        # A mistyped path names no folder: it fails as a folder that cannot be listed.
        lines, errors, code = check_with_errors(folder + "x")
        self.assertEqual((len(lines), lines[0].startswith("Open "), code), (1, True, 4))
        self.assertNotIn("no digest files found", errors)

    def test_a_listed_folder_is_not_verified(self):
        folder = self.tree({"a": "alpha", "dir/": None})
        write(os.path.join(folder, "Top.md5"), md5_line("a", b"alpha") + md5_line("dir", b""))
        lines, code = check(folder)
        self.assertEqual(sorted(lines[:-1]), ["Skipped dir", "a: OK"])
        self.assertEqual((lines[-1], code), ("1 files: 1 ok, 0 failed, 0 missing, 0 new, 1 not verified", 1))

    @unittest.skipIf(WINDOWS or (os.geteuid() == 0 and not shutil.which("setpriv")), "POSIX; needs setpriv")
    def test_a_digest_file_that_cannot_be_read_fails(self):
        # Root reads it all the same: quillmar-check runs as nobody then.
        from test_robustness import as_nobody
        os.chmod(self.tmp, 0o755)
        prefix = as_nobody() if os.geteuid() == 0 else []

        def no_permission(digest):
            os.chmod(digest, 0)

        def link(digest):
            os.rename(digest, self.path("away"))
            os.symlink(self.path("away"), digest)

        def second_hard_link(digest):
            os.link(digest, self.path("away"))

        cases = {"a link under its name": link, "a second hard link": second_hard_link, "no permission": no_permission}
        for i, (title, spoil) in enumerate(cases.items()):
            with self.subTest(title):
                folder = self.tree({"a": "alpha"}, top="%d/Top" % i)
                run("-md5", "-sha1", folder)
                digest = os.path.join(folder, "Top.md5")
                spoil(digest)
                self.assertTrue(os.path.lexists(digest))
                r = subprocess.run(prefix + CHECK + [folder], stdout=subprocess.PIPE, timeout=60)
                self.assertEqual(r.stdout.decode().splitlines(), [
                    CHECK_BANNER.decode().strip(), "Skipped " + digest, "a: OK",
                    "1 files: 1 ok, 0 failed, 0 missing, 0 new, 1 digest file not read"])
                self.assertEqual(r.returncode, 1)
                if os.path.exists(self.path("away")):
                    os.remove(self.path("away"))


def peak_memory(command, out_path):
    """Runs command, its standard output to out_path, in a process of its own;
    gives (its peak resident memory in bytes, exit code)."""
    probe = ("import resource, subprocess, sys\n"
             "with open(sys.argv[1], 'wb') as out:\n"
             "    code = subprocess.run(sys.argv[2:], stdout=out, stderr=subprocess.DEVNULL).returncode\n"
             "print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss, code)\n")
    r = subprocess.run([sys.executable, "-c", probe, out_path] + command, stdout=subprocess.PIPE, check=True,
                       timeout=300)
    peak, code = r.stdout.split()
    return int(peak) * 1024, int(code)  # Linux gives kilobytes


class HugeDigestFiles(TreeTest):
    @unittest.skipIf(WINDOWS, "peak memory is measured on Linux")
    @unittest.skipIf("ASAN_OPTIONS" in os.environ or "TSAN_OPTIONS" in os.environ,
                     "a sanitizer's runtime holds memory of its own beside each block")
    def test_a_big_digest_files_lines_are_held_in_memory_proportional_to_its_size(self):
        """On a busy machine this takes a minute or two: each program reads digest
        files of a million lines (44 MB in UTF-8, 88 MB in UTF-16) twice over."""
        # A million lines of names the folder lacks, as a hostile file would
        # list them: quillmar-check and -update hold them in at most 1.5 times
        # the file's size and a fixed amount (12 MiB). A record of each line
        # kept apart from the text took more than three times the size; a
        # UTF-16 file is held twice while it is converted, so the table of its
        # lines is made after.
        lines = b"".join(b"0123456789abcdef0123456789abcdef n%08d\r\n" % i for i in range(10 ** 6 - 1))
        # The encoding, that of a line added, the size of a line.
        cases = [("utf-8", "utf-8", 44), ("utf-16", "utf-16-le", 88)]
        for i, (encoding, added, line_size) in enumerate(cases):
            with self.subTest(encoding):
                folder = self.tree({"a": "1", "b": "2"}, top="%d/Top" % i)
                digest = os.path.join(folder, "Top.md5")
                with open(digest, "wb") as f:
                    f.write((md5_line("a", b"1") + lines).decode().encode(encoding))
                size = os.path.getsize(digest)
                self.assertEqual(size // line_size, 10 ** 6 - 1)
                bound = 1.5 * size + (12 << 20)
                out = self.path("out")
                peak, code = peak_memory(CHECK + ["-md5", "-quiet", folder], out)
                with open(out, "rb") as f:
                    summary = f.read().decode().splitlines()[-1]
                self.assertEqual(summary, "1000001 files: 1 ok, 0 failed, 999999 missing, 1 new")
                self.assertEqual(code, 1)
                self.assertLessEqual(peak, bound, "quillmar-check")
                peak, code = peak_memory(PROGRAM + ["-md5", "-update", folder], out)
                self.assertEqual((read(out).decode().splitlines()[1:], code), (["b"], 0))
                self.assertLessEqual(peak, bound, "quillmar -update")
                self.assertTrue(read(digest).endswith(md5_line("b", b"2").decode().encode(added)))

    def test_a_line_longer_than_any_digest_line_is_not_held(self):
        """Up to a minute on a busy machine: quillmar-check reads a 2.25 GiB line of zeros."""
        # A hole of 2.25 GiB (a sparse file: read as zeros, stored as nothing)
        # makes the second line longer than any block the program may hold. It
        # reads as no digest line; the lines around it are read.
        folder = self.tree({"a": "1", "b": "2"})
        digest = os.path.join(folder, "Top.md5")
        with open(digest, "wb") as f:
            f.write(md5_line("a", b"1"))
            f.seek(f.tell() + (9 << 28))
            f.write(b"\n" + md5_line("b", b"2"))
        lines, code = check(folder)
        self.assertEqual(code, 1)
        self.assertEqual(sorted(lines[:-1]), ["Top.md5: line 2: not a digest line", "a: OK", "b: OK"])
        self.assertEqual(lines[-1], "2 files: 2 ok, 0 failed, 0 missing, 0 new, 1 bad line")

    def test_a_name_longer_than_any_listed_name_is_no_digest_line(self):
        # U+0A0A is the byte of a line feed twice in UTF-16, so no line of the
        # file is cut for its length; converted, the second line's name is 9
        # MiB, longer than a listed name may be (8 MiB).
        folder = self.tree({"a": "1"})
        long_line = hashlib.md5(b"").hexdigest() + " " + "\u0a0a" * (3 << 20) + "\r\n"
        self.assertGreater(len(long_line.encode()), 9 << 20)
        with open(os.path.join(folder, "Top.md5"), "wb") as f:
            f.write((md5_line("a", b"1").decode() + long_line).encode("utf-16"))
        lines, code = check(folder)
        self.assertEqual(sorted(lines[:-1]), ["Top.md5: line 2: not a digest line", "a: OK"])
        self.assertEqual(lines[-1], "1 files: 1 ok, 0 failed, 0 missing, 0 new, 1 bad line")
        self.assertEqual(code, 1)

    def test_a_digest_file_too_big_to_hold_is_passed_over(self):
        """Up to a minute on a busy machine: both programs read a digest file of 16.8
        million lines."""
        # 16.8 million short .sfv lines of as many names: more than the table of
        # one folder's files may hold. The digest file is passed over; the rest
        # of the tree is not.
        folder = self.tree({"a": "1", "sub/b": "2"})
        run("-sfv", folder)
        block = b"".join(b"@@%04x 00000000\n" % low for low in range(1 << 16))
        with open(os.path.join(folder, "sub", "sub.sfv"), "ab") as f:
            for high in range(1 << 8):
                f.write(block.replace(b"@@", b"%02x" % high))
        lines, code = check("-sfv", folder)
        # Not read, so not verified: counted, and the check fails.
        self.assertEqual(code, 1, lines[-3:])
        self.assertEqual(sorted(lines[:-1]), ["Skipped " + argument(os.path.join(folder, "sub", "sub.sfv")), "a: OK",
                                              rel("sub", "b") + ": NEW"])
        self.assertEqual(lines[-1], "2 files: 1 ok, 0 failed, 0 missing, 1 new, 1 digest file not read")
        write(os.path.join(folder, "c"), "3")
        out, code = run("-sfv", "-update", folder)
        self.assertEqual(sorted(out.decode().splitlines()[1:]),
                         ["Skipped " + argument(os.path.join(folder, "sub", "sub.sfv")), "c"])
        self.assertEqual(code, 4)  # whether sub.sfv lists b cannot be told
