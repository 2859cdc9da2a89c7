#!/usr/bin/env bash
# Builds quillmar natively into build/ (or the folder given) with CMake.
# Usage: scripts/build.sh [build-folder] [extra cmake arguments]
#   QUILLMAR_BUILD_PROGRESS=1  say what the build does: each file it compiles
#                              and links (nothing when it is up to date)
#   QUILLMAR_BUILD_TARGETS     the targets to build (default: all)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-$root/build}
shift || true
progress=${QUILLMAR_BUILD_PROGRESS:-0}
targets=()
for target in ${QUILLMAR_BUILD_TARGETS:-}; do targets+=(--target "$target"); done

[ "$progress" = 1 ] && [ ! -f "$dir/CMakeCache.txt" ] && echo "build: configuring $dir"
cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=Release "$@" >/dev/null
if [ "$progress" != 1 ]; then
  cmake --build "$dir" -j "$(nproc)" "${targets[@]}" >/dev/null
  exit 0
fi
# Each file compiled and each program linked, one line each; the compiler's
# own messages are shown whole when the build fails.
log=$(mktemp)
trap 'rm -f "$log"' EXIT
set +e
cmake --build "$dir" -j "$(nproc)" "${targets[@]}" 2>&1 | tee "$log" | sed -un \
  -e 's/^\[ *\([0-9]*%\)\] Building [A-Z]* object CMakeFiles\/[^/]*\.dir\/\(.*\)\.o$/build: \1 compiling \2/p' \
  -e 's/^\[ *\([0-9]*%\)\] Linking [A-Z]* [a-z ]* \([^ ]*\)$/build: \1 linking \2/p'
status=${PIPESTATUS[0]}
set -e
if [ "$status" -ne 0 ]; then
  cat "$log" >&2
  exit "$status"
fi
