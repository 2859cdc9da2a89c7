#!/usr/bin/env bash
# Builds the packages with CPack into dist/ (or the folder given):
#   quillmar_<version>_<arch>.deb   the native programs and their man pages,
#                                   dependencies from the libraries they link
#   quillmar-<version>-win32.zip    the 32-bit Windows programs, a README.txt
#                                   and the license
#   quillmar-<version>-win64.zip    the same for x86-64 Windows (its SHA-512 is
#                                   faster, its address space larger)
# Usage: scripts/package.sh [deb|zip] [output folder]   (no kind: both)
# Only what the kind asked for is installed and built: the .deb needs no
# cross-compiler, the .zip no native build.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
kinds=(deb zip)
case "${1:-}" in
  deb|zip) kinds=("$1"); shift ;;
esac
[ $# -le 1 ] || { echo "Usage: scripts/package.sh [deb|zip] [output folder]" >&2; exit 2; }
out=$(mkdir -p "${1:-$root/dist}" && cd "${1:-$root/dist}" && pwd)

made=()
for kind in "${kinds[@]}"; do
  case "$kind" in
    deb)
      "$root/scripts/setup.sh" build package
      "$root/scripts/build.sh" "$root/build"
      (cd "$root/build" && cpack -G DEB -B "$out" >/dev/null)
      made+=("$out"/quillmar_*.deb) ;;
    zip)
      "$root/scripts/build-windows.sh" win32 win64 >/dev/null
      for build in win32 win64; do
        (cd "$root/build-$build" && cpack -G ZIP -B "$out" >/dev/null)
        made+=("$out"/quillmar-*-$build.zip)
      done ;;
  esac
done
rm -rf "$out/_CPack_Packages"
ls "${made[@]}"
