"""Small files are read many at a time into one buffer and hashed as a batch.
A batch must give the digest files a file-by-file run gives, byte for byte;
its lines go to the folder its files lie in, however the walk moves between
folders; and a file of a batch that cannot be opened or changes keeps its
message in the walk's order, the files around it their lines.

Runs against the Linux build and, with QUILLMAR_WINDOWS=1, the Windows builds
under wine64 (but for the cases that need POSIX links).
"""
import os
import random
import resource
import shutil
import subprocess
import unittest

from harness import WINDOWS, TreeTest, folder_times, native_path, read, run, write
from test_check import check
from test_robustness import line, printed

ALL = ["sfv", "md5", "sha1", "sha256", "sha512"]


def digest_files(top):
    """{relative path: content} of every digest file under top."""
    found = {}
    for dirpath, _, names in os.walk(top):
        for n in names:
            if os.path.splitext(n)[1][1:] in ALL:
                p = os.path.join(dirpath, n)
                found[os.path.relpath(p, top)] = read(p)
    return found


def walk_order(folder):
    """The order the program meets a folder's entries: the listing's (wine sorts by name)."""
    names = os.listdir(folder)
    return sorted(names) if WINDOWS else names


class Batches(TreeTest):
    def small_tree(self, top):
        """Folders of many small files, sizes from 0 to a little over 4 KiB, a
        subfolder in the middle of each listing, and a few files in the top."""
        rng = random.Random(26)
        files = {}
        for d in range(3):
            for f in range(70):
                files["d%d/f%02d" % (d, f)] = rng.randbytes(rng.choice([0, 1, 63, 64, 65, rng.randint(0, 4200)]))
            for f in range(5):
                files["d%d/inner/g%d" % (d, f)] = rng.randbytes(rng.randint(0, 3000))
        files.update({"t%d" % i: rng.randbytes(rng.randint(0, 5000)) for i in range(4)})
        return self.tree(files, top=top), files

    def test_batched_digest_files_equal_those_of_a_file_by_file_run(self):
        """Under wine this takes about two minutes: with -bufsize 1 every byte of the
        tree is a read of its own, and wine makes each one a call to its server."""
        # -bufsize 1 puts no two files' bytes into one buffer; 4100 lets a
        # batch hold a few files and sends the bigger ones to be read in
        # blocks; the default batches whole folders.
        # On one core every file is read by the walk itself; on more, files of
        # a block or more are read by several threads at once, and their lines
        # must still come in the walk's order.
        one_core = {"preexec_fn": lambda: os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})}
        runs = {"bufsize 1": (["-bufsize", "1"], {}), "bufsize 4100": (["-bufsize", "4100"], {}),
                "bufsize 4100 on one core": (["-bufsize", "4100"], one_core), "default": ([], {})}
        results = {}
        for title, (options, pinned) in runs.items():
            top, files = self.small_tree(title.replace(" ", "_") + "/Top")
            out, code = run(*["-" + a for a in ALL], *options, top, **pinned)
            self.assertEqual(code, 0, out[-300:])
            self.assertEqual(sorted(printed(out)), sorted(os.path.basename(p).encode() for p in files), title)
            results[title] = digest_files(top)
            # Every folder's lines name its own files only, each line right.
            for rel, content in results[title].items():
                folder = os.path.dirname(os.path.join(top, rel))
                alg = os.path.splitext(rel)[1][1:]
                names = [n for n in walk_order(folder) if os.path.isfile(os.path.join(folder, n))
                         and os.path.splitext(n)[1][1:] not in ALL]
                self.assertEqual(content, b"".join(line(alg, n.encode(), read(os.path.join(folder, n)))
                                                   for n in names), (title, rel))
            lines, code = check(*options, top)
            self.assertEqual(code, 0, lines)
            self.assertEqual(lines[-1], "%d files: %d ok, 0 failed, 0 missing, 0 new" % (len(files), len(files)))
        self.assertEqual(results["bufsize 1"], results["default"])
        self.assertEqual(results["bufsize 4100"], results["default"])
        self.assertEqual(results["bufsize 4100 on one core"], results["default"])
        if not WINDOWS and shutil.which("md5sum") and shutil.which("rhash"):
            for dirpath, _, names in os.walk(top):
                folder = os.path.basename(dirpath)
                for tool in [["md5sum", "-c", folder + ".md5"], ["sha512sum", "-c", folder + ".sha512"],
                             ["rhash", "-c", folder + ".sfv"]]:
                    if tool[-1] in names:
                        r = subprocess.run(tool, cwd=dirpath, capture_output=True)
                        self.assertEqual(r.returncode, 0, (tool, r.stdout, r.stderr))

    @unittest.skipIf(WINDOWS, "a dangling link")
    def test_a_file_of_a_batch_that_cannot_be_opened_keeps_its_place(self):
        # Files before and after the link share its batch: quillmar prints
        # "Open" right after its name and writes every other line;
        # quillmar-check judges the files before it first. The link's target
        # comes and goes, so the top folder's listing never changes.
        files = {"store/target": "target"}
        files.update({"f%02d" % i: "content %d" % i for i in range(15)})
        top = self.tree(files)
        target = os.path.join(top, "store", "target")
        # Made between the files: tmpfs lists the newest entry first.
        os.symlink(os.path.join("store", "target"), os.path.join(top, "link"))
        for i in range(15, 30):
            files["f%02d" % i] = "content %d" % i
            write(os.path.join(top, "f%02d" % i), files["f%02d" % i])
        order = walk_order(top)
        at = order.index("link")
        self.assertTrue(0 < at < len(order) - 1 and order.index("store") != at + 1, order)  # files on both sides
        link_path = os.path.join(top, "link")
        # The target becomes a link to itself: the link leads into a loop and
        # cannot be opened (a link that leads to nothing is no file to hash).
        os.unlink(target)
        os.symlink("target", target)
        out, code = run("-md5", top)
        self.assertEqual(code, 4, out)
        expected = []
        for n in order:
            if n != "store":
                expected.append(n.encode())
            if n == "store":  # the target, a link to itself, cannot be opened either
                expected += [b"target", b"Open " + target.encode()]
            if n == "link":
                expected.append(b"Open " + link_path.encode())
        self.assertEqual(printed(out), expected)
        self.assertEqual(read(os.path.join(top, "Top.md5")),
                         b"".join(line("md5", n.encode(), files[n].encode()) for n in order if n.startswith("f")))

        # Listed by a run that could read it, then gone.
        os.unlink(os.path.join(top, "Top.md5"))
        os.unlink(target)
        with open(target, "w") as f:
            f.write("target")
        self.assertEqual(run("-md5", top)[1], 0)
        os.unlink(target)
        os.symlink("target", target)
        self.assertEqual([n for n in walk_order(top) if n != "Top.md5"], order)
        lines, code = check("-md5", top)
        self.assertEqual(code, 4, lines)
        want = []
        for n in order:
            want.append("Open link" if n == "link" else "Open store/target" if n == "store" else n + ": OK")
        self.assertEqual(lines[:-1], want)
        self.assertIn(": 30 ok, 2 failed, 0 missing, 0 new", lines[-1])

    def test_the_last_file_of_a_folder_gets_its_line_there(self):
        # Each folder's last file is still in the batch when the walk leaves the
        # folder or, with a subfolder listed after it, enters another one; the
        # deepest folder's last file is the run's last.
        files = {"a/b/c/last": "deepest", "a/b/one": "1", "a/two": "2", "three": "3", "a/b/c/d/": None}
        top = self.tree(files)
        out, code = run("-sfv", "-md5", top)
        self.assertEqual(code, 0, out)
        for folder, name, content in [("", "three", "3"), ("a", "two", "2"), ("a/b", "one", "1"),
                                      ("a/b/c", "last", "deepest")]:
            path = os.path.normpath(os.path.join(top, folder))
            base = os.path.basename(path)
            for alg in ["sfv", "md5"]:
                self.assertEqual(read(os.path.join(path, base + "." + alg)), line(alg, name.encode(), content.encode()),
                                 (folder, alg))
        self.assertFalse(os.listdir(os.path.join(top, "a", "b", "c", "d")))
        lines, code = check(top)
        self.assertEqual(code, 0, lines)
        self.assertEqual(lines[-1], "4 files: 4 ok, 0 failed, 0 missing, 0 new")


class LeftFolders(TreeTest):
    """quillmar leaves a folder whose last files the lanes still hash (each
    folder here holds more than the 64 KiB the walk would hash itself) and
    finishes it once their lines are in."""

    def folders(self, count, per_folder):
        rng = random.Random(count)
        return {"d%02d/f%d" % (d, f): rng.randbytes(40000 + f) for d in range(count) for f in range(per_folder)}

    @unittest.skipIf(WINDOWS, "POSIX links")
    def test_a_folder_met_again_through_a_link_gets_its_own_time_back(self):
        # Whichever comes first, the folder or the link to it, the walk meets
        # the other while the first is still waiting for its lines.
        files = self.folders(3, 3)
        files["b/"] = None
        top = self.tree(files)
        os.symlink(os.path.join("..", "d01"), os.path.join(top, "b", "link"))
        self.age(top)
        times = folder_times(top)
        out, code = run("-md5", top)
        self.assertEqual(code, 0, out)
        self.assertEqual(folder_times(top), times)
        for d in range(3):
            folder = os.path.join(top, "d%02d" % d)
            names = [n for n in os.listdir(folder) if n.startswith("f")]
            self.assertFalse(os.path.exists(os.path.join(folder, "link.md5")))  # the link is not followed
            for digest in ["d%02d.md5" % d]:
                self.assertEqual(sorted(read(os.path.join(folder, digest)).splitlines(True)),
                                 sorted(line("md5", n.encode(), read(os.path.join(folder, n))) for n in names), digest)

    @unittest.skipIf(WINDOWS, "a descriptor limit")
    def test_folders_left_waiting_keep_within_the_descriptors(self):
        # With 40 descriptors at most, holding each folder's listing and digest
        # files open until its lines are in would run out of them.
        files = self.folders(40, 2)
        top = self.tree(files)

        def limit():
            resource.setrlimit(resource.RLIMIT_NOFILE, (40, 40))

        out, code = run(top, preexec_fn=limit)
        self.assertEqual(code, 0, out[-300:])
        lines, code = check(top)
        self.assertEqual(code, 0, lines[-3:])
        self.assertEqual(lines[-1], "80 files: 80 ok, 0 failed, 0 missing, 0 new")


if __name__ == "__main__":
    unittest.main()
