"""quillmar -update: lines added for the files digest files do not list yet.

Each case writes a tree, prepares its digest files (a first run, files added,
digest files edited or written by peer tools), runs -update and checks what was
read, what was appended, that nothing else changed, and that quillmar-check and
the coreutils' *sum -c accept the result.
"""
import hashlib
import os
import shutil
import subprocess
import unittest
import zlib

from harness import BANNER, PROGRAM, SEP, WINDOWS, TreeTest, folder_times, native_path, read, run, write
from test_check import check

ALGORITHMS = ["sfv", "md5", "sha1", "sha256", "sha512"]


def line(alg, name, data, sep=" ", upper=False, end="\r\n"):
    """The digest line for a file of that name and content, computed here, not by quillmar."""
    data = data.encode() if isinstance(data, str) else data
    if alg == "sfv":
        digest = "%08x" % zlib.crc32(data)
    else:
        digest = hashlib.new(alg, data).hexdigest()
    if upper:
        digest = digest.upper()
    text = name + " " + digest if alg == "sfv" else digest + sep + name
    return (text + end).encode()


def digest_files(top):
    """Every digest file under top (named after its folder), by path."""
    found = {}
    for dirpath, _, filenames in os.walk(top):
        for alg in ALGORITHMS:
            f = os.path.basename(dirpath) + "." + alg
            if f in filenames:
                found[os.path.join(dirpath, f)] = read(os.path.join(dirpath, f))
    return found


def sums_accept(test, path):
    """An independent check of one digest file: *sum -c, or zlib for .sfv lines."""
    folder, f = os.path.split(path)
    alg = f.rsplit(".", 1)[1]
    if alg != "sfv":
        r = subprocess.run([alg + "sum", "-c", "--strict", f], cwd=folder, capture_output=True)
        test.assertEqual(r.returncode, 0, (path, r.stdout, r.stderr))
        return
    for text in read(path).decode("utf-8").splitlines():
        if text.strip() and not text.startswith(";"):
            name, crc = text.rsplit(" ", 1)
            test.assertEqual(int(crc, 16), zlib.crc32(read(os.path.join(folder, name))), (path, name))


def drop_line(path, name):
    """Removes the line of one name from a quillmar digest file."""
    kept = [l for l in read(path).split(b"\r\n")[:-1] if not (l.endswith(b" " + name) or l.startswith(name + b" "))]
    write(path, b"".join(l + b"\r\n" for l in kept))


def gnu_sums(folder, tool, names, *options):
    return subprocess.run([tool] + list(options) + ["--"] + names, cwd=folder, capture_output=True,
                          check=True).stdout


HEX_MD5_A = hashlib.md5(b"alpha").hexdigest().encode()
HEX_MD5_B = hashlib.md5(b"beta").hexdigest().encode()
STAR = {} if WINDOWS else {"*star": "star"}  # a name Windows cannot hold


def edit_all_four(top):
    write(os.path.join(top, "new"), "fresh")
    write(os.path.join(top, "sub", "c"), "c")


def edit_md5_only(top):
    for alg in ("sfv", "sha1", "sha256"):
        drop_line(os.path.join(top, "Top." + alg), b"x")


def edit_gnu(top):
    names = ["a", " lead"] + list(STAR)
    write(os.path.join(top, "Top.sha256"), gnu_sums(top, "sha256sum", names))
    write(os.path.join(top, "Top.md5"), gnu_sums(top, "md5sum", names, "-b"))
    write(os.path.join(top, "b"), "beta")
    write(os.path.join(top, " new"), "new")


def edit_lf_without_end(top):
    write(os.path.join(top, "Top.md5"), HEX_MD5_A + b" a\n" + HEX_MD5_B + b" b")
    write(os.path.join(top, "c"), "c")


def edit_bare_cr_end(top):
    # CR LF lines, the last cut between its CR and LF.
    write(os.path.join(top, "Top.md5"), HEX_MD5_A + b" a\r\n" + HEX_MD5_B + b" b\r")
    write(os.path.join(top, "c"), "c")


def edit_gnu_without_end(top):
    # sha256sum's form without any line end: its line ends are LF.
    write(os.path.join(top, "Top.sha256"), gnu_sums(top, "sha256sum", ["a"])[:-1])
    write(os.path.join(top, "c"), "c")


def edit_cut_line(top):
    write(os.path.join(top, "c"), "c")
    with open(os.path.join(top, "Top.md5"), "ab") as f:
        f.write(b"2cd6ee2c70b0bde53fb")  # a run stopped in the middle of c's line


def edit_other_sfv(top):
    write(os.path.join(top, "Top.sfv"), b"; made by another tool\n;\na %08X\n" % zlib.crc32(b"alpha"))
    write(os.path.join(top, "b"), "beta")


def edit_tag_without_end(tool):
    # md5sum --tag's or openssl dgst's form without its last line end: tag lines end in LF.
    def edit(top):
        write(os.path.join(top, "Top.md5"), subprocess.run(tool + ["a"], cwd=top, capture_output=True,
                                                           check=True).stdout[:-1])
        write(os.path.join(top, "c"), "c")
    return edit


def edit_one_line_of_two_readings(top):
    # quillmar's line for " x" reads as GNU's line for "x" too; both are there.
    write(os.path.join(top, "Top.md5"), line("md5", "a", "alpha") + line("md5", " x", "space x"))


# name: (tree, first run's options or None, edit after it, -update's options,
#        names read by -update, {digest file: (owed line end, appended lines)}, digest files skipped,
#        quillmar-check's lines other than OK and its exit code)
CASES = {
    "new files in folders with all four digest files": (
        {"a": "alpha", "sub/b": "beta"}, [], edit_all_four, [],
        ["new", "c"],
        {"Top." + alg: (b"", [line(alg, "new", "fresh")]) for alg in ALGORITHMS[:4]} |
        {rel: (b"", [line(alg, "c", "c")]) for alg in ALGORITHMS[:4] for rel in [SEP.join(["sub", "sub." + alg])]},
        [], ([], 0)),
    "a file listed in .md5 only is read once for the others": (
        {"a": "alpha", "x": "ex"}, [], edit_md5_only, [],
        ["x"],
        {"Top." + alg: (b"", [line(alg, "x", "ex")]) for alg in ("sfv", "sha1", "sha256")},
        [], ([], 0)),
    "GNU two-space .sha256 and ' *' .md5 get lines of their own form": (
        {"a": "alpha", " lead": "lead"} | STAR, None, edit_gnu, ["-sha256", "-md5"],
        ["b", " new"],
        {"Top.sha256": (b"", [line("sha256", n, d, "  ", end="\n") for n, d in [("b", "beta"), (" new", "new")]]),
         "Top.md5": (b"", [line("md5", n, d, " *", end="\n") for n, d in [("b", "beta"), (" new", "new")]])},
        [], ([], 0)),
    "an LF file without its last line end gets one first": (
        {"a": "alpha", "b": "beta"}, None, edit_lf_without_end, ["-md5"],
        ["c"],
        {"Top.md5": (b"\n", [line("md5", "c", "c", end="\n")])},
        [], ([], 0)),
    "a file ending in a bare CR gets its LF first": (
        {"a": "alpha", "b": "beta"}, None, edit_bare_cr_end, ["-md5"],
        ["c"],
        {"Top.md5": (b"\n", [line("md5", "c", "c")])},
        [], ([], 0)),
    "a GNU file without any line end gets LF lines": (
        {"a": "alpha"}, None, edit_gnu_without_end, ["-sha256"],
        ["c"],
        {"Top.sha256": (b"\n", [line("sha256", "c", "c", "  ", end="\n")])},
        [], ([], 0)),
    "a digest file with a line cut off is skipped": (
        {"a": "alpha", "b": "beta"}, [], edit_cut_line, [],
        ["c"],
        {"Top." + alg: (b"", [line(alg, "c", "c")]) for alg in ("sfv", "sha1", "sha256")},
        ["Top.md5"], (["Top.md5: line 3: not a digest line", "c: OK, not in md5"], 1)),
    "a BSD tag file without its last line end gets LF lines": (
        {"a": "alpha"}, None, edit_tag_without_end(["md5sum", "--tag"]), ["-md5"],
        ["c"],
        {"Top.md5": (b"\n", [b"MD5 (c) = " + hashlib.md5(b"c").hexdigest().encode() + b"\n"])},
        [], ([], 0)),
    "an OpenSSL file without its last line end gets LF lines": (
        {"a": "alpha"}, None, edit_tag_without_end(["openssl", "dgst", "-md5"]), ["-md5"],
        ["c"],
        {"Top.md5": (b"\n", [b"MD5(c)= " + hashlib.md5(b"c").hexdigest().encode() + b"\n"])},
        [], ([], 0)),
    "a name that a line names in its second reading gets a line of its own": (
        {"a": "alpha", " x": "space x", "x": "x"}, None, edit_one_line_of_two_readings, ["-md5"],
        ["x"],
        {"Top.md5": (b"", [line("md5", "x", "x")])},
        [], ([], 0)),
    "another tool's .sfv keeps its comments, upper case and LF": (
        {"a": "alpha"}, None, edit_other_sfv, ["-sfv"],
        ["b"],
        {"Top.sfv": (b"", [line("sfv", "b", "beta", upper=True, end="\n")])},
        [], ([], 0)),
}


class Update(TreeTest):
    def run_cases(self, group, members):
        """Runs cases alike in their first run, -update's options and outcome in one
        tree, each program once over all of them: case c's files lie in <group>/<c>/Top.
        members: [(name, case folder, case)]."""
        root = self.path(group)
        tops = {c: self.tree(case[0], top=os.path.join(group, c, "Top")) for _, c, case in members}
        _, first, _, options, _, _, skipped, (_, expected_code) = members[0][2]
        if first is not None:
            self.assertEqual(run(*(first + [root]))[1], 0)
        before, times = {}, {}
        for _, c, case in members:
            case[2](tops[c])
            before[c] = digest_files(tops[c])
            times[c] = folder_times(tops[c])

        out, code = run(*(options + ["-update", root]))
        # A digest file passed over lacks the new files' lines: part of the tree missed them.
        self.assertEqual(code, 4 if skipped else 0, out)
        lines = out[len(BANNER):].decode("utf-8").splitlines()
        self.assertTrue(out.startswith(BANNER))
        self.assertEqual(sorted(lines), sorted(sum((case[4] + ["Skipped " + native_path(os.path.join(tops[c], s))
                                                                for s in case[6]] for _, c, case in members), [])))
        for name, c, (files, first, edit, options, names_read, added, skipped, _) in members:
            with self.subTest(name):
                top = tops[c]
                self.assertEqual(folder_times(top), times[c])
                after = digest_files(top)
                for path, old in before[c].items():
                    rel = os.path.relpath(path, top).replace("/", SEP)
                    owed, new_lines = added.get(rel, (b"", []))
                    self.assertTrue(after[path].startswith(old + owed), rel)
                    appended = after[path][len(old + owed):]
                    self.assertEqual(sorted(appended.splitlines(keepends=True)), sorted(new_lines), rel)
                    if rel not in skipped:
                        sums_accept(self, path)
                for path in set(after) - set(before[c]):
                    sums_accept(self, path)

        lines, code = check(root)
        ours = 0
        for name, c, case in members:
            with self.subTest(name):
                prefix = SEP.join([c, "Top", ""])
                own = [l[len(prefix):] for l in lines[:-1] if l.startswith(prefix)]
                ours += len(own)
                self.assertEqual([l for l in own if not l.endswith(": OK")], case[7][0], lines)
        self.assertEqual((ours, code), (len(lines) - 1, expected_code), lines)

    def test_update_cases(self):
        # Cases alike in their first run, -update's options and outcome share one tree:
        # each program runs once over them; each case keeps its folder and assertions.
        groups = {}
        for i, (name, case) in enumerate(CASES.items()):
            first, options, skipped, (_, code) = case[1], case[3], case[6], case[7]
            key = (repr(first), repr(options), bool(skipped), code)
            groups.setdefault(key, []).append((name, str(i), case))
        for g, members in enumerate(groups.values()):
            self.run_cases("group%d" % g, members)

    def test_a_folder_without_digest_files_gets_what_a_plain_run_writes(self):
        files = {"a": "alpha", "b c": "space", "sub/x": "", "sub/deeper/y": os.urandom(70000)}
        plain = self.tree(files, top="Plain")
        updated = self.tree(files, top="Updated")
        run(plain)
        out, code = run("/UPDATE", updated)
        self.assertEqual(code, 0)
        self.assertEqual(sorted(out[len(BANNER):].decode().splitlines()), ["a", "b c", "x", "y"])
        rename = {os.path.join(plain, os.path.relpath(p, updated)).replace("Updated.", "Plain."): c
                  for p, c in digest_files(updated).items()}
        self.assertEqual(rename, digest_files(plain))
        self.assertEqual(check(updated)[1], 0)

    def test_without_update_digest_files_with_content_stay_as_they_are(self):
        top = self.tree({"a": "alpha", "b": "beta"})
        write(os.path.join(top, "Top.md5"), HEX_MD5_A + b" a\r\n")
        out, code = run(top)
        self.assertEqual(read(os.path.join(top, "Top.md5")), HEX_MD5_A + b" a\r\n")
        self.assertEqual(sorted(out[len(BANNER):].decode().splitlines()), ["a", "b"])  # for .sfv, .sha1, .sha256

    def test_nothing_new_reads_no_file(self):
        top = self.tree({"a": "alpha", "b": "beta", "sub/c": "c"})
        run("-sha512", "-md5", top)
        before = digest_files(top)
        if not WINDOWS:
            # A listed file that cannot be opened: reading it would print "Open ...".
            os.rename(os.path.join(top, "a"), self.path("a.away"))
            os.symlink(self.path("gone"), os.path.join(top, "a"))
            os.mkfifo(os.path.join(top, "sub", "fifo"))
            for alg in ("md5", "sha512"):
                with open(os.path.join(top, "sub", "sub." + alg), "ab") as f:
                    f.write(line(alg, "fifo", ""))
            before = digest_files(top)
        times = folder_times(top)
        out, code = run("-md5", "-sha512", "-update", top)
        expected = BANNER if WINDOWS else BANNER + b"Skipped fifo\n"  # never opened, listed or not
        self.assertEqual((out, code), (expected, 0))
        self.assertEqual(digest_files(top), before)
        self.assertEqual(folder_times(top), times)
        if not WINDOWS:
            os.remove(os.path.join(top, "a"))
            os.rename(self.path("a.away"), os.path.join(top, "a"))
            os.remove(os.path.join(top, "sub", "fifo"))
            for alg in ("md5", "sha512"):
                drop_line(os.path.join(top, "sub", "sub." + alg), b"fifo")
        lines, code = check(top)
        self.assertEqual((lines[-1], code), ("3 files: 3 ok, 0 failed, 0 missing, 0 new", 0))

    def test_names_match_as_the_file_system_compares_them(self):
        top = self.tree({"a.txt": "alpha"})
        write(os.path.join(top, "Top.md5"), hashlib.md5(b"alpha").hexdigest().encode() + b" A.TXT\r\n")
        out, code = run("-md5", "-update", top)
        self.assertEqual(code, 0)
        if WINDOWS:  # one name in two letter cases: listed already
            self.assertEqual(out, BANNER)
            self.assertEqual(check(top), (["a.txt: OK", "1 files: 1 ok, 0 failed, 0 missing, 0 new"], 0))
        else:
            self.assertEqual(out, BANNER + b"a.txt\n")
            self.assertEqual(read(os.path.join(top, "Top.md5")).count(b"\r\n"), 2)
            lines, code = check(top)
            self.assertIn("A.TXT: MISSING", lines)

    @unittest.skipIf(WINDOWS, "POSIX file-size limit")
    def test_a_full_disk_leaves_whole_lines(self):
        import resource
        import signal
        top = self.tree({"file%03d" % i: "x" for i in range(5)})
        run("-md5", top)
        for i in range(5, 40):
            write(os.path.join(top, "file%03d" % i), "y")
        size = len(read(os.path.join(top, "Top.md5")))
        times = folder_times(top)

        def limit():
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (size + 500, size + 500))

        out, code = run("-md5", "-update", top, preexec_fn=limit)
        self.assertEqual(code, 5)
        self.assertTrue(out.endswith(b"\nWriteFile\n"))
        content = read(os.path.join(top, "Top.md5"))
        self.assertTrue(size < len(content) <= size + 500 and content.endswith(b"\r\n"))
        for text in content.split(b"\r\n")[:-1]:
            self.assertEqual(len(text), 32 + 1 + 7)
        # Folder times after a fatal stop belong to another change; -update completes the file.
        out, code = run("-md5", "-update", top)
        self.assertEqual(code, 0)
        self.assertEqual(check(top)[0][-1], "40 files: 40 ok, 0 failed, 0 missing, 0 new")


class PassedOver(TreeTest):
    def test_a_digest_file_passed_over_ends_with_exit_4_when_it_lacks_a_line(self):
        # (how the .md5 is spoilt, what -update says of it, the exit code while its folder holds nothing
        # new: 0 when what it lists is known, else 4), then with a new file there: exit 4.
        def bad_line(digest):
            with open(digest, "ab") as f:
                f.write(b"not a digest line\r\n")

        def second_hard_link(digest):
            os.link(digest, digest + ".away")

        def link(digest):
            os.rename(digest, digest + ".away")
            os.symlink(os.path.basename(digest) + ".away", digest)

        cases = {"a bad line": (bad_line, "Skipped", 0)}
        if not WINDOWS:
            cases["a second hard link"] = (second_hard_link, "Skipped", 4)
            cases["a link under its name"] = (link, "Create", 4)
        for i, (title, (spoil, report, unchanged_code)) in enumerate(cases.items()):
            with self.subTest(title):
                top = self.tree({"a": "alpha", "sub/b": "beta"}, top="%d/Top" % i)
                run("-md5", top)
                digest = os.path.join(top, "Top.md5")
                spoil(digest)
                before = read(digest)
                message = report + " " + native_path(digest)
                out, code = run("-md5", "-update", top)
                self.assertEqual((out.decode().splitlines()[1:], code), ([message], unchanged_code))
                write(os.path.join(top, "c"), "gamma")
                write(os.path.join(top, "sub", "d"), "delta")
                out, code = run("-md5", "-update", top)
                self.assertEqual((sorted(out.decode().splitlines()[1:]), code), (sorted([message, "d"]), 4))
                self.assertEqual(read(digest), before)
                self.assertIn(line("md5", "d", "delta"), read(os.path.join(top, "sub", "sub.md5")))


    @unittest.skipIf(WINDOWS or (os.geteuid() == 0 and not shutil.which("setpriv")), "POSIX; needs setpriv")
    def test_a_read_only_digest_file_is_read_all_the_same(self):
        # Root writes it all the same: quillmar runs as nobody then.
        from test_robustness import as_nobody
        os.chmod(self.tmp, 0o755)
        top = self.tree({"a": "alpha"})
        run("-md5", top)
        digest = os.path.join(top, "Top.md5")
        os.chmod(digest, 0o444)
        before = read(digest)
        prefix = as_nobody() if os.geteuid() == 0 else []
        if prefix:
            for dirpath, _, filenames in os.walk(top):
                for n in [dirpath] + [os.path.join(dirpath, f) for f in filenames]:
                    os.chown(n, 65534, 65534)

        def update():
            r = subprocess.run(prefix + PROGRAM + ["-md5", "-update", top], stdout=subprocess.PIPE, timeout=60)
            return sorted(r.stdout[len(BANNER):].decode().splitlines()), r.returncode

        # It lists every file: nothing lacks its line.
        self.assertEqual(update(), (["Skipped " + digest], 0))
        write(os.path.join(top, "b"), "beta")
        self.assertEqual(update(), (["Skipped " + digest], 4))
        self.assertEqual(read(digest), before)


class ManyListedNames(TreeTest):
    def test_a_new_file_beside_about_1024_listed_names(self):
        # The names a digest file lists are looked up in a table that starts
        # with 1,024 places: a look-up of a name it lacks must end however full
        # the table is (a hang shows as the time-out). Each program has a tree
        # of its own, so that a hang of one does not hide the other. Under wine,
        # where each file opened costs milliseconds, the full table alone.
        for count in [1024] if WINDOWS else [1023, 1024, 1025]:
            names = ["f%04d" % i for i in range(count)]
            listed = b"".join(line("md5", n, "") for n in names)
            for program in ["quillmar-check", "quillmar -update"]:
                with self.subTest(count=count, program=program):
                    kind = "check" if program == "quillmar-check" else "update"
                    top = self.tree({n: "" for n in names}, top="%s%d/Top" % (kind, count))
                    write(os.path.join(top, "Top.md5"), listed)
                    write(os.path.join(top, "new"), "fresh")
                    if program == "quillmar-check":
                        lines, code = check("-quiet", top, timeout=60)
                        self.assertEqual((lines, code), (["new: NEW", "%d files: %d ok, 0 failed, 0 missing, 1 new"
                                                          % (count + 1, count)], 0))
                    else:
                        self.assertEqual(run("-md5", "-update", top, timeout=60), (BANNER + b"new\n", 0))
                        self.assertEqual(read(os.path.join(top, "Top.md5")), listed + line("md5", "new", "fresh"))


class CheckIncomplete(TreeTest):
    def test_a_cut_short_md5_is_named_and_update_completes_it(self):
        files = {"a": "alpha", "b": "beta", "c": "gamma", "sub/d": "delta"}
        top = self.tree(files)
        run(top)
        md5 = read(os.path.join(top, "Top.md5"))
        write(os.path.join(top, "Top.md5"), md5[:md5.index(b"\r\n") + 2])  # one whole line of three
        listed = md5[33:md5.index(b"\r\n")].decode()
        rest = sorted({"a", "b", "c"} - {listed})
        write(os.path.join(top, rest[0]), "changed")
        lines, code = check(top)
        self.assertEqual(code, 1)
        self.assertIn(listed + ": OK", lines)
        self.assertIn(rest[0] + ": FAILED (sfv, sha1, sha256), not in md5", lines)
        self.assertIn(rest[1] + ": OK, not in md5", lines)
        self.assertEqual(lines[-1], "4 files: 3 ok, 1 failed, 0 missing, 0 new, 2 incomplete")
        quiet, _ = check("-quiet", top)
        self.assertEqual(quiet, [l for l in lines if not l.endswith(": OK")])

        write(os.path.join(top, rest[0]), files[rest[0]])
        lines, code = check(top)
        self.assertEqual((lines[-1], code), ("4 files: 4 ok, 0 failed, 0 missing, 0 new, 2 incomplete", 0))
        out, code = run("-update", top)
        self.assertEqual((sorted(out[len(BANNER):].decode().splitlines()), code), (rest, 0))
        lines, code = check(top)
        self.assertEqual((lines[-1], code), ("4 files: 4 ok, 0 failed, 0 missing, 0 new", 0))

    def test_names_beginning_with_a_space_or_star_on_an_untouched_tree(self):
        names = {" a": "1", "  b": "2"} | ({} if WINDOWS else {" c ": "3", "*d": "4", "**e": "5", "* f": "6"})
        top = self.tree(names)
        run(top)
        lines, code = check(top)
        self.assertEqual(code, 0, lines)
        self.assertEqual(sorted(lines[:-1]), sorted(n + ": OK" for n in names))
        # The same names in GNU's own lines read the same way.
        for alg, tool in (("sha256", "sha256sum"), ("md5", "md5sum")):
            write(os.path.join(top, "Top." + alg), gnu_sums(top, tool, sorted(names)))
        lines, code = check(top)
        self.assertEqual((lines[-1], code), ("%d files: %d ok, 0 failed, 0 missing, 0 new" % (len(names), len(names)),
                                             0), lines)


if __name__ == "__main__":
    unittest.main()
