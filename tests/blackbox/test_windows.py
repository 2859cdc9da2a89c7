"""The Windows build under wine64: the same digest files as the Linux build, long
paths and names that Win32's path rules would change.

Run with QUILLMAR_WINDOWS=1 (scripts/test-windows.sh); the Linux build to compare
with comes from QUILLMAR_POSIX_CMD (default: build/quillmar).
"""
import hashlib
import os
import re
import shlex
import shutil
import stat
import subprocess
import unittest
import zlib

from harness import (BANNER, PROGRAM, ROOT, WINDOWS, WINE_DRIVE, TreeTest, argument, folder_times, guard_wine_prefix,
                     inside, native_path, read, run, write)

POSIX = shlex.split(os.environ.get("QUILLMAR_POSIX_CMD", os.path.join(ROOT, "build", "quillmar")))
ALL = ["sfv", "md5", "sha1", "sha256", "sha512"]
EXTENSIONS = tuple("." + a for a in ALL)


def line(alg, name, data):
    if alg == "sfv":
        return name + b" %08x\r\n" % zlib.crc32(data)
    return hashlib.new(alg, data).hexdigest().encode() + b" " + name + b"\r\n"


def digest_files(top):
    """{path relative to top: bytes} of every digest file below top."""
    found = {}
    for dirpath, _, filenames in os.walk(top):
        for f in filenames:
            if f.endswith(EXTENSIONS):
                p = os.path.join(dirpath, f)
                found[os.path.relpath(p, top)] = read(p)
    return found


def printed(out):
    """The lines after the banner, without the throughput line (no name holds a '/')."""
    assert out.startswith(BANNER), out
    return [l for l in out[len(BANNER):].split(b"\n")[:-1] if not re.fullmatch(rb"-?\d+ MB/s", l)]


@unittest.skipUnless(WINDOWS, "the Windows build")
class SameAsLinux(TreeTest):
    def test_the_digest_files_match_the_linux_build(self):
        if not POSIX or not os.access(POSIX[0], os.X_OK):
            self.skipTest("needs the Linux build (QUILLMAR_POSIX_CMD)")
        files = {"check.txt": "123456789", "empty": "", "caf\u00e9 au lait.txt": "\u00e9" * 50,
                 "Zeta": "z", "alpha": "a", "10": "ten", "9": "nine", "big.bin": os.urandom(3 << 20),
                 "sub/one": "1", "sub/x.md5.txt": "x", "sub/deeper/\u4e2d\u6587": os.urandom(70000),
                 "sub/deeper/B": "b", "only/folders/here/": None}
        windows_top = self.tree(files, top="windows/Top")
        linux_top = self.tree(files, top="linux/Top")
        options = ["-" + a for a in ALL]
        out, code = run(*options, windows_top)
        self.assertEqual(code, 0)
        linux = subprocess.run(POSIX + options + [linux_top], stdout=subprocess.PIPE, timeout=120)
        self.assertEqual(linux.returncode, 0)

        # Wine lists a folder sorted by name, as NTFS does; Linux lists it in its
        # directory order. Lines follow each build's listing, so files with more
        # than one line are compared as sets of lines, and each build's lines
        # must follow the order in which it printed the names.
        self.assertEqual(sorted(printed(out)), sorted(printed(linux.stdout)))
        windows_digests, linux_digests = digest_files(windows_top), digest_files(linux_top)
        self.assertEqual(sorted(windows_digests), sorted(linux_digests))
        for rel, content in windows_digests.items():
            lines = content.splitlines(True)
            self.assertEqual(sorted(lines), sorted(linux_digests[rel].splitlines(True)), rel)
            if len(lines) <= 1:
                self.assertEqual(content, linux_digests[rel], rel)
            names = [l.rsplit(b" ", 1)[0] if rel.endswith(".sfv") else l.split(b" ", 1)[1] for l in lines]
            names = [n.rstrip(b"\r\n") for n in names]
            order = [n for n in printed(out) if n in names]
            self.assertEqual(names, order, rel)


@unittest.skipUnless(WINDOWS, "the Windows build")
class Loops(TreeTest):
    def test_links_back_into_the_tree_are_met_once(self):
        # Wine shows a Unix link to a folder as a folder link (directory and
        # reparse-point bits), as Windows shows a junction or a symbolic link.
        top = self.tree({"a/f": "f", "g": "g"})
        os.symlink("..", os.path.join(top, "a", "up"))
        os.symlink(top, os.path.join(top, "a", "top"))
        times = folder_times(top)
        out, code = run("-md5", top, timeout=60)
        self.assertEqual(code, 0, out)
        loops = sorted(l for l in printed(out) if l.startswith(b"Loop "))
        self.assertEqual(loops, sorted(b"Loop " + native_path(os.path.join(top, "a", n)).encode()
                                       for n in ["top", "up"]))
        self.assertEqual(sorted(l for l in printed(out) if not l.startswith(b"Loop ")), [b"f", b"g"])
        self.assertEqual(read(os.path.join(top, "a", "a.md5")), line("md5", b"f", b"f"))
        self.assertEqual(folder_times(top), times)


@unittest.skipUnless(WINDOWS, "the Windows build")
class Outside(TreeTest):
    def test_links_to_folders_outside_the_tree_are_not_walked(self):
        # Beside Top: "outside" and "Topx", whose path begins with Top's. Every
        # link leads into the test's own temporary folder.
        links = {  # link in Top: (target, walked)
            "ext": ("../outside", False),
            "longer name": ("../Topx", False),
            "parent": ("..", False),
            "absolute": ("BASE/outside", False),
            "in": ("sub", True),
            "absolute in": ("BASE/Top/sub", True),
        }
        base = self.path("base")
        top = self.tree({"a": "a", "sub/b": "b"}, top=os.path.join("base", "Top"))
        write(os.path.join(base, "outside", "o"), "o")
        write(os.path.join(base, "Topx", "x"), "x")
        os.symlink("../outside/o", os.path.join(top, "file outside"))
        for name, (target, _) in links.items():
            os.symlink(target.replace("BASE", base), os.path.join(top, name))
        times = folder_times(base)
        out, code = run("-md5", top, timeout=60)
        self.assertEqual(code, 0, out)
        said = sorted(l for l in printed(out) if l.startswith(b"Outside "))
        # A link to a file outside is not read either.
        self.assertEqual(said, sorted(b"Outside " + native_path(os.path.join(top, n)).encode()
                                      for n in ["file outside"] + [n for n, (_, walked) in links.items() if not walked]))
        hashed = sorted(l for l in printed(out) if not l.startswith(b"Outside "))
        # Links to folders of the tree are not followed: sub is hashed once, under its own name.
        self.assertEqual(hashed, sorted([b"a", b"file outside", b"b"]))
        self.assertEqual(sorted(os.listdir(os.path.join(base, "outside"))), ["o"])
        self.assertEqual(sorted(os.listdir(os.path.join(base, "Topx"))), ["x"])
        self.assertEqual(read(os.path.join(top, "sub", "sub.md5")), line("md5", b"b", b"b"))
        self.assertFalse(os.path.exists(os.path.join(top, "sub", "in.md5")))
        self.assertEqual(folder_times(base), times)


@unittest.skipUnless(WINDOWS, "the Windows build")
class LongPaths(TreeTest):
    SEGMENT = "abcdefghijklmnopqrstuvwxyz0123456789"  # 36 units

    def chain(self, levels):
        top = self.tree({})
        files = {}
        folder = top
        for level in range(levels):
            folder = os.path.join(folder, self.SEGMENT)
            os.mkdir(folder)
            files[os.path.join(folder, "f%d" % level)] = os.urandom(level * 1000 + 1)
        for p, data in files.items():
            with open(p, "wb") as f:
                f.write(data)
        for i, p in enumerate(sorted(folder_times(top))):
            os.utime(p, ns=(1000000000123456789, 1000000000123456789 + i * 1000000007))
        return top, files, folder

    def test_a_tree_whose_paths_pass_260_units_is_hashed(self):
        for relative in [False, True]:
            with self.subTest(relative=relative):
                top, files, deepest = self.chain(12)
                self.assertGreater(len(native_path(deepest)), 400)
                times = folder_times(top)
                if relative:
                    out, code = run("-sfv", "-sha256", "Top", cwd=os.path.dirname(top))
                else:
                    out, code = run("-sfv", "-sha256", top)
                self.assertEqual(code, 0)
                self.assertEqual(sorted(printed(out)), sorted(os.path.basename(p).encode() for p in files))
                for p, data in files.items():
                    folder = os.path.dirname(p)
                    name = os.path.basename(p).encode()
                    for alg in ["sfv", "sha256"]:
                        digest = os.path.join(folder, os.path.basename(folder) + "." + alg)
                        self.assertEqual(read(digest), line(alg, name, data), p)
                self.assertEqual(folder_times(top), times)
                shutil.rmtree(top)

    def test_a_long_path_is_opened_in_its_literal_form(self):
        # Wine opens long paths without the prefix too, so the form shows only in
        # the message of a file that cannot be opened. A Unix socket is such a
        # file under wine: listed as a file, refused when opened.
        top, _, deepest = self.chain(9)
        socket = os.path.join(deepest, "sock")
        os.mknod(socket, stat.S_IFSOCK | 0o600)
        out, code = run("-md5", top)
        self.assertEqual(code, 4)
        lines = printed(out)
        i = lines.index(b"Open \\\\?\\" + native_path(socket).encode())
        self.assertEqual(lines[i - 1], b"sock")
        # The run goes on past it.
        self.assertEqual(sorted(lines[:i - 1] + lines[i + 1:]), sorted(b"f%d" % n for n in range(9)))


@unittest.skipUnless(WINDOWS, "the Windows build")
class Win32Names(TreeTest):
    def test_names_that_win32_would_change_are_hashed_as_they_are(self):
        # Win32 cuts trailing dots and spaces, and opens a device for "nul" or
        # "aux.txt": the empty input of NUL would give a wrong digest, AUX no end.
        files = {"ends.": "dot", "trail ": "space", "nul": "not the device", "aux.txt": "not aux",
                 "COM1.log": "not a port", "dir./inside": "in", "dir./ends..": "dots"}
        top = self.tree(files)
        times = folder_times(top)
        out, code = run("-sfv", "-md5", top, timeout=60)
        self.assertEqual(code, 0, out)
        self.assertEqual(sorted(printed(out)), sorted(os.path.basename(n).encode() for n in files))
        for rel, data in files.items():
            folder = os.path.normpath(os.path.join(top, os.path.dirname(rel)))
            for alg in ["sfv", "md5"]:
                digest = read(os.path.join(folder, os.path.basename(folder) + "." + alg))
                self.assertIn(line(alg, os.path.basename(rel).encode(), data.encode()), digest.splitlines(True))
        self.assertEqual(folder_times(top), times)


@unittest.skipUnless(WINDOWS, "the Windows build")
class RelativePaths(TreeTest):
    FILES = {"top.txt": "t", "cur/f": "f", "cur/sub/g": "g", "cur/y/h": "h"}

    def test_a_relative_path_names_the_folder_the_shell_would(self):
        # (argument, working folder, folder walked): the folder's digest files
        # take its name, whether or not the path ends in it.
        cases = [
            ("a\\..", "cur", "cur"),
            ("sub\\..\\.", "cur", "cur"),
            ("x\\..\\y", "cur", "cur/y"),
            ("..", "cur/sub", "cur"),
            ("..\\y", "cur/sub", "cur/y"),
            ("sub\\..\\..", "cur", ""),
            (WINE_DRIVE + "sub\\..", "cur", "cur"),  # the current drive's current folder
            (WINE_DRIVE + "x\\..\\y\\", "cur", "cur/y"),
        ]
        for i, (argument, working, walked) in enumerate(cases):
            with self.subTest(argument=argument, working=working):
                case = self.path("case%d" % i)
                top = self.tree(self.FILES, top="case%d/Top" % i)
                cwd = os.path.join(top, working)
                walked = os.path.normpath(os.path.join(top, walked))
                relative = argument[len(WINE_DRIVE):] if argument.startswith(WINE_DRIVE) else argument
                # Proven inside the test's own folder before the program is sent there.
                reached = os.path.normpath(os.path.join(cwd, relative.replace("\\", "/")))
                self.assertEqual(reached, walked)
                self.assertTrue(inside(reached, self.tmp))
                expected, names = {}, []
                for dirpath, _, filenames in os.walk(walked):
                    if filenames:
                        digest = os.path.join(dirpath, os.path.basename(dirpath) + ".md5")
                        expected[os.path.relpath(digest, self.tmp)] = b"".join(
                            line("md5", f.encode(), read(os.path.join(dirpath, f))) for f in sorted(filenames))
                        names += [f.encode() for f in filenames]
                before = digest_files(self.tmp)
                times = folder_times(case)
                out, code = run("-md5", argument, cwd=cwd)
                self.assertEqual(code, 0, out)
                written = {p: c for p, c in digest_files(self.tmp).items() if p not in before}
                self.assertEqual(written, expected)
                self.assertEqual(sorted(printed(out)), sorted(names))
                self.assertEqual(folder_times(case), times)


WINE_DEVICES = os.path.join(os.environ.get("WINEPREFIX", os.path.expanduser("~/.wine")), "dosdevices")


@unittest.skipUnless(WINDOWS and os.path.isdir(WINE_DEVICES), "the Windows build under wine")
class DriveRoot(TreeTest):
    def test_a_drive_root_is_walked_and_keeps_its_time(self):
        # Drive Q: of the wine prefix stands for the tree. "Q:\\" becomes "Q:",
        # which alone would name Q's current folder: here sub, which the walk
        # would then meet again as a loop.
        top = self.tree({"a": "a", "sub/b": "b", "sub/inner/": None})
        drive = os.path.join(WINE_DEVICES, "q:")
        if os.path.lexists(drive):
            self.skipTest("drive Q: is taken")
        os.symlink(top, drive)
        self.addCleanup(os.unlink, drive)
        self.assertTrue(inside(drive, self.tmp))  # Q: reaches only this test's tree
        times = folder_times(top)
        out, code = run("-sfv", "Q:\\", cwd=os.path.join(top, "sub"))
        self.assertEqual(code, 0, out)
        # The root's own digest file would be "Q:\\Q:.sfv", a stream of a file "Q":
        # the root gets none, says so first, and its files are passed over.
        self.assertEqual(printed(out), [b"Root Q:\\: its own files get no digest files", b"b"])
        self.assertEqual(sorted(os.listdir(top)), ["a", "sub"])
        self.assertEqual(read(os.path.join(top, "sub", "sub.sfv")), line("sfv", b"b", b"b"))
        self.assertEqual(folder_times(top), times)


@unittest.skipUnless(WINDOWS, "the Windows build")
class Console(TreeTest):
    """Started from a terminal, wine gives the program a console of its own (not a pipe): the
    terminal shows what the program writes there. tmux is the terminal, on a server of the
    test's own; its screen is read back."""

    def screen_of(self, command, output=None):
        if not shutil.which("tmux"):
            self.skipTest("needs tmux (scripts/setup.sh windows)")
        guard_wine_prefix()
        server = ["tmux", "-L", "quillmar-%d" % os.getpid()]
        self.addCleanup(subprocess.run, server + ["kill-server"], stderr=subprocess.DEVNULL)
        environment = " ".join("%s=%s" % (k, shlex.quote(v)) for k, v in os.environ.items()
                               if k.startswith("WINE") or k in ("PATH", "HOME"))
        redirect = " > %s" % shlex.quote(output) if output else ""  # standard output into a file
        shell = "env %s LANG=C.UTF-8 %s%s; echo rc=$?; sleep 60" % (environment, " ".join(map(shlex.quote, command)),
                                                                  redirect)
        # Started in the test's own folder, which the test drive holds.
        native_path(self.tmp)
        subprocess.run(server + ["new-session", "-d", "-c", self.tmp, "-x", "100", "-y", "20", shell], check=True,
                       env=dict(os.environ, LANG="C.UTF-8"))
        screen = ""
        for _ in range(300):
            screen = subprocess.run(server + ["capture-pane", "-p"], capture_output=True).stdout.decode("utf-8", "replace")
            if "rc=" in screen:
                break
            subprocess.run(["sleep", "0.1"])
        return [l.rstrip() for l in screen.splitlines() if l.strip()]

    def test_names_reach_a_console_whole(self):
        top = self.tree({"\u6771\u4eac/caf\u00e9.txt": "x", "e\u0301t\u00e9.txt": "y"})
        lines = self.screen_of(PROGRAM + ["-md5", argument(top)])
        # The C runtime alone gives "cafÃ©.txt": UTF-8 bytes taken one by one.
        self.assertEqual(lines[0], BANNER.decode().strip())
        self.assertEqual(sorted(lines[1:-2]), sorted(["caf\u00e9.txt", "e\u0301t\u00e9.txt"]), lines)
        self.assertEqual(lines[-2:], ["quillmar: 2 files hashed, 2 digest files written", "rc=0"])
        from test_check import CHECK
        lines = self.screen_of(CHECK + [argument(top)])
        self.assertEqual(sorted(lines[1:-2]), sorted(["\u6771\u4eac\\caf\u00e9.txt: OK", "e\u0301t\u00e9.txt: OK"]), lines)
        self.assertEqual(lines[-2:], ["2 files: 2 ok, 0 failed, 0 missing, 0 new", "rc=0"])

    def test_with_only_standard_error_on_a_console_output_stays_utf8(self):
        # Standard error alone is the console: the relay carries it (the summary line), standard output goes to
        # the file as it is.
        top = self.tree({"\u6771\u4eac/caf\u00e9.txt": "x"})
        output = self.path("out.txt")
        lines = self.screen_of(PROGRAM + ["-md5", argument(top)], output)
        self.assertEqual(lines, ["quillmar: 1 file hashed, 1 digest file written", "rc=0"])
        self.assertEqual(read(output).replace(b"\r\n", b"\n"), BANNER + "caf\u00e9.txt\n".encode())


if __name__ == "__main__":
    unittest.main()
