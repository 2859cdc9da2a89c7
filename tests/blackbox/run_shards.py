#!/usr/bin/env python3
"""Runs the black-box suite in several processes side by side and reports as one.

Each test makes its own temporary folder, so tests are independent: a pool of
worker processes takes them one by one (a class with set-up of its own goes
whole to one worker), the longest known first. Most of a test's time is spent
waiting for the programs it starts (under wine, about a second each), so more
workers than cores pay off.

Usage: run_shards.py [-j N] [-k PATTERN] [--times FILE] [--ran FILE] [test names...]
  -j N          worker processes (default: QUILLMAR_SHARDS, else 4)
  -k PATTERN    only tests whose names hold PATTERN (as unittest -k)
  --times FILE  the seconds each test took, read to order the next run and written again
  --ran FILE    the ids of the tests and subtests run, one a line, with their outcome
  test names    modules, classes or tests (default: every test_*.py here)
What a test writes to standard output or error is shown only when it fails.
Prints the slowest ten tests with their seconds; exits 1 when any test failed.
"""
import argparse
import fnmatch
import json
import multiprocessing
import os
import sys
import tempfile
import time
import traceback
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))


def flatten(suite):
    for item in suite:
        if isinstance(item, unittest.TestSuite):
            yield from flatten(item)
        else:
            yield item


def has_class_fixture(cls):
    return "setUpClass" in vars(cls) or "tearDownClass" in vars(cls)


def units(names, pattern):
    """The work to hand out: lists of test ids run together, in discovery order,
    and those to run after all others, with nothing beside them (a class whose
    run_alone is true). A class with set-up of its own stays whole; any other
    test goes by itself."""
    loader = unittest.TestLoader()
    if pattern:
        loader.testNamePatterns = ["*%s*" % pattern if "*" not in pattern else pattern]
    try:
        suite = (loader.loadTestsFromNames(names) if names else
                 loader.discover(HERE, pattern="test_*.py", top_level_dir=HERE))
    except Exception:  # a module named that does not load: a failure, reported as one
        message = traceback.format_exc()

        def load():
            raise RuntimeError(message)
        return [], unittest.TestSuite([unittest.FunctionTestCase(load, description=" ".join(names))]), []

    grouped, order, broken, alone = {}, [], unittest.TestSuite(), []
    for test in flatten(suite):
        if type(test).__name__ == "_FailedTest":  # a module that does not load: its error is run here
            broken.addTest(test)
            continue
        cls = type(test)
        if getattr(cls, "run_alone", False):
            alone.append([test.id()])
            continue
        key = "%s.%s" % (cls.__module__, cls.__qualname__) if has_class_fixture(cls) else test.id()
        if key not in grouped:
            grouped[key] = []
            order.append(key)
        grouped[key].append(test.id())
    return [grouped[k] for k in order], broken, alone


RANK = {"ok": 0, "skipped": 1, "fail": 2, "error": 3}


class Recorder(unittest.TestResult):
    """Keeps each test's and subtest's outcome, seconds and report as plain data."""

    def __init__(self):
        super().__init__()
        self.records = []
        self.by_id = {}
        self.started = {}

    def startTest(self, test):
        super().startTest(test)
        self.started[test.id()] = time.monotonic()
        self.record(test)["why"] = (test._testMethodDoc or "").strip()

    def stopTest(self, test):
        super().stopTest(test)
        self.record(test)["seconds"] = time.monotonic() - self.started.pop(test.id(), time.monotonic())

    def record(self, test, kind="test"):
        if test.id() not in self.by_id:
            r = {"id": test.id(), "kind": kind, "outcome": "ok", "report": "", "seconds": 0.0}
            self.by_id[test.id()] = r
            self.records.append(r)
        return self.by_id[test.id()]

    def note(self, test, outcome, report=""):
        if isinstance(test, unittest.case._SubTest):
            self.note(test.test_case, "ok" if outcome == "skipped" else outcome)
            r = self.record(test, "subtest")
        else:
            r = self.record(test)
        if RANK[outcome] > RANK[r["outcome"]]:
            r["outcome"] = outcome
        r["report"] += report

    def addError(self, test, err):
        super().addError(test, err)
        # A class's or module's failed set-up comes as a holder, not as a test.
        self.note(test, "error", "".join(traceback.format_exception(*err)) if not isinstance(
            test, unittest.TestCase) else self._exc_info_to_string(err, test))

    def addFailure(self, test, err):
        super().addFailure(test, err)
        self.note(test, "fail", self._exc_info_to_string(err, test))

    def addSkip(self, test, reason):
        super().addSkip(test, reason)
        self.note(test, "skipped", reason)

    def addUnexpectedSuccess(self, test):
        super().addUnexpectedSuccess(test)
        self.note(test, "fail", "unexpected success")

    def addSubTest(self, test, subtest, err):
        super().addSubTest(test, subtest, err)
        if err is None:
            self.note(subtest, "ok")
        else:
            failed = issubclass(err[0], test.failureException)
            self.note(subtest, "fail" if failed else "error", self._exc_info_to_string(err, test))


def run_unit(ids):
    """Runs the tests of one unit in this worker; what they print to the
    standard streams (theirs and their children's) is kept with the result."""
    with tempfile.TemporaryFile() as captured:
        sys.stdout.flush()
        sys.stderr.flush()
        saved = os.dup(1), os.dup(2)
        os.dup2(captured.fileno(), 1)
        os.dup2(captured.fileno(), 2)
        result = Recorder()
        try:
            suite = unittest.TestLoader().loadTestsFromNames(ids)
            suite(result)
        except Exception:
            result.records.append({"id": ids[0], "kind": "test", "outcome": "error", "seconds": 0.0,
                                   "report": traceback.format_exc()})
        finally:
            sys.stdout.flush()
            sys.stderr.flush()
            os.dup2(saved[0], 1)
            os.dup2(saved[1], 2)
            os.close(saved[0])
            os.close(saved[1])
        captured.seek(0)
        output = captured.read().decode("utf-8", "replace")
    return result.records, output


def outcomes(pool, work, alone):
    """The outcome of each unit as it ends; those to run alone come after all others."""
    yield from pool.imap_unordered(run_unit, work)
    for ids in alone:
        yield run_unit(ids)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("-j", type=int, default=int(os.environ.get("QUILLMAR_SHARDS", "4")))
    parser.add_argument("-k", dest="pattern")
    parser.add_argument("--times")
    parser.add_argument("--ran")
    parser.add_argument("names", nargs="*")
    args = parser.parse_args()
    args.times, args.ran = (os.path.abspath(f) if f else f for f in (args.times, args.ran))
    sys.path.insert(0, HERE)
    os.chdir(HERE)

    work, broken, alone = units(args.names, args.pattern)
    known = {}
    if args.times and os.path.exists(args.times):
        with open(args.times) as f:
            known = json.load(f)
    # Longest first, so that no long test starts last; unknown ones count as long.
    work.sort(key=lambda ids: -sum(known.get(i, 60.0) for i in ids))

    start = time.monotonic()
    records, failed_outputs = [], []
    if broken.countTestCases():
        result = Recorder()
        broken(result)
        records += result.records
    total = sum(len(ids) for ids in work + alone)
    print("%d tests in %d processes" % (total, max(1, args.j)), flush=True)
    context = multiprocessing.get_context("fork")
    with context.Pool(max(1, args.j)) as pool:
        for unit_records, output in outcomes(pool, work, alone):
            records += unit_records
            bad = [r for r in unit_records if r["outcome"] in ("fail", "error") and r["kind"] == "test"]
            for r in unit_records:
                if r["kind"] == "test":
                    sys.stdout.write({"ok": ".", "skipped": "s", "fail": "F", "error": "E"}[r["outcome"]])
            sys.stdout.flush()
            if bad and output.strip():
                failed_outputs.append((bad[0]["id"], output))
    elapsed = time.monotonic() - start
    print()

    tests = [r for r in records if r["kind"] == "test"]
    problems = [r for r in records if r["outcome"] in ("fail", "error") and (r["kind"] == "subtest" or r["report"])]
    for r in problems:
        print("=" * 70)
        print("%s: %s" % (r["outcome"].upper(), r["id"]))
        print("-" * 70)
        print(r["report"].rstrip())
    for test_id, output in failed_outputs:
        print("=" * 70)
        print("OUTPUT of %s and the programs it ran:" % test_id)
        print(output.rstrip())
    print("-" * 70)
    print("Ran %d tests in %.1f s" % (len(tests), elapsed))
    print("Slowest tests:")
    for r in sorted(tests, key=lambda r: -r["seconds"])[:10]:
        print("%8.1f s  %s" % (r["seconds"], r["id"]))
        if r["seconds"] > 60:  # a test over a minute says why
            print("            %s" % (" ".join(r.get("why", "").split()) or "(its docstring says not why it takes so long)"))

    failures = sum(r["outcome"] == "fail" for r in tests)
    errors = sum(r["outcome"] == "error" for r in tests)
    skipped = sum(r["outcome"] == "skipped" for r in tests)
    missing = len({i for ids in work for i in ids} - {r["id"] for r in tests})
    if args.times:
        known.update({r["id"]: round(r["seconds"], 2) for r in tests})
        with open(args.times, "w") as f:
            json.dump(known, f, indent=0, sort_keys=True)
    if args.ran:
        with open(args.ran, "w") as f:
            for r in sorted(records, key=lambda r: r["id"]):
                f.write("%s\t%s\n" % (r["outcome"], r["id"]))
    if failures or errors or missing > 0:
        print("FAILED (failures=%d, errors=%d%s)" % (failures, errors,
                                                     ", not reported=%d" % missing if missing > 0 else ""))
        return 1
    print("OK" + (" (skipped=%d)" % skipped if skipped else ""))
    return 0


if __name__ == "__main__":
    sys.exit(main())
