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
# Each file compiled and each program linked, one line each, numbered in one
# sequence over every target (CMake counts each target from 0 to 100% apart);
# the compiler's own messages are shown whole when the build fails.
log=$(mktemp)
trap 'rm -f "$log"' EXIT
steps='s/^.*Building [A-Z]* object CMakeFiles\/[^/]*\.dir\/\(.*\)\.o"*$/compiling \1/p
s/^.*Linking [A-Z]* [a-z ]* \([^ "]*\)"*$/linking \1/p'
# What the build will do, from a dry run: make prints the steps it would take,
# but not a program's link while the library it needs is still to be made:
# then each target asked for adds its own link.
planned=$(cmake --build "$dir" "${targets[@]}" -- -n 2>/dev/null | sed -n "$steps" | sort -u || true)
total=$(printf '%s\n' "$planned" | grep -c . || true)
if printf '%s\n' "$planned" | grep -q '^linking lib'; then
  for target in ${QUILLMAR_BUILD_TARGETS:-}; do
    printf '%s\n' "$planned" | grep -qx "linking $target" || total=$((total + 1))
  done
fi
set +e
cmake --build "$dir" -j "$(nproc)" "${targets[@]}" 2>&1 | tee "$log" | sed -un "$steps" |
  awk -v total="$total" '{ n++; if (total > 0) printf "build: %3d%% %s\n", 100 * (n < total ? n : total) / total, $0
                                 else printf "build: %s\n", $0; fflush() }'
status=${PIPESTATUS[0]}
set -e
if [ "$status" -ne 0 ]; then
  cat "$log" >&2
  exit "$status"
fi
