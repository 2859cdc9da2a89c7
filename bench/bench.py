#!/usr/bin/env python3
"""quillmar's benchmark: quillmar against RHash, hashdeep and the coreutils/SFV
sequence on two corpora it makes itself, with the machine's two-core bound
and the design's bound.

Every result is one line of key=value fields, so two runs can be compared
line by line (diff, grep). Times are medians of the runs, in seconds.

The tools take turns within each round, with the corpus read into the page
cache before every run:
  quillmar   default algorithms (CRC-32, MD5, SHA-1, SHA-256) over a fresh
             digest-less copy of the tree (new folders, files hard-linked;
             copying is not timed)
  quillmar-check  over the tree the quillmar run before it wrote, when built
  rhash-c         rhash -c over a --bsd list of the corpus made beforehand (quillmar-check's peer)
  rhash      rhash --crc32 --md5 --sha1 --sha256 -r .
  hashdeep   hashdeep -c md5,sha1,sha256 -r .
  coreutils  md5sum, sha1sum and sha256sum one after another (find | xargs),
             then rhash --sfv -r . for the SFV file: coreutils 9.1 has no
             CRC-32 of the SFV kind (cksum's CRC is another one)
The two-core bound is the least time two cores need for the four
algorithms at the single-core speeds measured through quillmar's own code
(the CRC-32 engine the run chooses): max(slowest algorithm alone, sum of all
/ 2); reading is not counted in it. quillmar reads a block only when every
lane is done with the one before, so reading and hashing do not overlap: the
design's bound is the two-core bound plus the time to read the corpus alone
(every file through the same reads into one buffer, page cache warm; median
of a few rounds).

Cold rounds (when run as root): the same corpora on disk, never in /dev/shm,
the page cache dropped (sync; echo 3 > /proc/sys/vm/drop_caches) before every
run of quillmar and RHash, which take turns. Beside them the floors, each the
median of as many cold rounds: the corpus read alone by one reader (plain
reads of 8 MiB, one file after another) and, for the small corpus, by eight
readers at once; the design's bound cold is max(read alone, two-core bound),
since reading ahead lets the disk work while the lanes hash. Without root
the cold rounds are skipped, and the bench says so.

The folders corpus (100,000 folders of one small file each) measures what a
folder costs, page cache warm: quillmar against RHash and against the
bare-loop floor, a loop that only creates each folder's four digest files
(one exclusive create, write and close each) on a fresh copy of the tree,
as quillmar runs on one. The flat corpus (one folder of 100,000 files of
0-2 KiB) measures what a tiny file costs: quillmar's processor time (user and
system, from its rusage) against RHash's, page cache warm.

The digest corpus (one .md5 of 10^7 lines, 440 MB, nearly all of names its
folder lacks) measures what a hostile digest file costs: quillmar-check
-md5 and quillmar -md5 -update over it, their time and peak memory, the peak
against the file's size (target at most 1.5).

The big corpus is also run pinned to one core (taskset) against the first
two, warm, taking turns: what a second core gives (target at least 1.85).

Every target of the bench is printed beside its figure ("target<=... ok" or
"MISSED").
"""
import argparse
import os
import shlex
import shutil
import statistics
import subprocess
import sys
import tempfile

from corpora import (DIGEST_LINES, MAKERS, cold_reason, disk_folder, drop_caches, make_digest, make_flat,
                     make_folders, memory_folder, on_disk, tree_bytes, warm)
from floors import (READ_BUFFER, ROOT, algorithm_speeds, cold_read_time, create_floor_time, helper, read_time, say,
                    two_core_bound)


MEMORY_HEADROOM = 8 << 20      # peak memory target: the read buffers + 8 MiB
MAX_FILES_AT_ONCE = 8          # files quillmar hashes at once at most: one per core
FILES_AT_ONCE = min(len(os.sched_getaffinity(0)), MAX_FILES_AT_ONCE)
READ_BUFFERS = 2 * FILES_AT_ONCE  # read buffers of that size quillmar holds at most: two per file in flight
SCALING_TARGET = 1.85          # big warm: quillmar pinned to one core / quillmar on two

DIGEST_TARGET = 1.5             # its peak memory / its size, in quillmar-check and quillmar -update


TARGETS = {
    # (corpus, mode, peer): largest allowed ratio quillmar / peer
    ("big", "warm", "rhash"): 0.45,
    ("small", "warm", "rhash"): 0.65,
    ("big", "cold", "rhash"): 0.55,
    ("small", "cold", "rhash"): 0.45,
}
FLOOR_TARGET = 1.2             # folders corpus: quillmar / the bare-loop floor
FLAT_CPU_TARGET = 1.0          # flat corpus: quillmar's processor time / RHash's
DESIGN_TARGET = 1.15           # big files: quillmar / (two-core bound + read); cold: / max(read alone, two-core bound)
COLD_READERS_TARGET = 1.2      # small files cold: quillmar / the eight-reader read floor
COLD_READERS = 8


def load_average():
    with open("/proc/loadavg") as f:
        return f.read().split()[0]


# ---- tools

def quillmar_tool(binary):
    def prepare(corpus, work, run):
        # A fresh digest-less tree: new folders, the files hard-linked, so the
        # copy costs nothing and shares the originals' page cache. Copies are
        # removed only after the last round: a file system that has just
        # freed many inodes is slower to allocate new ones for a while.
        copy = os.path.join(work, "copies", "run%d" % run)
        shutil.rmtree(copy, ignore_errors=True)
        os.makedirs(os.path.dirname(copy), exist_ok=True)
        subprocess.run(["cp", "-al", corpus, copy], check=True)
        return copy

    def command(tree, out):
        return [binary, tree]

    return {"name": "quillmar", "prepare": prepare, "command": command, "cwd_tree": False}


def plain_tool(name, argv):
    def command(tree, out):
        return argv
    return {"name": name, "prepare": None, "command": command, "cwd_tree": True}


def sequence_tool():
    # One tool per algorithm, one after the other, as a user without a
    # multi-hash tool would; "rhash --sfv" writes the SFV file.
    script = ("find . -type f -print0 | xargs -0 md5sum > \"$1.md5\" && "
              "find . -type f -print0 | xargs -0 sha1sum > \"$1.sha1\" && "
              "find . -type f -print0 | xargs -0 sha256sum > \"$1.sha256\" && "
              "rhash --sfv -r . > \"$1.sfv\"")

    def command(tree, out):
        return ["bash", "-c", script, "sequence", out]
    return {"name": "coreutils", "prepare": None, "command": command, "cwd_tree": True}


def check_tool(argv):
    # quillmar-check over the tree that quillmar has just written, so each of
    # its runs verifies the digest files of the quillmar run before it.
    def command(tree, out):
        return [*argv, tree]
    return {"name": "quillmar-check", "prepare": "after-quillmar", "command": command, "cwd_tree": False}


def rhash_check_tool():
    # rhash -c over a tagged (--bsd) list of the corpus made once, untimed, beside
    # it: the peer of quillmar-check. rhash's default multi-column output is
    # much slower to check, as every column is tried against many algorithms.
    def command(tree, out):
        return ["sh", "-c", 'exec rhash -c "../$(basename "$PWD").bsd"']
    return {"name": "rhash-c", "prepare": None, "command": command, "cwd_tree": True}


def write_bsd_list(corpus):
    with open(corpus + ".bsd", "wb") as out:
        subprocess.run(["rhash", "--bsd", "--crc32", "--md5", "--sha1", "--sha256", "-r", "."],
                       cwd=corpus, stdout=out, check=True)


def run_measured(launcher, argv, cwd, out_path, cpu=None):
    """Runs argv; returns (wall seconds, peak RSS KiB over the process tree,
    exit code, standard error); appends its processor seconds (user and
    system, the process tree's) to cpu when given."""
    result = out_path + ".run"
    with open(out_path, "wb") as out:
        done = subprocess.run([launcher, result, *argv], cwd=cwd, stdout=out, stderr=subprocess.PIPE)
    if done.returncode != 0:
        sys.exit("bench: cannot run %s" % " ".join(argv))
    with open(result) as f:
        wall, peak, code, seconds = f.read().split()
    if cpu is not None:
        cpu.append(float(seconds))
    return float(wall), int(peak), int(code), done.stderr.decode(errors="replace")


def run_timed(launcher, argv, cwd, out_path, cpu=None):
    """Runs argv, which must succeed; returns (wall seconds, peak RSS KiB over the process tree)."""
    wall, peak, code, errors = run_measured(launcher, argv, cwd, out_path, cpu)
    if code != 0:
        sys.exit("bench: %s failed with %d: %s" % (" ".join(argv), code, errors[-500:]))
    return wall, peak


def bench_scaling(label, corpus, work, quillmar, runs, launcher):
    """quillmar pinned to one core (taskset) against quillmar on the first two,
    taking turns, page cache warm: what a second core gives."""
    if len(os.sched_getaffinity(0)) < 2 or not shutil.which("taskset"):
        say("scaling corpus=%s skipped reason=%s" % (label, "one core" if shutil.which("taskset") else "no taskset"))
        return
    out = os.path.join(work, "out", "scaling")
    os.makedirs(os.path.dirname(out), exist_ok=True)
    times = {1: [], 2: []}
    for run in range(runs):
        for cores in (1, 2):
            tree = quillmar["prepare"](corpus, work, run)
            warm(corpus)
            pin = ["taskset", "-c", ",".join(str(c) for c in sorted(os.sched_getaffinity(0))[:cores])]
            wall, _ = run_timed(launcher, pin + quillmar["command"](tree, out), None, out)
            times[cores].append(wall)
    one, two = statistics.median(times[1]), statistics.median(times[2])
    say("scaling corpus=%s mode=warm one_core_s=%.3f two_cores_s=%.3f speedup=%.2f target>=%.2f %s" %
        (label, one, two, one / two, SCALING_TARGET, "ok" if one / two >= SCALING_TARGET else "MISSED"))
    shutil.rmtree(os.path.join(work, "copies"), ignore_errors=True)


def bench_digest(corpus, work, build, checker, runs, launcher):
    """quillmar-check -md5 and quillmar -md5 -update over the digest corpus:
    median time and peak memory of each, the peak against the file's size."""
    size = os.path.getsize(os.path.join(corpus, os.path.basename(corpus) + ".md5"))
    say("corpus name=digest lines=%d bytes=%d runs=%d load=%s" % (DIGEST_LINES, size, runs, load_average()))
    out = os.path.join(work, "out")
    os.makedirs(out, exist_ok=True)
    # The check fails: nearly every file listed is missing.
    commands = [("quillmar-check", checker + ["-md5", "-quiet", corpus], 1),
                ("quillmar-update", [os.path.join(build, "quillmar"), "-md5", "-update", corpus], 0)]
    for name, argv, expected in commands:
        times = []
        peak = 0
        for _ in range(runs):
            wall, run_peak, code, errors = run_measured(launcher, argv, None, os.path.join(out, name))
            if code != expected:
                sys.exit("bench: %s ended with %d, not %d: %s" % (" ".join(argv), code, expected, errors[-500:]))
            times.append(wall)
            peak = max(peak, run_peak)
        ratio = peak * 1024 / size
        say("memory corpus=digest tool=%s time_s=%.3f peak_kib=%d peak/size=%.2f%s" %
            (name, statistics.median(times), peak, ratio, verdict(ratio, DIGEST_TARGET)))


def bench_corpus(label, corpus, work, tools, runs, launcher, mode="warm", keep_copies=True):
    """Runs every tool runs times, taking turns; before each run the corpus is
    read into the page cache (warm) or the page cache dropped (cold). Without
    keep_copies each copy quillmar wrote into goes right after its run: five
    copies of 100,000 folders with their digest files pass the inode limit of
    a memory file system."""
    out_dir = os.path.join(work, "out")
    os.makedirs(out_dir, exist_ok=True)
    nbytes, nfiles = tree_bytes(corpus)
    say("corpus name=%s mode=%s files=%d bytes=%d runs=%d load=%s" %
        (label, mode, nfiles, nbytes, runs, load_average()))
    times = {t["name"]: [] for t in tools}
    cpus = {t["name"]: [] for t in tools}
    peaks = {t["name"]: 0 for t in tools}
    last_quillmar_tree = None
    for run in range(runs):
        for t in tools:
            out = os.path.join(out_dir, t["name"])
            if t["prepare"] == "after-quillmar":
                if last_quillmar_tree is None:
                    continue
                tree = last_quillmar_tree
            elif t["prepare"]:
                tree = t["prepare"](corpus, work, run)
            else:
                tree = corpus
            argv = t["command"](tree if not t["cwd_tree"] else ".", out)
            if mode == "cold":
                drop_caches()
            else:
                # This machine lets the page cache drain slowly: fill it before each run.
                warm(corpus)
            wall, peak = run_timed(launcher, argv, tree if t["cwd_tree"] else None, out, cpus[t["name"]])
            times[t["name"]].append(wall)
            peaks[t["name"]] = max(peaks[t["name"]], peak)
            if t["name"] == "quillmar":
                last_quillmar_tree = tree
                if not keep_copies:
                    shutil.rmtree(tree, ignore_errors=True)
                    last_quillmar_tree = None
    result = {}
    for t in tools:
        name = t["name"]
        if not times[name]:
            continue
        med = statistics.median(times[name])
        result[name] = med
        say("time corpus=%s mode=%s tool=%s median_s=%.3f min_s=%.3f max_s=%.3f cpu_s=%.3f peak_kib=%d" %
            (label, mode, name, med, min(times[name]), max(times[name]), statistics.median(cpus[name]), peaks[name]))
    if label == "flat" and "rhash" in result:
        # One folder of many tiny files: the calls a file costs, the guarantees' price among them.
        q, r = statistics.median(cpus["quillmar"]), statistics.median(cpus["rhash"])
        say("ratio corpus=%s mode=%s cpu quillmar/rhash=%.2f%s" % (label, mode, q / r, verdict(q / r, FLAT_CPU_TARGET)))
    q = result["quillmar"]
    for name, med in result.items():
        if name in ("quillmar", "quillmar-check", "rhash-c"):
            continue
        target = TARGETS.get((label, mode, name))
        say("ratio corpus=%s mode=%s quillmar/%s=%.2f%s" % (label, mode, name, q / med, verdict(q / med, target)))
    if "quillmar-check" in result:
        c = result["quillmar-check"]
        say("ratio corpus=%s mode=%s quillmar-check/quillmar=%.2f%s" % (label, mode, c / q, verdict(c / q, 1.0)))
        if "rhash-c" in result:
            say("ratio corpus=%s mode=%s quillmar-check/rhash-c=%.2f" % (label, mode, c / result["rhash-c"]))
    shutil.rmtree(os.path.join(work, "copies"), ignore_errors=True)
    say("load corpus=%s mode=%s after=%s" % (label, mode, load_average()))
    return result, peaks, nbytes


def verdict(ratio, target):
    return "" if target is None else " target<=%.2f %s" % (target, "ok" if ratio <= target else "MISSED")


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--runs", type=int, default=5, help="rounds; each runs every tool once (default 5)")
    parser.add_argument("--work", help="folder for the warm corpora and outputs, kept afterwards (default: a temporary one)")
    parser.add_argument("--cold-work", help="folder on disk for the cold corpora, kept afterwards "
                                            "(default: the work folder when it is on disk, else a temporary one)")
    parser.add_argument("--build", default=os.path.join(ROOT, "build-bench"), help="quillmar's Release build folder")
    parser.add_argument("--corpus", choices=("big", "small", "folders", "flat", "digest", "both", "all"),
                        default="all",
                        help="both: big and small; all: those, the folders and flat corpora and the digest file "
                             "(default)")
    parser.add_argument("--mode", choices=("warm", "cold", "both"), default="both",
                        help="warm rounds, cold rounds or both (default; cold needs root)")
    parser.add_argument("--only-quillmar", action="store_true", help="time quillmar alone (quick profiling runs)")
    parser.add_argument("--boost", action="store_true",
                        help="as root on a shared machine: run every tool ahead of other work (own autogroup, nice -15)")
    args = parser.parse_args()
    args.build = os.path.abspath(args.build)  # the tools run in the corpus folders
    if args.boost:
        # Every tool inherits the boost, so the ratios stay fair; the figures
        # then show the machine as if it were idle.
        if os.getpgrp() == os.getpid():
            sys.exit("bench: --boost needs to run as a child of a shell, not as a process group leader")
        os.setsid()
        with open("/proc/self/autogroup", "w") as f:
            f.write("-15")

    quillmar = os.path.join(args.build, "quillmar")
    if not os.path.exists(quillmar):
        sys.exit("bench: %s not found; build it with scripts/build.sh %s" % (quillmar, args.build))
    work = args.work or tempfile.mkdtemp(prefix="quillmar-bench-", dir=memory_folder())
    os.makedirs(work, exist_ok=True)
    made = [] if args.work else [work]
    labels = [l for l in ("big", "small", "folders", "flat", "digest")
              if args.corpus in (l, "all") or (args.corpus == "both" and l in ("big", "small"))]

    try:
        where = "memory" if os.path.realpath(work).startswith("/dev/shm/") else "disk"
        say("machine cpus=%d load=%s boost=%s work=%s" % (os.cpu_count(), load_average(),
                                                       "yes" if args.boost else "no", where))
        cold = args.mode in ("cold", "both")
        cold_work = None
        if cold:
            reason = cold_reason()
            if reason:
                say("cold skipped reason=%s" % reason)
                cold = False
            elif args.cold_work:
                cold_work = args.cold_work
            elif on_disk(work):
                cold_work = work
            else:
                cold_work = tempfile.mkdtemp(prefix="quillmar-bench-cold-", dir=disk_folder())
                made.append(cold_work)
            if cold_work:
                os.makedirs(cold_work, exist_ok=True)
                if not on_disk(cold_work):
                    sys.exit("bench: %s is not on disk; cold rounds need a corpus on disk" % cold_work)
        speeds = algorithm_speeds(args.build)
        launcher = helper(args.build, "peak_run", False)

        tools = [quillmar_tool(quillmar)]
        # quillmar-check is timed when it is built (or named by QUILLMAR_CHECK_CMD, as in the tests).
        check = os.environ.get("QUILLMAR_CHECK_CMD")
        checker = shlex.split(check) if check else [os.path.join(args.build, "quillmar-check")]
        if os.path.exists(checker[0]):
            tools.append(check_tool(checker))
        rhash = plain_tool("rhash", ["rhash", "--crc32", "--md5", "--sha1", "--sha256", "-r", "."])
        if not args.only_quillmar:
            tools += [rhash,
                      plain_tool("hashdeep", ["hashdeep", "-c", "md5,sha1,sha256", "-r", "."]),
                      sequence_tool()]
            if len(tools) > 1 and tools[1]["name"] == "quillmar-check":
                tools.append(rhash_check_tool())
        # Cold rounds and the folders corpus: quillmar and its target peer alone.
        pair = [tools[0]] + ([] if args.only_quillmar else [rhash])

        for label in labels:
            if label == "digest":
                corpus = os.path.join(work, label)
                make_digest(corpus)
                bench_digest(corpus, work, args.build, checker, args.runs, launcher)
                continue
            if label == "folders":
                corpus = os.path.join(work, label)
                make_folders(corpus)
                result, _, _ = bench_corpus(label, corpus, work, pair, args.runs, launcher, keep_copies=False)
                floor = create_floor_time(args.build, corpus, work, args.runs)
                q = result["quillmar"]
                say("bound corpus=%s mode=warm floor_s=%.3f quillmar/floor=%.2f%s" %
                    (label, floor, q / floor, verdict(q / floor, FLOOR_TARGET)))
                continue
            if label == "flat":
                corpus = os.path.join(work, label)
                make_flat(corpus)
                bench_corpus(label, corpus, work, pair, args.runs, launcher, keep_copies=False)
                continue
            if args.mode in ("warm", "both"):
                corpus = os.path.join(work, label)
                MAKERS[label](corpus)
                if any(t["name"] == "rhash-c" for t in tools):
                    write_bsd_list(corpus)
                result, peaks, nbytes = bench_corpus(label, corpus, work, tools, args.runs, launcher)
                bound = two_core_bound(speeds, nbytes)
                read_s = read_time(args.build, corpus)
                design = bound + read_s
                q = result["quillmar"]
                say("bound corpus=%s mode=warm two_core_s=%.3f quillmar/bound=%.2f read_s=%.3f design_s=%.3f "
                    "quillmar/design=%.2f%s" % (label, bound, q / bound, read_s, design, q / design,
                                               verdict(q / design, DESIGN_TARGET if label == "big" else None)))
                if label == "big":
                    bench_scaling(label, corpus, work, tools[0], args.runs, launcher)
                limit = (READ_BUFFERS * READ_BUFFER + MEMORY_HEADROOM) >> 10
                say("memory corpus=%s quillmar_peak_kib=%d limit_kib=%d %s" %
                    (label, peaks["quillmar"], limit, "ok" if peaks["quillmar"] <= limit else "MISSED"))
            if cold:
                corpus = os.path.join(cold_work, label)
                MAKERS[label](corpus)
                result, peaks, nbytes = bench_corpus(label, corpus, cold_work, pair, args.runs, launcher, "cold")
                q = result["quillmar"]
                bound = two_core_bound(speeds, nbytes)
                read_s = cold_read_time(args.build, corpus, 1, args.runs)
                design = max(read_s, bound)
                say("bound corpus=%s mode=cold two_core_s=%.3f read_s=%.3f design_s=%.3f quillmar/design=%.2f%s" %
                    (label, bound, read_s, design, q / design,
                     verdict(q / design, DESIGN_TARGET if label == "big" else None)))
                if label == "small":
                    many_s = cold_read_time(args.build, corpus, COLD_READERS, args.runs)
                    say("bound corpus=%s mode=cold readers=%d read_s=%.3f quillmar/read=%.2f%s" %
                        (label, COLD_READERS, many_s, q / many_s, verdict(q / many_s, COLD_READERS_TARGET)))
    finally:
        for folder in made:
            shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
