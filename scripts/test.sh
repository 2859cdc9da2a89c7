#!/usr/bin/env bash
# Sets up, builds and runs every test: unit tests; black-box scenarios with
# their trees on a disk file system and on tmpfs, which list a folder in
# different orders; the portable CRC-32 build; both Windows builds under wine;
# the install and packages; the sanitizer builds and the fuzzers.
#
# The native build and unit tests come first, alone; then the stages that do
# not depend on each other run side by side (most of a wine stage's time is
# spent waiting for wine to start a program), each with its output kept and
# shown whole when it ends. Each stage says how long it took and names its
# slowest tests; any failed stage fails the run.
# Usage: scripts/test.sh [stage...]   (default: every stage)
#   stages: native disk tmpfs portable win64 win32 scripts package sanitizers fuzz
#   (the native build is made in any case: the other stages use it)
#   QUILLMAR_TESTS   only the black-box tests whose names hold this (unittest -k)
#   QUILLMAR_SHARDS  processes per black-box stage (default 4)
set -euo pipefail
shopt -s inherit_errexit
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

all=(native disk tmpfs portable win64 win32 scripts package sanitizers fuzz)
wanted=("$@")
[ ${#wanted[@]} -eq 0 ] && wanted=("${all[@]}")
for w in "${wanted[@]}"; do
  [[ " ${all[*]} " == *" $w "* ]] || { echo "test.sh: unknown stage $w (stages: ${all[*]})" >&2; exit 2; }
done
want() { [[ " ${wanted[*]} " == *" $1 "* ]]; }

"$root/scripts/setup.sh" base
want win64 || want win32 && "$root/scripts/setup.sh" windows
want sanitizers || want fuzz && "$root/scripts/setup.sh" fuzz

# Each stage's output, time and outcome go to a folder of their own.
results=$(mktemp -d /tmp/quillmar-stages.XXXXXX)
[ -d "$results" ] || { echo "test.sh: no folder for the stages' results" >&2; exit 1; }
# Each lane of stages runs in a process group of its own (job control): when the
# run ends early (Ctrl-C, a failure here), every stage still running is ended too.
set -m
end_lanes() {
  local pid
  for pid in $(jobs -p); do kill -TERM -- "-$pid" 2>/dev/null || true; done
  rm -rf "$results"
}
trap end_lanes EXIT
trap 'exit 130' INT TERM HUP
started=$SECONDS

# Runs one stage, its output into its log: name, title, command...
# Runs as a job of its own so that a failing command ends the stage (set -e
# does not act in a command whose status is tested).
stage() {
  local name=$1 title=$2 start=$SECONDS status=0
  shift 2
  echo "$title" >"$results/$name.title"
  "$@" >"$results/$name.log" 2>&1 </dev/null &
  wait $! || status=$?
  # Written whole and then renamed: the result appears only when complete.
  echo "$status $((SECONDS - start))" >"$results/$name.part"
  mv "$results/$name.part" "$results/$name.result"
  return 0
}

# Shows a finished stage: its title, outcome and time, then its output.
shown=()
show() {
  local name=$1 status seconds
  read -r status seconds <"$results/$name.result"
  case $status in
    0) echo "== $(cat "$results/$name.title"): passed in $seconds s" ;;
    not-run) echo "== $(cat "$results/$name.title")" ;;
    *) echo "== $(cat "$results/$name.title"): FAILED ($status) in $seconds s" ;;
  esac
  [ "$status" = not-run ] || sed 's/^/   /' "$results/$name.log"
  shown+=("$name")
}

not_run() {  # name, "<stage>: not run: <reason>": a stage this machine cannot run
  echo "$2" >"$results/$1.title"
  echo "$2" >"$results/$1.log"
  echo "not-run 0" >"$results/$1.part"
  mv "$results/$1.part" "$results/$1.result"
}

# A folder for test trees on a file system of the kind asked for: tmpfs
# (/dev/shm) or a disk (/var/tmp, else the build folder). A folder that cannot
# be made ends the stage: the tests must not run elsewhere.
tree_folder() {
  local kind=$1 base trees
  if [ "$kind" = tmpfs ]; then
    base=/dev/shm
    [ "$(stat -f -c %T "$base" 2>/dev/null)" = tmpfs ] || { echo "test.sh: $base is no tmpfs" >&2; return 1; }
  else
    base=/var/tmp
    [ "$(stat -f -c %T "$base" 2>/dev/null)" != tmpfs ] || base="$root/build"
  fi
  trees=$(mktemp -d "$base/quillmar-blackbox.XXXXXX")
  [ -d "$trees" ] || { echo "test.sh: no folder for test trees in $base" >&2; return 1; }
  # Some tests run the programs as another user, who must reach their trees.
  chmod 755 "$trees"
  echo "$trees"
}

# The black-box suite in several processes: build folder, tmpfs or disk.
blackbox() {
  local trees kind
  trees=$(tree_folder "$2")
  kind=$(stat -f -c %T "$trees")
  if [ "$2" = tmpfs ] && [ "$kind" != tmpfs ] || [ "$2" = disk ] && [ "$kind" = tmpfs ]; then
    echo "test.sh: the trees in $trees lie on $kind, not on $2" >&2
    return 1
  fi
  echo "trees in $trees ($kind)"
  TMPDIR="$trees" QUILLMAR_CMD="$root/$1/quillmar" QUILLMAR_CHECK_CMD="$root/$1/quillmar-check" \
    python3 tests/blackbox/run_shards.py --times "$root/$1/blackbox-times-$2.json" \
      ${QUILLMAR_TESTS:+-k "$QUILLMAR_TESTS"}
  rm -rf "$trees"
}

# The unit tests of a build, and the slowest ten of them; their output is shown
# when they fail.
unit_tests() {  # build folder
  local report output
  report=$(mktemp /tmp/quillmar-unit.XXXXXX.json)
  output=$(mktemp /tmp/quillmar-unit.XXXXXX.log)
  if ! "$root/$1/tests/quillmar_unit_tests" --gtest_brief=1 --gtest_output="json:$report" >"$output" 2>&1; then
    cat "$output"
    rm -f "$report" "$output"
    return 1
  fi
  rm -f "$output"
  python3 - "$report" <<'PY'
import json, sys
tests = [(float(t["time"].rstrip("s")), s["name"] + "." + t["name"])
         for s in json.load(open(sys.argv[1]))["testsuites"] for t in s["testsuite"]]
print("%d unit tests passed. Slowest tests:" % len(tests))
for seconds, name in sorted(tests, reverse=True)[:10]:
    print("%8.1f s  %s" % (seconds, name))
PY
  rm -f "$report"
}

native() {
  unit_tests build
}

portable() {
  scripts/build.sh build-portable -DQUILLMAR_PORTABLE_CRC=ON
  unit_tests build-portable
  blackbox build-portable disk
}

# The native build, which the other stages use, comes first and alone.
echo "== native build"
echo "native build" >"$results/build.title"
scripts/build.sh build
echo "0 $((SECONDS - started))" >"$results/build.result"  # shown by no loop yet
shown+=(build)  # its output came as it went
if want native; then
  stage native "native unit tests" native
  show native
fi

# Lanes of stages that run one after the other; the lanes run side by side.
lane() { "$@" & }

want disk && lane stage disk "native black-box tests on disk" blackbox build disk
want tmpfs && lane stage tmpfs "native black-box tests on tmpfs" blackbox build tmpfs
windows_lane() {
  # The two Windows programs build and run apart; the packages use both builds.
  want win64 && stage win64 "x86-64 Windows build: unit tests and black-box tests under wine64" scripts/test-windows.sh win64 &
  if want win32; then
    probe=0
    said=$(scripts/probe-32bit.sh) || probe=$?
    case $probe in
      0) stage win32 "32-bit Windows program: black-box tests under 32-bit wine" scripts/test-windows.sh win32 ;;
      1) not_run win32 "$said" ;;
      *) echo "32-bit probe" >"$results/win32.title"
         echo "probe-32bit.sh failed: $said" >"$results/win32.log"
         echo "1 0" >"$results/win32.part"
         mv "$results/win32.part" "$results/win32.result" ;;
    esac
  fi
  wait
  want package && stage package "install and packages" scripts/test-package.sh
  return 0
}
lane windows_lane
portable_lane() {
  want portable && stage portable "portable CRC-32 build: unit and black-box tests" portable
  want scripts && stage scripts "scripts' own tests (the 32-bit probe, the black-box runner)" \
    python3 -m unittest discover -s tests/scripts -t tests/scripts
  return 0
}
lane portable_lane
want sanitizers && lane stage sanitizers "sanitizers" scripts/test-sanitizers.sh
want fuzz && lane stage fuzz "fuzzers" scripts/test-fuzz.sh

# Shows each stage as it ends, in the order they end.
show_finished() {
  for f in "$results"/*.result; do
    [ -e "$f" ] || continue
    name=$(basename "$f" .result)
    [[ " ${shown[*]} " == *" $name "* ]] || show "$name"
  done
}
while [ -n "$(jobs -r)" ]; do
  show_finished
  sleep 2
done
wait
show_finished

echo "== time per stage"
failed=0
for name in build "${all[@]}"; do
  [ -e "$results/$name.result" ] || continue
  read -r status seconds <"$results/$name.result"
  case $status in
    0) printf '%6d s  %s\n' "$seconds" "$(cat "$results/$name.title")" ;;
    not-run) printf '%8s  %s\n' 'not run' "$(sed 's/: not run:/:/' "$results/$name.title")" ;;
    *) printf '%6d s  %s: FAILED\n' "$seconds" "$(cat "$results/$name.title")"; failed=1 ;;
  esac
done
times >"$results/times"  # the processor time of every process the run waited for
printf '%6d s  in all (wall clock); processor time: %s user, %s system\n' \
  $((SECONDS - started)) $(tail -1 "$results/times")
if [ $failed -ne 0 ]; then
  echo "Some tests FAILED."
  exit 1
fi
echo "All tests passed."
