#!/usr/bin/env bash
# Builds the Windows program and runs, under wine64, its unit tests and the
# black-box suite. One wineserver stays up for the whole run.
# Usage: scripts/test-windows.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
"$root/scripts/setup.sh" base windows
"$root/scripts/build-windows.sh"

# The 64-bit loader: Debian's "wine" wrapper prefers the 32-bit one, which
# cannot run here.
loader=$(command -v wine64 || true)
[ -n "$loader" ] || loader=/usr/lib/wine/wine64
server=/usr/lib/wine/wineserver64
[ -x "$server" ] || server=$(command -v wineserver)

export WINEPREFIX=${QUILLMAR_WINEPREFIX:-/tmp/quillmar-wine}
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="  # no Mono or Gecko installer on a fresh prefix
mkdir -p "$WINEPREFIX"

echo "== wine prefix $WINEPREFIX (the first start takes a while)"
"$loader" wineboot -u </dev/null >/dev/null 2>&1
# A new prefix goes on setting itself up after wineboot returns (registering
# the system's libraries, the crypto providers among them): wait until every
# wine process of the prefix has ended before it is changed.
"$server" -w
if ! grep -q 'Cryptography\\\\Defaults\\\\Provider\\\\Microsoft Enhanced RSA and AES' "$WINEPREFIX/system.reg"; then
  echo "test-windows.sh: the wine prefix $WINEPREFIX is not set up (no crypto provider); remove it and run again" >&2
  exit 1
fi

# The prefix reaches only its own C: and drive T:, a fresh temporary folder
# that holds every test tree: a wrong path in a test can reach nothing else.
# A new prefix maps Z: to the machine's root; that mapping goes first.
sandbox=$(mktemp -d /tmp/quillmar-wine-trees.XXXXXX)
trap 'WINEPREFIX="$WINEPREFIX" "$server" -k 2>/dev/null || true; rm -rf "$sandbox"' EXIT
for device in "$WINEPREFIX"/dosdevices/?:; do
  [ "$(basename "$device")" = "c:" ] || rm -f "$device"
done
ln -s "$sandbox" "$WINEPREFIX/dosdevices/t:"
if [ -e "$WINEPREFIX/dosdevices/z:" ] || [ "$(readlink -f "$WINEPREFIX/dosdevices/t:")" != "$(readlink -f "$sandbox")" ]; then
  echo "test-windows.sh: the wine prefix still reaches beyond its test drive" >&2
  exit 1
fi
export QUILLMAR_WINE_ROOT=$sandbox QUILLMAR_WINE_DRIVE=T:

# One server for the whole run, started with its output elsewhere: wine's
# service processes outlive the program that starts them, and would otherwise
# hold a test's pipes open.
"$server" -p </dev/null >/dev/null 2>&1 &

echo "== Windows unit tests under wine64"
# From C:, which the death tests' child processes need to find the program again.
mkdir -p "$WINEPREFIX/drive_c/quillmar-tests"
cp build-win64/tests/quillmar_unit_tests.exe "$WINEPREFIX/drive_c/quillmar-tests/"
(cd "$WINEPREFIX/drive_c/quillmar-tests" &&
  "$loader" 'C:\quillmar-tests\quillmar_unit_tests.exe' --gtest_brief=1 </dev/null)

echo "== Windows black-box tests under wine64"
posix=""
[ -x "$root/build/quillmar" ] && posix="$root/build/quillmar"
QUILLMAR_CMD="$loader $root/build-win64/quillmar.exe" \
QUILLMAR_CHECK_CMD="$loader $root/build-win64/quillmar-check.exe" \
QUILLMAR_POSIX_CMD="$posix" QUILLMAR_WINDOWS=1 TMPDIR="$sandbox" \
  python3 -m unittest discover -s tests/blackbox -t tests/blackbox </dev/null
