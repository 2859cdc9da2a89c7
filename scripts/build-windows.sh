#!/usr/bin/env bash
# Cross-builds the Windows program with Debian's mingw-w64:
#   build-win32/quillmar.exe  the 32-bit release program, statically linked
#   build-win64/quillmar.exe  the same code for x86-64, with the Windows unit
#                             tests (build-win64/tests/quillmar_unit_tests.exe)
# Usage: scripts/build-windows.sh [win32] [win64]   (default: both)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh" build mingw

build() {  # folder, toolchain, extra cmake arguments
  local dir=$1 toolchain=$2
  shift 2
  cmake -S "$root" -B "$dir" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/$toolchain" \
    -DCMAKE_BUILD_TYPE=Release "$@" >/dev/null
  cmake --build "$dir" -j "$(nproc)" >/dev/null
}

builds=("$@")
[ ${#builds[@]} -eq 0 ] && builds=(win32 win64)
built=()
for b in "${builds[@]}"; do
  case "$b" in
    win32) build "$root/build-win32" toolchain-mingw32.cmake -DQUILLMAR_TESTS=OFF
           built+=("$root/build-win32/quillmar.exe (32-bit)") ;;
    win64) build "$root/build-win64" toolchain-mingw64.cmake -DQUILLMAR_TESTS=ON
           built+=("$root/build-win64/quillmar.exe (x86-64)") ;;
    *) echo "build-windows.sh: unknown build $b" >&2; exit 2 ;;
  esac
done
echo "Windows program: $(IFS=,; echo "${built[*]}" | sed 's/,/, /g')"
