"""Runs the built quillmar on fresh temporary trees.

The program command comes from QUILLMAR_CMD (default: build/quillmar), so the
same scenarios run against another build, for example the Windows .exe under
wine64 (QUILLMAR_CMD="wine64 build-win64/quillmar.exe" QUILLMAR_WINDOWS=1).
"""
import os
import re
import shlex
import shutil
import subprocess
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PROGRAM = shlex.split(os.environ.get("QUILLMAR_CMD", os.path.join(ROOT, "build", "quillmar")))
WINDOWS = os.environ.get("QUILLMAR_WINDOWS") == "1"
BANNER = b"quillmar 1.0.1.1 (2022)\n"
SEP = "\\" if WINDOWS else "/"
OPTIONS = {"sfv", "md5", "sha1", "sha256", "sha512", "bufsize", "s", "nosubfolders", "h", "?", "update"}


# Under wine the tests reach the file system through one drive only: a letter
# (QUILLMAR_WINE_DRIVE) mapped to the temporary folder that holds every test
# tree (QUILLMAR_WINE_ROOT); the prefix maps no drive to the machine's root.
WINE_ROOT = os.path.realpath(os.environ["QUILLMAR_WINE_ROOT"]) if WINDOWS and "QUILLMAR_WINE_ROOT" in os.environ else None
WINE_DRIVE = os.environ.get("QUILLMAR_WINE_DRIVE", "T:")


def inside(path, folder):
    """True when path, resolved, lies in folder (whole path components)."""
    path, folder = os.path.realpath(path), os.path.realpath(folder)
    return path == folder or path.startswith(folder.rstrip(os.sep) + os.sep)


def native_path(path):
    """The path as the program names it: under wine, /<test root>/x is T:\\x. A path
    outside the test drive is refused: the program must never be sent there."""
    if WINDOWS and path.startswith("/"):
        if WINE_ROOT is None:
            raise RuntimeError("the Windows tests need QUILLMAR_WINE_ROOT (scripts/test-windows.sh)")
        resolved = os.path.join(os.path.realpath(os.path.dirname(path)), os.path.basename(path))
        if not inside(resolved, WINE_ROOT):
            raise RuntimeError("%s lies outside the test drive %s" % (path, WINE_ROOT))
        return WINE_DRIVE + resolved[len(WINE_ROOT):].replace("/", "\\")
    return path


def guard_wine_prefix():
    """Refuses to start the Windows program while its prefix maps a drive to the
    machine's root (wine makes Z: so in a new prefix)."""
    devices = os.path.join(os.environ.get("WINEPREFIX", os.path.expanduser("~/.wine")), "dosdevices")
    for name in os.listdir(devices) if os.path.isdir(devices) else []:
        link = os.path.join(devices, name)
        if len(name) == 2 and name[1] == ":" and name != "c:" and not (
                WINE_ROOT and inside(link, WINE_ROOT)):
            raise RuntimeError("the wine prefix maps %s to %s, outside the test drive" % (name, os.path.realpath(link)))


def argument(a):
    """A command-line argument for the program: absolute Unix paths in the program's form."""
    a = str(a)
    if WINDOWS and a.startswith("/") and a[1:].lower() not in OPTIONS:
        return native_path(a)
    return a


# How long one run of a program may take before a test takes it for a hang: a guard,
# not a measure of speed, so generous enough for a busy machine and a first start of wine.
HANG_LIMIT = 600


def run(*args, cwd=None, timeout=HANG_LIMIT, **kwargs):
    """Runs quillmar with args; returns (stdout bytes, exit code)."""
    if WINDOWS:
        guard_wine_prefix()
        if cwd is not None:
            native_path(os.path.abspath(cwd))  # refuses a working folder outside the test drive
    result = subprocess.run(PROGRAM + [argument(a) for a in args], cwd=cwd, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, timeout=timeout, **kwargs)
    out = result.stdout
    if WINDOWS:
        out = out.replace(b"\r\n", b"\n")  # standard output is a text-mode stream on Windows
    return out, result.returncode


def without_speed(out):
    """Output without its last line "N MB/s": it comes when a run read at least
    1 MiB and took a second or more, which a busy machine decides, not the test."""
    return re.sub(rb"(^|\n)\d+ MB/s\n$", rb"\1", out)


def write(path, data=b""):
    """Creates a file (and its folders) holding data (bytes or str)."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data.encode() if isinstance(data, str) else data)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def mtime_ns(path):
    """The last-write time in ns; on Windows as a FILETIME holds it, in 100 ns units,
    so that a time the program read and set back compares equal."""
    ns = os.stat(path).st_mtime_ns
    return ns - ns % 100 if WINDOWS else ns


def set_mtime_ns(path, ns):
    os.utime(path, ns=(os.stat(path).st_atime_ns, ns))


def folder_times(top):
    """Every folder's last-write time under (and including) top, by path."""
    times = {top: mtime_ns(top)}
    for dirpath, dirnames, _ in os.walk(top):
        for d in dirnames:
            p = os.path.join(dirpath, d)
            times[p] = mtime_ns(p)
    return times


def list_before(folder, name, then):
    """Makes the file system list the entry name before the entry then in folder
    (a path or an open folder), renaming name (a number appended) until it does, and returns the name it has.
    A folder's listing order is the file system's: tmpfs lists the newest entry
    first, ext4 in the order of a hash of the names (wine sorts them by name)."""
    base = name
    for attempt in range(1000):
        order = os.listdir(folder)
        if order.index(name) < order.index(then):
            return name
        new = "%s%d" % (base, attempt)
        if isinstance(folder, int):  # an open folder
            os.rename(name, new, src_dir_fd=folder, dst_dir_fd=folder)
        else:
            os.rename(os.path.join(folder, name), os.path.join(folder, new))
        name = new
    raise AssertionError("%s is never listed before %s in %s" % (base, then, folder))


class TreeTest(unittest.TestCase):
    """A test with a fresh temporary folder, removed afterwards."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="quillmar-test-")
        self.addCleanup(shutil.rmtree, self.tmp, True)

    def path(self, *parts):
        """A path in the test's own folder; an absolute part, which would lead
        elsewhere, is refused."""
        p = os.path.join(self.tmp, *parts)
        if not inside(p, self.tmp):
            raise RuntimeError("%s lies outside the test's folder %s" % (p, self.tmp))
        return p

    def tree(self, files, top="Top"):
        """Makes a tree from {relative path: content}; a path ending in '/' is a folder.
        Gives every folder an old, odd time so that a restore is visible."""
        base = self.path(top)
        os.makedirs(base, exist_ok=True)
        for rel, content in files.items():
            p = os.path.join(base, rel)
            if rel.endswith("/"):
                os.makedirs(p, exist_ok=True)
            else:
                write(p, content)
        self.age(base)
        return base

    def age(self, base):
        """Gives every folder under base an old, odd time of its own."""
        for i, p in enumerate(sorted(folder_times(base))):
            set_mtime_ns(p, 1000000000123456789 + i * 1000000007)
