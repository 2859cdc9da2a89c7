#!/usr/bin/env python3
"""The bench's corpora, made deterministic (the same bytes on every machine
and run), and what it does to the page cache and where it keeps them."""
import hashlib
import os
import random
import shutil
import subprocess

BIG_FILES = 4
BIG_SIZE = 256 << 20
SMALL_FOLDERS = 200
SMALL_FILES = 20000
SMALL_MAX = 8192
DIGEST_LINES = 10 ** 7           # digest corpus: one .md5 of that many 44-byte lines
FOLDER_COUNT = 100000           # folders corpus: one file of 0-256 bytes each
FOLDER_GROUPS = 100
FOLDER_FILE_MAX = 256
FLAT_FILES = 100000             # flat corpus: one folder of that many files of 0-2 KiB
FLAT_FILE_MAX = 2048


def make_big(folder):
    os.makedirs(folder, exist_ok=True)
    for i in range(BIG_FILES):
        path = os.path.join(folder, "big%d.bin" % i)
        if os.path.exists(path) and os.path.getsize(path) == BIG_SIZE:
            continue
        # AES-CTR over zeros with a fixed key: fast, incompressible, repeatable.
        key = "%032x" % (0x5157494C4C4D4152 + i)
        with open(path + ".tmp", "wb") as out:
            zeros = subprocess.Popen(["head", "-c", str(BIG_SIZE), "/dev/zero"], stdout=subprocess.PIPE)
            subprocess.run(["openssl", "enc", "-aes-128-ctr", "-nosalt", "-K", key, "-iv", "0" * 32],
                           stdin=zeros.stdout, stdout=out, check=True)
            zeros.stdout.close()
            zeros.wait()
        os.rename(path + ".tmp", path)


def make_small(folder):
    stamp = os.path.join(os.path.dirname(folder), "small.done")
    if os.path.exists(stamp):
        return
    shutil.rmtree(folder, ignore_errors=True)
    rng = random.Random(20000)
    per_folder = SMALL_FILES // SMALL_FOLDERS
    for d in range(SMALL_FOLDERS):
        sub = os.path.join(folder, "d%03d" % d)
        os.makedirs(sub)
        for f in range(per_folder):
            size = rng.randint(0, SMALL_MAX)
            with open(os.path.join(sub, "f%05d.dat" % f), "wb") as out:
                out.write(rng.randbytes(size))
    open(stamp, "w").close()


def make_folders(folder):
    stamp = os.path.join(os.path.dirname(folder), "folders.done")
    if os.path.exists(stamp):
        return
    shutil.rmtree(folder, ignore_errors=True)
    rng = random.Random(100000)
    per_group = FOLDER_COUNT // FOLDER_GROUPS
    for g in range(FOLDER_GROUPS):
        for f in range(per_group):
            sub = os.path.join(folder, "g%03d" % g, "f%05d" % f)
            os.makedirs(sub)
            with open(os.path.join(sub, "data.bin"), "wb") as out:
                out.write(rng.randbytes(rng.randint(0, FOLDER_FILE_MAX)))
    open(stamp, "w").close()


def make_flat(folder):
    stamp = os.path.join(os.path.dirname(folder), "flat.done")
    if os.path.exists(stamp):
        return
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    rng = random.Random(FLAT_FILES)
    for f in range(FLAT_FILES):
        with open(os.path.join(folder, "f%06d.dat" % f), "wb") as out:
            out.write(rng.randbytes(rng.randint(0, FLAT_FILE_MAX)))
    open(stamp, "w").close()


def make_digest(folder):
    """A folder of two files and a .md5 of DIGEST_LINES lines in quillmar's
    form (44 bytes each), all but two of names the folder lacks: a hostile
    digest file. It lists both files, so -update adds no line to it."""
    digest = os.path.join(folder, os.path.basename(folder) + ".md5")
    if os.path.exists(digest) and os.path.getsize(digest) == 44 * DIGEST_LINES:
        return
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    with open(digest + ".tmp", "wb") as out:
        for i in range(2):
            with open(os.path.join(folder, "r%08d" % i), "wb") as f:
                f.write(b"%d" % i)
            out.write(b"%s r%08d\r\n" % (hashlib.md5(b"%d" % i).hexdigest().encode(), i))
        block = 100000
        for start in range(0, DIGEST_LINES - 2, block):
            out.write(b"".join(b"0123456789abcdef0123456789abcdef n%08d\r\n" % i
                               for i in range(start, min(start + block, DIGEST_LINES - 2))))
    os.rename(digest + ".tmp", digest)


MAKERS = {"big": make_big, "small": make_small, "folders": make_folders, "flat": make_flat, "digest": make_digest}


def tree_bytes(folder):
    total = files = 0
    for base, _, names in os.walk(folder):
        for n in names:
            total += os.path.getsize(os.path.join(base, n))
            files += 1
    return total, files


def cold_reason():
    """None when the page cache can be dropped before each cold run, else why not."""
    if os.geteuid() != 0:
        return "not-root:dropping-the-page-cache-needs-root"
    if not os.access("/proc/sys/vm/drop_caches", os.W_OK):
        return "no-writable-/proc/sys/vm/drop_caches"
    return None


def drop_caches():
    # Writes out what earlier runs left dirty, then forgets every cached page,
    # dentry and inode, so the next run reads the tree from the disk.
    os.sync()
    with open("/proc/sys/vm/drop_caches", "w") as f:
        f.write("3\n")


def warm(folder):
    # Reads every file once so that every run finds it in the page cache.
    for base, _, names in os.walk(folder):
        for n in names:
            with open(os.path.join(base, n), "rb") as f:
                while f.read(1 << 20):
                    pass


def listing_order(corpus):
    # The order the file system lists the files in, as the tools meet them.
    paths = []
    for base, _, names in os.walk(corpus):
        paths += [os.path.join(base, n) for n in names]
    return paths


def memory_folder():
    """/dev/shm when it has room: the corpora then stay in memory, and what
    other programs do to the machine's disk (a file system busy with recent
    deletions is slow to create files) does not weigh on the figures."""
    try:
        st = os.statvfs("/dev/shm")
        if st.f_bavail * st.f_frsize > 3 * BIG_FILES * BIG_SIZE:
            return "/dev/shm"
    except OSError:
        pass
    return None


def disk_folder():
    """A temporary folder on disk for the cold corpora: /var/tmp, else /tmp."""
    for base in ("/var/tmp", "/tmp"):
        if os.path.isdir(base) and not os.path.realpath(base).startswith("/dev/shm"):
            return base
    return None


def on_disk(folder):
    with open("/proc/mounts") as f:
        mounts = [line.split() for line in f]
    real = os.path.realpath(folder)
    best = ("", "")
    for m in mounts:
        point, kind = m[1], m[2]
        if (real == point or real.startswith(point.rstrip("/") + "/")) and len(point) > len(best[0]):
            best = (point, kind)
    return best[1] not in ("tmpfs", "ramfs")
