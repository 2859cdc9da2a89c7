#!/usr/bin/env bash
# Builds the packages with CPack into dist/ (or the folder given):
#   quillmar_<version>_<arch>.deb   the native programs and their man pages,
#                                   dependencies from the libraries they link
#   quillmar-<version>-win32.zip    the 32-bit Windows programs and a README.txt
# Usage: scripts/package.sh [output folder]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=$(mkdir -p "${1:-$root/dist}" && cd "${1:-$root/dist}" && pwd)
"$root/scripts/setup.sh" base windows
"$root/scripts/build.sh" "$root/build"
"$root/scripts/build-windows.sh" >/dev/null

(cd "$root/build" && cpack -G DEB -B "$out" >/dev/null)
(cd "$root/build-win32" && cpack -G ZIP -B "$out" >/dev/null)
rm -rf "$out/_CPack_Packages"
ls "$out"/*.deb "$out"/*.zip
