#!/usr/bin/env python3
"""The bench's floors and bounds: the algorithms' single-core speeds, the
corpus read alone, the bare loop that creates digest files, and the two-core
bound, each measured through helpers built from bench/*.cpp."""
import os
import statistics
import subprocess
import shutil

from corpora import drop_caches, listing_order, warm

READ_BUFFER = 8388608          # quillmar's default read size
DEFAULT_ALGORITHMS = ("crc32", "md5", "sha1", "sha256")
READ_ROUNDS = 5
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def say(line):
    print(line, flush=True)


def helper(build, name, libraries):
    """Builds bench/<name>.cpp into the build folder when it is missing or stale."""
    binary = os.path.join(build, "bench_" + name)
    source = os.path.join(ROOT, "bench", name + ".cpp")
    inputs = [source] + ([os.path.join(build, "libquillmar_core.a")] if libraries else [])
    if not os.path.exists(binary) or any(os.path.getmtime(binary) < os.path.getmtime(i) for i in inputs):
        includes = ["-I" + os.path.join(ROOT, d)
                    for d in ("base", "platform", "platform/posix", "support", "hash")]
        extra = [*inputs[1:], "-lcrypto", "-lpthread"] if libraries else []
        subprocess.run(["c++", "-O2", "-std=c++17", *includes, source, *extra, "-o", binary], check=True)
    return binary


def algorithm_speeds(build):
    binary = helper(build, "algo_speed", True)
    text = subprocess.run([binary, str(READ_BUFFER), "1"], capture_output=True, text=True, check=True).stdout
    speeds = {}
    for line in text.splitlines():
        fields = dict(f.split("=") for f in line.split()[1:])
        speeds[fields["alg"]] = float(fields["mb_s"]) * 1e6
        say(line)
    return speeds


def read_time(build, corpus):
    """Median seconds to read every file of the corpus as quillmar does, hashing nothing."""
    binary = helper(build, "read_speed", True)
    paths = listing_order(corpus)
    warm(corpus)
    text = subprocess.run([binary, str(READ_BUFFER), str(READ_ROUNDS)], input="\n".join(paths) + "\n",
                          capture_output=True, text=True, check=True).stdout.strip()
    say(text)
    fields = dict(f.split("=") for f in text.split()[1:])
    return float(fields["median_s"])


def cold_read_time(build, corpus, readers, rounds):
    """Median seconds to read every file of the cold corpus with that many readers at once."""
    binary = helper(build, "read_speed", True)
    paths = "\n".join(listing_order(corpus)) + "\n"
    times = []
    for _ in range(rounds):
        drop_caches()
        text = subprocess.run([binary, str(READ_BUFFER), "1", str(readers)], input=paths,
                              capture_output=True, text=True, check=True).stdout.strip()
        times.append(float(dict(f.split("=") for f in text.split()[1:])["median_s"]))
    med = statistics.median(times)
    say("floor corpus=%s mode=cold readers=%d median_s=%.3f min_s=%.3f max_s=%.3f" %
        (os.path.basename(corpus), readers, med, min(times), max(times)))
    return med


def create_floor_time(build, corpus, work, runs):
    """Median seconds of the bare loop that creates the four digest files of
    every folder of the corpus, each round on a fresh copy (made and removed
    untimed, as for quillmar's runs)."""
    binary = helper(build, "create_floor", False)
    times = []
    for run in range(runs):
        copy = os.path.join(work, "copies", "floor%d" % run)
        shutil.rmtree(copy, ignore_errors=True)
        os.makedirs(os.path.dirname(copy), exist_ok=True)
        subprocess.run(["cp", "-al", corpus, copy], check=True)
        folders = [base for base, _, names in os.walk(copy) if names]
        warm(corpus)
        text = subprocess.run([binary], input="\n".join(folders) + "\n", capture_output=True, text=True,
                              check=True).stdout.strip()
        times.append(float(dict(f.split("=") for f in text.split()[1:])["seconds"]))
        shutil.rmtree(copy, ignore_errors=True)
    med = statistics.median(times)
    say("floor corpus=%s mode=warm bare_loop=create-4-digest-files median_s=%.3f min_s=%.3f max_s=%.3f" %
        (os.path.basename(corpus), med, min(times), max(times)))
    return med


def two_core_bound(speeds, nbytes):
    # Each algorithm is one sequential stream: no faster than its own core,
    # and all of them together no faster than two cores sharing the work.
    seconds = [nbytes / speeds[a] for a in DEFAULT_ALGORITHMS]
    return max(max(seconds), sum(seconds) / 2)
