"""End-to-end scenarios: the built program over fresh temporary trees."""
import hashlib
import os
import resource
import shutil
import signal
import subprocess
import unittest
import zlib

from harness import (BANNER, HANG_LIMIT, PROGRAM, SEP, WINDOWS, TreeTest, argument, folder_times, mtime_ns, native_path, read, run,
                     without_speed, write)
from test_check import CHECK

USAGE_HEAD = (b'Usage: quillmar.exe [options] <path>\nExample: quillmar.exe -sha256 "D:\\Backup"\n' if WINDOWS else
              b'Usage: quillmar [options] <path>\nExample: quillmar -sha256 "/backup"\n')
USAGE = USAGE_HEAD + (
    b"\nOptions:\n   -sfv\n   -md5\n   -sha1\n   -sha256\n   -sha512\n"
    b"      Specify hash algorithms.\n      Default is: -sfv -md5 -sha1 -sha256\n\n"
    b"   -bufsize <size>\n      Specify buffer size in bytes\n      Default is: -bufsize 8388608\n\n"
    b"   -nosubfolders\n      Ignore subfolders\n      Default is to recurse subfolders.\n\n"
    b"   -update\n      Add lines for files the digest files do not list yet\n"
    b"      Default is to leave digest files with content alone.\n\n"
    b"   --version\n      Print the program's name and version\n\n")

EXTENSIONS = ["sfv", "md5", "sha1", "sha256", "sha512"]
DEFAULT = ["sfv", "md5", "sha1", "sha256"]


def expected_line(alg, name, data):
    """The digest line quillmar must write, computed independently."""
    raw = name.encode() if isinstance(name, str) else name
    if alg == "sfv":
        return raw + b" %08x\r\n" % zlib.crc32(data)
    return hashlib.new(alg).hexdigest().encode() if False else \
        hashlib.new(alg, data).hexdigest().encode() + b" " + raw + b"\r\n"


def digest_file(folder, alg):
    return os.path.join(folder, os.path.basename(folder) + "." + alg)


class CommandLine(TreeTest):
    def test_refused_command_lines_print_the_usage_text(self):
        folder = self.tree({"a": "x"})
        cases = [[], ["-sha1", "-nosubfolders"], [folder, "-bufsize"], [folder, folder],
                 ["-md5", folder, "-s", "other"], ["-bufsize", "0", folder]]
        for args in cases:
            with self.subTest(args=args):
                r = subprocess.run(PROGRAM + [argument(a) for a in args], stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, timeout=HANG_LIMIT)
                out, err = r.stdout.replace(b"\r\n", b"\n"), r.stderr.replace(b"\r\n", b"\n")
                # The banner alone on standard output; the reason, then the usage text, on standard error.
                self.assertEqual((out, r.returncode), (BANNER, 2))
                self.assertTrue(err.startswith(b"quillmar: ") and err.endswith(b"\n" + USAGE), err)
        self.assertFalse(os.path.exists(digest_file(folder, "sfv")))

    def test_help_prints_the_usage_text_and_touches_nothing(self):
        folder = self.tree({"a": "x"})
        before = folder_times(folder)
        for args in [["-h"], ["--help"], ["/?"], ["-SHA1", folder, "-H"], [folder, folder, "/?"]]:
            with self.subTest(args=args):
                self.assertEqual(run(*args), (BANNER + USAGE, 0))
        self.assertEqual(os.listdir(folder), ["a"])
        self.assertEqual(folder_times(folder), before)

    def test_a_top_folder_that_cannot_be_listed_fails(self):
        write(self.path("a file"), "x")
        # (argument, current folder, the path said: as given after normalisation)
        cases = [(self.path("nothing-here"), None, argument(self.path("nothing-here"))),
                 (self.path("a file"), None, argument(self.path("a file")))]
        if not WINDOWS:
            cases.append(("./nothing-here/", self.tmp, "nothing-here"))
        for path, cwd, said in cases:
            with self.subTest(path=path):
                out, code = run(path, cwd=cwd)
                self.assertEqual((out, code), (BANNER + b"Open " + said.encode() + b"\n", 4))
        self.assertEqual(sorted(os.listdir(self.tmp)), ["a file"])

    def test_an_empty_folder_is_no_failure(self):
        folder = self.tree({})
        out, code = run(folder)
        self.assertEqual((out, code), (BANNER, 0))
        self.assertEqual(os.listdir(folder), [])

    def test_a_negative_bufsize_is_refused(self):
        # Once read as 4294967295 bytes and ended "Out of memory"; no size is negative.
        folder = self.tree({"a": "x"})
        out, code = run("-bufsize", "-1", folder)
        self.assertEqual((out, code), (BANNER, 2))
        self.assertEqual(os.listdir(folder), ["a"])

    @unittest.skipIf(WINDOWS, "wine does not start under so tight a limit")
    @unittest.skipIf("ASAN_OPTIONS" in os.environ or "TSAN_OPTIONS" in os.environ,
                     "a sanitizer's runtime needs far more address space than the limit")
    def test_a_thread_without_memory_for_its_stack_ends_out_of_memory(self):
        # As under "ulimit -v 10000": the lanes' stacks do not all fit, which
        # is a want of memory (exit 1), not a failure of the system (exit 3).
        folder = self.tree({"a": "x"})
        run("-md5", folder)

        def limit():
            resource.setrlimit(resource.RLIMIT_STACK, (8 << 20, 8 << 20))
            resource.setrlimit(resource.RLIMIT_AS, (10000 << 10, 10000 << 10))

        for command in [PROGRAM, CHECK]:
            with self.subTest(command[-1]):
                r = subprocess.run(command + ["-md5", "-bufsize", "4096", folder], stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, preexec_fn=limit, timeout=60)
                self.assertEqual(r.returncode, 1, r.stdout)
                self.assertTrue(r.stdout.splitlines()[-1].startswith(b"Out of memory"), r.stdout)


class DigestFiles(TreeTest):
    def test_each_kind_of_digest_file_holds_exact_lines(self):
        files = {"check.txt": b"123456789", "empty": b"", "caf\u00e9 au lait.bin": bytes(range(256)) * 70,
                 "noext": b"n", "ends.": b"dot"}
        folder = self.tree(files)
        out, code = run("-sfv", "-md5", "-sha1", "-sha256", "-sha512", folder)
        self.assertEqual(code, 0)
        self.assertTrue(out.startswith(BANNER))
        printed = out[len(BANNER):].split(b"\n")[:-1]
        self.assertEqual(sorted(printed), sorted(n.encode() for n in files))
        order = [p.decode() for p in printed]
        for alg in EXTENSIONS:
            content = read(digest_file(folder, alg))
            self.assertEqual(content, b"".join(expected_line(alg, n, files[n]) for n in order), alg)
        sfv = read(digest_file(folder, "sfv"))
        self.assertIn(b"check.txt cbf43926\r\n", sfv)
        self.assertIn(b"d41d8cd98f00b204e9800998ecf8427e empty\r\n", read(digest_file(folder, "md5")))
        self.assertIn("caf\u00e9".encode(), sfv)

    def test_line_lengths_grow_with_the_name(self):
        overhead = {"sfv": 11, "md5": 35, "sha1": 43, "sha256": 67, "sha512": 131}
        names = ["n" * 200, "\u00e9" * 120]  # 200 and 240 UTF-8 bytes: beyond any 260-byte line buffer
        folder = self.tree({n: n for n in names})
        run("-sfv", "-md5", "-sha1", "-sha256", "-sha512", folder)
        for alg, extra in overhead.items():
            lines = read(digest_file(folder, alg)).split(b"\r\n")[:-1]
            lengths = sorted(len(line) + 2 for line in lines)
            self.assertEqual(lengths, sorted(len(n.encode()) + extra for n in names), alg)

    def test_digest_extensions_are_never_hashed_in_any_folder(self):
        folder = self.tree({"notes.md5": "m", ".sfv": "s", "x.sha1": "1", "x.sha256": "2", "x.sha512": "5",
                            "NOTES.MD5": "M", "data.Sfv": "S", "a.sfv.txt": "t", "old.md5/inner": "i"})
        out, code = run(folder)
        self.assertEqual(code, 0)
        listed = sorted(out[len(BANNER):].split(b"\n")[:-1])
        self.assertEqual(listed, [b"NOTES.MD5", b"a.sfv.txt", b"data.Sfv", b"inner"])
        self.assertTrue(os.path.exists(os.path.join(folder, "old.md5", "old.md5.md5")))

    def test_folders_without_files_get_no_digest_files(self):
        folder = self.tree({"only/sub/": None, "digests/x.md5": "m"})
        run(folder)
        for dirpath, _, filenames in os.walk(folder):
            self.assertEqual([f for f in filenames if not f.endswith(".md5")], [], dirpath)

    def test_a_second_run_changes_nothing(self):
        folder = self.tree({"a": "1", "b": "2", "sub/c": "3"})
        run(folder)
        before = {p: read(p) for p in self.all_files(folder)}
        times = folder_times(folder)
        out, code = run(folder)
        self.assertEqual((out, code), (BANNER, 0))
        self.assertEqual({p: read(p) for p in self.all_files(folder)}, before)
        self.assertEqual(folder_times(folder), times)

    def test_empty_digest_files_are_replaced_and_full_ones_kept(self):
        folder = self.tree({"a": "alpha", "Top.sfv": b"", "Top.md5": b"keep me\r\n"})
        out, code = run(folder)
        self.assertEqual(code, 0)
        self.assertEqual(read(digest_file(folder, "sfv")), expected_line("sfv", "a", b"alpha"))
        self.assertEqual(read(digest_file(folder, "md5")), b"keep me\r\n")
        self.assertEqual(read(digest_file(folder, "sha1")), expected_line("sha1", "a", b"alpha"))

    def test_a_digest_file_of_one_byte_is_kept_and_one_of_none_replaced(self):
        for content in [b"", b"x", b"\n"]:
            with self.subTest(content=content):
                folder = self.tree({"a": "alpha"}, top="%d/Top" % content[0] if content else "empty/Top")
                for alg in EXTENSIONS:
                    write(digest_file(folder, alg), content)
                out, code = run(*["-" + alg for alg in EXTENSIONS] + [folder])
                self.assertEqual(code, 0)
                # Only when every digest file is replaced is the file hashed at all.
                self.assertEqual(out, BANNER + (b"a\n" if not content else b""))
                for alg in EXTENSIONS:
                    expected = content or expected_line(alg, "a", b"alpha")
                    self.assertEqual(read(digest_file(folder, alg)), expected, alg)

    def test_a_later_algorithm_fills_the_gap_only(self):
        folder = self.tree({"a": "alpha", "b": "beta"})
        run("-sfv", folder)
        sfv = read(digest_file(folder, "sfv"))
        out, code = run("-sfv", "-md5", folder)
        self.assertEqual(code, 0)
        self.assertEqual(read(digest_file(folder, "sfv")), sfv)
        md5 = read(digest_file(folder, "md5"))
        self.assertEqual(sorted(md5.split(b"\r\n")[:-1]),
                         sorted(expected_line("md5", n, d)[:-2] for n, d in [("a", b"alpha"), ("b", b"beta")]))
        self.assertFalse(os.path.exists(digest_file(folder, "sha1")))

    def test_a_file_of_several_mib_has_the_crc_of_an_independent_check(self):
        # Past 4 MiB the folding CRC-32 works through more than 65,536 chunks of
        # 64 bytes: 9,000,000 bytes read in blocks of 8 MiB and a tail, in one
        # block, and in blocks just past 4 MiB.
        data = os.urandom(9000000)
        for bufsize in [None, 9000000, (4 << 20) + 65]:
            with self.subTest(bufsize=bufsize):
                folder = self.tree({"big.bin": data}, top="%s/Top" % bufsize)
                options = ["-bufsize", str(bufsize)] if bufsize else []
                out, code = run(*(options + ["-sfv", "-md5", folder]))
                self.assertEqual((without_speed(out), code), (BANNER + b"big.bin\n", 0))
                self.assertEqual(read(digest_file(folder, "sfv")), b"big.bin %08x\r\n" % zlib.crc32(data))
                self.assertEqual(read(digest_file(folder, "md5")), expected_line("md5", "big.bin", data))

    def test_each_folder_says_which_digest_files_it_cannot_create(self):
        # Two folders at one depth, and one below them, each with a folder standing
        # under the name of its .md5 file: each says so, once.
        folder = self.tree({"one/a": "1", "one/one.md5/": None, "two/b": "2", "two/two.md5/": None,
                            "two/three/c": "3", "two/three/three.md5/": None})
        times = folder_times(folder)
        out, code = run("-md5", "-sha1", folder)
        said = [("Create " + native_path(os.path.join(folder, rel))).encode()
                for rel in ["one/one.md5", "two/two.md5", "two/three/three.md5"]]
        self.assertEqual(sorted(out[len(BANNER):].split(b"\n")[:-1]), sorted(said + [b"a", b"b", b"c"]))
        for rel, name, data in [("one", "a", b"1"), ("two", "b", b"2"), ("two/three", "c", b"3")]:
            self.assertEqual(read(digest_file(os.path.join(folder, rel), "sha1")), expected_line("sha1", name, data))
        self.assertEqual(folder_times(folder), times)

    def test_sha512_alone_is_only_sha512(self):
        folder = self.tree({"a": "alpha"})
        run("-SHA512", folder)
        self.assertEqual(sorted(os.listdir(folder)), ["Top.sha512", "a"])

    def all_files(self, top):
        return [os.path.join(d, f) for d, _, fs in os.walk(top) for f in fs]


class Walk(TreeTest):
    def test_every_folder_time_is_restored_to_the_nanosecond(self):
        folder = self.tree({"a": "1", "sub/b": "2", "sub/deeper/c": "3", "sub/empty/": None, "x/y/z/d": "4"})
        times = folder_times(folder)
        out, code = run(folder)
        self.assertEqual(code, 0)
        self.assertTrue(os.path.exists(os.path.join(folder, "sub", "deeper", "deeper.sfv")))
        self.assertEqual(folder_times(folder), times)

    def test_nosubfolders_stays_in_the_top_folder(self):
        folder = self.tree({"a": "1", "sub/b": "2"})
        for option in ["-nosubfolders", "/S", "-s"]:
            with self.subTest(option=option):
                out, code = run(option, folder)
                self.assertEqual((out, code), (BANNER + b"a\n", 0))
                self.assertFalse(os.path.exists(os.path.join(folder, "sub", "sub.sfv")))
                os.remove(digest_file(folder, "sfv"))
                for alg in ["md5", "sha1", "sha256"]:
                    os.remove(digest_file(folder, alg))

    def test_lines_follow_the_listing_and_bufsize_changes_no_digest(self):
        data = {"big": os.urandom(300000), "small": b"s", "zero": b""}
        folder = self.tree(data)
        run("-bufsize", "4093", folder)
        small_blocks = read(digest_file(folder, "sha256"))
        os.remove(digest_file(folder, "sfv"))
        for alg in ["md5", "sha1", "sha256"]:
            os.remove(digest_file(folder, alg))
        run(folder)
        self.assertEqual(read(digest_file(folder, "sha256")), small_blocks)

    def test_a_link_to_a_folder_gets_its_targets_own_time_back(self):
        # The link's own time differs from its target's; the target's time is
        # put back after the walk through the link, never the link's.
        folder = self.tree({"a/real/f": "f", "b/": None})
        link = os.path.join(folder, "b", "link")
        os.symlink(os.path.join("..", "a", "real"), link)
        os.utime(link, ns=(1200000000000000000, 1200000000000000000), follow_symlinks=False)
        target = mtime_ns(os.path.join(folder, "a", "real"))
        times = folder_times(folder)
        out, code = run("-md5", folder)
        self.assertEqual(code, 0, out)
        # The link is not followed: its target is hashed once, under its own name.
        self.assertEqual(read(os.path.join(folder, "a", "real", "real.md5")), expected_line("md5", "f", b"f"))
        self.assertFalse(os.path.exists(os.path.join(folder, "a", "real", "link.md5")))
        self.assertEqual(mtime_ns(os.path.join(folder, "a", "real")), target)
        self.assertEqual(folder_times(folder), times)

    def test_paths_are_given_in_any_form(self):
        folder = self.tree({"a": "1"})
        parent = os.path.dirname(folder)
        out, code = run("Top" + SEP, cwd=parent)
        self.assertEqual(code, 0)
        self.assertTrue(os.path.exists(digest_file(folder, "md5")))


    def test_a_path_without_a_name_takes_its_folders_name(self):
        from test_check import check
        # (working folder below the tree's folder, path given)
        cases = [("Photos", "."), ("Photos", "." + SEP), ("Photos/sub", ".."), ("Photos", "sub" + SEP + ".."),
                 ("Photos/sub", "." + SEP + ".." + SEP)]
        if WINDOWS:
            cases.append(("Photos", "T:"))  # the drive's current folder
        for i, (cwd, path) in enumerate(cases):
            with self.subTest(cwd=cwd, path=path):
                top = self.tree({"a.txt": "a", "sub/b.txt": "b"}, top="%d/Photos" % i)
                times = folder_times(top)
                self.assertFalse(os.path.exists(digest_file(top, "md5")))
                out, code = run("-md5", path, cwd=os.path.join(os.path.dirname(top), cwd))
                self.assertEqual((code, read(digest_file(top, "md5"))), (0, expected_line("md5", "a.txt", b"a")), out)
                self.assertEqual(read(digest_file(os.path.join(top, "sub"), "md5")), expected_line("md5", "b.txt", b"b"))
                self.assertEqual(folder_times(top), times)
                lines, code = check("-quiet", path, cwd=os.path.join(os.path.dirname(top), cwd))
                self.assertEqual((lines, code), (["2 files: 2 ok, 0 failed, 0 missing, 0 new"], 0))


class RootFolder(TreeTest):
    """A root has no name for digest files: both programs say so before the walk. Linux:
    "/" is a throw-away tmpfs in a mount namespace and chroot of the test's own, the
    programs and their libraries bound into it read-only. Windows: the test drive's root."""
    # Under wine the test looks at the whole test drive, which tests running beside it
    # change: tests/blackbox/run_shards.py runs it alone.
    run_alone = WINDOWS

    def run_at_root(self, *args):
        """Runs quillmar and then quillmar-check with args on the root holding a.txt; gives
        both outputs and exit codes and the root's entries afterwards."""
        from test_check import CHECK, check_output
        if WINDOWS:
            from harness import WINE_ROOT
            before = sorted(os.listdir(WINE_ROOT))
            runs = [run(*args, "T:\\"), check_output(*args, "T:\\")]
            self.assertEqual(sorted(os.listdir(WINE_ROOT)), before)
            return runs, None
        if os.geteuid() != 0 or not shutil.which("unshare") or not shutil.which("chroot"):
            self.skipTest("needs root, unshare and chroot")
        root = self.path("root")
        os.mkdir(root)
        programs = sorted({os.path.dirname(os.path.realpath(p)) for p in [PROGRAM[0], CHECK[0]]})
        script = """set -e
            root=$1; shift
            mount -t tmpfs -o mode=755 tmpfs "$root"
            for d in usr "$@"; do
                mkdir -p "$root/$d"; mount --bind "/$d" "$root/$d"; mount -o remount,bind,ro "$root/$d"
            done
            for l in bin lib lib64; do if [ -L /$l ]; then ln -s "$(readlink /$l)" "$root/$l"; fi; done
            # Sanitizer builds read /proc/self/maps and may write their logs below /tmp.
            mkdir -p "$root/proc" "$root/tmp"; mount -t proc proc "$root/proc"; chmod 1777 "$root/tmp"
            echo a > "$root/a.txt"
            ls "$root"; echo
            code=0; chroot "$root" %s %s / || code=$?; echo "exit $code"
            code=0; chroot "$root" %s %s / || code=$?; echo "exit $code"
            ls "$root"
            """ % (PROGRAM[0], " ".join(args), CHECK[0], " ".join(args))
        r = subprocess.run(["unshare", "-m", "--propagation", "private", "sh", "-c", script, "sh", root]
                           + [p.lstrip("/") for p in programs], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        if b"Operation not permitted" in r.stderr or b"unshare failed" in r.stderr:
            self.skipTest("no mount namespace here: %r" % r.stderr)
        before, _, out = r.stdout.partition(b"\n\n")
        # The root holds one file of its own beside what the programs need.
        entries = sorted({"a.txt", "proc", "tmp", "usr"} | {l for l in ["bin", "lib", "lib64"] if os.path.islink("/" + l)}
                         | {p.strip("/").split("/")[0] for p in programs})
        self.assertEqual(before.decode().split("\n"), entries, r.stderr)
        listing = ("\n".join(entries) + "\n").encode()
        self.assertTrue(out.endswith(listing), out)
        return out[:-len(listing)], r.stderr

    def test_a_root_gets_no_digest_files_of_its_own(self):
        said = b"Root %s: its own files get no digest files\n" % (b"T:\\" if WINDOWS else b"/")
        out, _ = self.run_at_root("-md5", "-nosubfolders")
        if WINDOWS:
            (qout, qcode), (cout, _) = out
            self.assertEqual((qout, qcode), (BANNER + said, 0))
            self.assertEqual(cout, b"quillmar-check 1.0.1.1 (2022)\n" + said + b"0 files: 0 ok, 0 failed, 0 missing, 0 new\n")
            return
        # Nothing was written at the root (its listing is unchanged), nothing reported new there;
        # the check found no digest file, so it verified nothing.
        self.assertEqual(out, BANNER + said + b"exit 0\nquillmar-check 1.0.1.1 (2022)\n" + said
                         + b"0 files: 0 ok, 0 failed, 0 missing, 0 new\nexit 1\n")


@unittest.skipIf(WINDOWS, "POSIX file-system faults")
class Faults(TreeTest):
    def test_a_dangling_link_is_reported_and_the_run_goes_on(self):
        # Where the links lie: the exit code tells of a file in any folder.
        for i, (where, top_files) in enumerate([(["", "sub"], {"b": "beta"}), (["sub"], {"b": "beta"}),
                                                ([""], {"b": "beta"}), (["", "sub"], {})]):
            with self.subTest(where=where, top_files=top_files):
                folder = self.tree(dict({"sub/a": "alpha"}, **top_files), top="case%d/Top" % i)
                for rel in where:
                    os.symlink(self.path("gone"), os.path.join(folder, rel, "link"))
                times = folder_times(folder)
                out, code = run("-md5", folder)
                # A link that leads to nothing is no file to hash: named on standard error alone.
                self.assertEqual(code, 0)
                self.assertEqual(sorted(out[len(BANNER):].split(b"\n")[:-1]),
                                 sorted([b"a"] + [n.encode() for n in top_files]))
                # No line for a link; the other files have theirs. A digest file created for a
                # folder that got no line is removed again, as md5sum -c refuses an empty one.
                if top_files:
                    self.assertEqual(read(digest_file(folder, "md5")), expected_line("md5", "b", b"beta"))
                else:
                    self.assertFalse(os.path.lexists(digest_file(folder, "md5")))
                self.assertEqual(read(os.path.join(folder, "sub", "sub.md5")), expected_line("md5", "a", b"alpha"))
                self.assertEqual(folder_times(folder), times)

    def test_a_full_disk_stops_the_run_with_whole_lines_only(self):
        names = ["file%03d" % i for i in range(40)]
        folder = self.tree({n: n for n in names})

        def limit():
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (500, 500))

        out, code = run("-md5", folder, preexec_fn=limit)
        self.assertEqual(code, 5)
        self.assertTrue(out.endswith(b"\nWriteFile\n"))
        content = read(digest_file(folder, "md5"))
        self.assertLessEqual(len(content), 500)
        self.assertTrue(content.endswith(b"\r\n"))
        for line in content.split(b"\r\n")[:-1]:
            self.assertEqual(len(line), 32 + 1 + 7)


@unittest.skipIf(WINDOWS or not shutil.which("rhash"), "needs rhash")
class IndependentCheck(TreeTest):
    def test_rhash_and_coreutils_accept_every_digest_file(self):
        files = {"a.txt": "alpha", "b c": "with space", "empty": "", "\u00fcml\u00e4ut": "umlaut",
                 "big.bin": os.urandom(1 << 20), "sub/x": "x", "sub/deeper/y": os.urandom(70000),
                 "sub/NOTES.MD5": "not a digest file"}
        folder = self.tree(files)
        out, code = run("-sfv", "-md5", "-sha1", "-sha256", "-sha512", folder)
        self.assertEqual(code, 0)
        checked = 0
        for dirpath, _, filenames in os.walk(folder):
            name = os.path.basename(dirpath)
            for alg in EXTENSIONS:
                f = name + "." + alg
                if f not in filenames:
                    continue
                checked += 1
                r = subprocess.run(["rhash", "-c", f], cwd=dirpath, capture_output=True)
                self.assertEqual(r.returncode, 0, (dirpath, f, r.stdout, r.stderr))
                if alg != "sfv":
                    r = subprocess.run([alg + "sum", "-c", "--strict", f], cwd=dirpath, capture_output=True)
                    self.assertEqual(r.returncode, 0, (dirpath, f, r.stdout, r.stderr))
        self.assertEqual(checked, 3 * 5)


if __name__ == "__main__":
    unittest.main()
