#!/usr/bin/env bash
# Sets up, builds and runs every test: unit tests; black-box scenarios with
# their trees on a disk file system and on tmpfs, which list a folder in
# different orders; the portable CRC-32 build; both Windows builds under wine;
# the install and packages; the sanitizer builds and the fuzzers. Each stage
# says how long it took.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
"$root/scripts/setup.sh" base

timings=()
stage() {  # title, command...
  local title=$1 start=$SECONDS
  shift
  echo "== $title"
  "$@"
  timings+=("$(printf '%6d s  %s' $((SECONDS - start)) "$title")")
}

not_run() {  # "<stage>: not run: <reason>", a stage this machine cannot run
  echo "$1"
  timings+=("$(printf '%8s  %s' 'not run' "${1/: not run:/:}")")
}

# A folder for test trees on a file system of the kind asked for: tmpfs
# (/dev/shm) or a disk (/var/tmp, else the build folder).
tree_folder() {
  local kind=$1 base
  if [ "$kind" = tmpfs ]; then
    base=/dev/shm
    [ "$(stat -f -c %T "$base" 2>/dev/null)" = tmpfs ] || { echo "test.sh: $base is no tmpfs" >&2; exit 1; }
  else
    base=/var/tmp
    [ "$(stat -f -c %T "$base" 2>/dev/null)" != tmpfs ] || base="$root/build"
  fi
  local trees
  trees=$(mktemp -d "$base/quillmar-blackbox.XXXXXX")
  # Some tests run the programs as another user, who must reach their trees.
  chmod 755 "$trees"
  echo "$trees"
}

blackbox() {  # build folder, tmpfs or disk
  local trees
  trees=$(tree_folder "$2")
  echo "   trees in $trees ($(stat -f -c %T "$trees"))"
  TMPDIR="$trees" QUILLMAR_CMD="$root/$1/quillmar" QUILLMAR_CHECK_CMD="$root/$1/quillmar-check" \
    python3 -m unittest discover -s tests/blackbox -t tests/blackbox
  rm -rf "$trees"
}

native() {
  scripts/build.sh build
  (cd build && ctest --output-on-failure)
}

portable() {
  scripts/build.sh build-portable -DQUILLMAR_PORTABLE_CRC=ON
  (cd build-portable && ctest --output-on-failure)
  blackbox build-portable disk
}

stage "native build and unit tests" native
stage "native black-box tests on disk" blackbox build disk
stage "native black-box tests on tmpfs" blackbox build tmpfs
stage "portable CRC-32 build: unit and black-box tests" portable
stage "Windows builds (both) and the x86-64 program under wine64" scripts/test-windows.sh win64
# The 32-bit release program runs only where the kernel runs 32-bit programs.
probe=0
said=$(scripts/probe-32bit.sh) || probe=$?
case $probe in
  0) stage "32-bit Windows program under 32-bit wine" scripts/test-windows.sh win32 ;;
  1) not_run "$said" ;;
  *) exit 1 ;;
esac
stage "scripts' own tests (the 32-bit probe)" python3 -m unittest discover -s tests/scripts -t tests/scripts
stage "install and packages" scripts/test-package.sh
stage "sanitizers" scripts/test-sanitizers.sh
stage "fuzzers" scripts/test-fuzz.sh

echo "== time per stage"
printf '%s\n' "${timings[@]}"
echo "All tests passed."
