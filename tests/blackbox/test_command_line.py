"""What both programs do with their command line: the long forms of the
options, sizes with k, M and G, and a refused line's reason and usage text on
standard error."""
import hashlib
import os
import subprocess

from harness import (BANNER, HANG_LIMIT, PROGRAM, WINDOWS, TreeTest, argument, folder_times, guard_wine_prefix, read,
                     without_speed)
from test_check import CHECK, CHECK_BANNER, check_argument

PROGRAMS = [  # (command, banner, name in its messages, its way of passing an argument)
    (PROGRAM, BANNER, "quillmar", argument),
    (CHECK, CHECK_BANNER, "quillmar-check", check_argument),
]


def run_both(command, args, to_argument):
    """Runs a program; returns (stdout, stderr, exit code), line ends as on Linux."""
    if WINDOWS:
        guard_wine_prefix()
    r = subprocess.run(command + [to_argument(a) for a in args], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       timeout=HANG_LIMIT)
    if WINDOWS:
        return r.stdout.replace(b"\r\n", b"\n"), r.stderr.replace(b"\r\n", b"\n"), r.returncode
    return r.stdout, r.stderr, r.returncode


class CommandLine(TreeTest):
    def test_a_refused_line_says_why_then_the_usage_text_on_standard_error(self):
        folder = self.tree({"a": "x"})
        other = self.tree({"b": "y"}, top="Other")
        before = folder_times(self.tmp)
        no_size = "' is no size for -bufsize: give bytes, or a number followed by k, M or G"
        cases = [  # (arguments, the reason)
            (["-bufsize", "abc", folder], "'abc" + no_size),
            (["-bufsize", "1e6", folder], "'1e6" + no_size),
            (["--bufsize=64kb", folder], "'64kb" + no_size),
            (["-bufsize", "0", folder], "'0' is too small for -bufsize: 1 byte at least"),
            (["-bufsize", "2G", folder], "'2G' is too large for -bufsize: 2147483647 bytes at most"),
            ([folder, "-bufsize"], "-bufsize needs a size"),
            ([folder, other], "more than one folder given: '%s'" % argument(other)),
            (["-md5"], "no folder given"),
        ]
        for command, banner, name, to_argument in PROGRAMS:
            help_out, help_err, help_code = run_both(command, ["--help"], to_argument)
            self.assertEqual((help_err, help_code), (b"", 0))
            self.assertTrue(help_out.startswith(banner + b"Usage: "), help_out)
            usage = help_out[len(banner):]
            for args, reason in cases:
                with self.subTest(program=name, args=args):
                    out, err, code = run_both(command, args, to_argument)
                    said = ("%s: %s\n" % (name, reason)).encode()
                    self.assertEqual((out, err, code), (banner, said + usage, 2))
        self.assertEqual(sorted(os.listdir(folder)), ["a"])
        self.assertEqual(folder_times(self.tmp), before)

    def test_long_forms_and_sized_buffers_give_the_same_digests(self):
        data = os.urandom(3 << 20)
        folder = self.tree({"big.bin": data, "sub/c": "deeper"})
        self.assertEqual(sorted(os.listdir(folder)), ["big.bin", "sub"])
        out, err, code = run_both(PROGRAM, ["--MD5", "--nosubfolders", "--bufsize=64k", folder], argument)
        self.assertEqual((without_speed(out), code), (BANNER + b"big.bin\n", 0), err)
        self.assertEqual(read(os.path.join(folder, "Top.md5")),
                         hashlib.md5(data).hexdigest().encode() + b" big.bin\r\n")
        self.assertEqual(sorted(os.listdir(folder)), ["Top.md5", "big.bin", "sub"])  # -nosubfolders held

        with open(os.path.join(folder, "new"), "wb") as f:
            f.write(b"later")
        out, err, code = run_both(PROGRAM, ["--md5", "--nosubfolders", "--update", "--bufsize", "1M", folder],
                                  argument)
        self.assertEqual((out, code), (BANNER + b"new\n", 0), err)
        self.assertTrue(read(os.path.join(folder, "Top.md5")).endswith(
            hashlib.md5(b"later").hexdigest().encode() + b" new\r\n"))

        out, err, code = run_both(CHECK, ["--quiet", "--Md5", "--nosubfolders", "--bufsize=1k", folder],
                                  check_argument)
        self.assertEqual((out, code), (CHECK_BANNER + b"2 files: 2 ok, 0 failed, 0 missing, 0 new\n", 0), err)
