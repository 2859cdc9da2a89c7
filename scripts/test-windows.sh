#!/usr/bin/env bash
# Builds the Windows program and runs it under wine: the x86-64 build's unit
# tests and black-box suite under wine64, and the black-box suite against the
# 32-bit release program under 32-bit wine. Each has a prefix of its own, and
# one wineserver stays up for each whole run; the black-box suite runs in
# several processes at once (tests/blackbox/run_shards.py), as starting a
# program under wine is mostly waiting. Only the builds asked for are made, so
# the two can run side by side.
# Usage: scripts/test-windows.sh [win64] [win32]   (default: both)
#   QUILLMAR_WINEPREFIX  the 64-bit prefix (default /tmp/quillmar-wine); the
#                        32-bit one is the same path with "-32" appended
#   QUILLMAR_TESTS       only the black-box tests whose names match (unittest -k)
#   QUILLMAR_SHARDS      black-box processes at once (default 6: most of their time
#                        is spent waiting for wine to start a program)
#   QUILLMAR_32BIT_PROBE the program that tells whether this machine runs
#                        32-bit programs (scripts/probe-32bit.sh)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
"$root/scripts/setup.sh" base windows

builds=("$@")
[ ${#builds[@]} -eq 0 ] && builds=(win64 win32)
"$root/scripts/build-windows.sh" "${builds[@]}"

export WINEDEBUG=-all
export QUILLMAR_SHARDS=${QUILLMAR_SHARDS:-6}
export WINEDLLOVERRIDES="mscoree,mshtml="  # no Mono or Gecko installer on a fresh prefix
prefix64=${QUILLMAR_WINEPREFIX:-/tmp/quillmar-wine}

# Runs the tests of one build in its own prefix: build name, loader, server, prefix.
run_build() {
  local build=$1 loader=$2 server=$3
  export WINEPREFIX=$4
  mkdir -p "$WINEPREFIX"
  # A prefix is up to date when it was set up from this wine's wine.inf (the
  # test wine itself makes on every start); only then is wineboot passed over.
  local inf=/usr/share/wine/wine.inf
  if [ -f "$WINEPREFIX/.update-timestamp" ] && [ -f "$inf" ] &&
     [ "$(head -c 20 "$WINEPREFIX/.update-timestamp" | tr -dc 0-9)" = "$(stat -c %Y "$inf")" ] &&
     [ -f "$WINEPREFIX/system.reg" ]; then
    echo "== $build: wine prefix $WINEPREFIX (up to date)"
  else
    echo "== $build: wine prefix $WINEPREFIX (setting it up takes a while)"
    "$loader" wineboot -u </dev/null >/dev/null 2>&1
    # A new prefix goes on setting itself up after wineboot returns (registering
    # the system's libraries, the crypto providers among them): wait until every
    # wine process of the prefix has ended before it is changed.
    "$server" -w
  fi
  if ! grep -q 'Cryptography\\\\Defaults\\\\Provider\\\\Microsoft Enhanced RSA and AES' "$WINEPREFIX/system.reg"; then
    echo "test-windows.sh: the wine prefix $WINEPREFIX is not set up (no crypto provider); remove it and run again" >&2
    exit 1
  fi

  # The prefix reaches only its own C: and drive T:, a fresh temporary folder
  # that holds every test tree: a wrong path in a test can reach nothing else.
  # A new prefix maps Z: to the machine's root; that mapping goes first.
  sandbox=$(mktemp -d /tmp/quillmar-wine-trees.XXXXXX)
  # Expanded now: a failure ends the script outside this function, where its locals are gone.
  trap "WINEPREFIX='$WINEPREFIX' '$server' -k 2>/dev/null || true; rm -rf '$sandbox'" EXIT
  for device in "$WINEPREFIX"/dosdevices/?:; do
    [ "$(basename "$device")" = "c:" ] || rm -f "$device"
  done
  ln -s "$sandbox" "$WINEPREFIX/dosdevices/t:"
  if [ -e "$WINEPREFIX/dosdevices/z:" ] || [ "$(readlink -f "$WINEPREFIX/dosdevices/t:")" != "$(readlink -f "$sandbox")" ]; then
    echo "test-windows.sh: the wine prefix still reaches beyond its test drive" >&2
    exit 1
  fi

  # One server for the whole run, started with its output elsewhere: wine's
  # service processes outlive the program that starts them, and would otherwise
  # hold a test's pipes open.
  "$server" -p </dev/null >/dev/null 2>&1 &
  # The first program a new prefix starts sets up what wine keeps for later (a minute
  # or more on a busy machine): done once here rather than by every test process at once.
  local start=$SECONDS
  "$loader" "build-$build/quillmar.exe" --version </dev/null >/dev/null 2>&1 || true
  echo "== $build: wine's first start took $((SECONDS - start)) s"

  if [ -x "build-$build/tests/quillmar_unit_tests.exe" ]; then
    echo "== $build: Windows unit tests"
    # From C:, which the death tests' child processes need to find the program again.
    mkdir -p "$WINEPREFIX/drive_c/quillmar-tests"
    cp "build-$build/tests/quillmar_unit_tests.exe" "$WINEPREFIX/drive_c/quillmar-tests/"
    # Their output is shown when they fail; otherwise its last lines say how many passed.
    local unit_started=$SECONDS unit_status=0
    (cd "$WINEPREFIX/drive_c/quillmar-tests" &&
     "$loader" 'C:\quillmar-tests\quillmar_unit_tests.exe' --gtest_brief=1 </dev/null >"$WINEPREFIX/drive_c/quillmar-tests/unit.log" 2>&1) ||
      unit_status=$?
    if [ $unit_status -ne 0 ]; then
      cat "$WINEPREFIX/drive_c/quillmar-tests/unit.log"
      # A runner that dies leaves no summary (its own output is buffered): its status is the clue.
      echo "test-windows.sh: the unit tests ended with status $unit_status after $((SECONDS - unit_started)) s"
      exit 1
    fi
    tail -2 "$WINEPREFIX/drive_c/quillmar-tests/unit.log"
  fi

  echo "== $build: Windows black-box tests"
  local posix=""
  [ -x "$root/build/quillmar" ] && posix="$root/build/quillmar"
  QUILLMAR_CMD="$loader $root/build-$build/quillmar.exe" \
  QUILLMAR_CHECK_CMD="$loader $root/build-$build/quillmar-check.exe" \
  QUILLMAR_POSIX_CMD="$posix" QUILLMAR_WINDOWS=1 TMPDIR="$sandbox" \
  QUILLMAR_WINE_ROOT=$sandbox QUILLMAR_WINE_DRIVE=T: \
    python3 tests/blackbox/run_shards.py --times "$root/build-$build/blackbox-times.json" \
      ${QUILLMAR_TESTS:+-k "$QUILLMAR_TESTS"} </dev/null

  "$server" -k 2>/dev/null || true
  rm -rf "$sandbox"
  trap - EXIT
}

for build in "${builds[@]}"; do
  case "$build" in
    win64)
      # The 64-bit loader: Debian's "wine" wrapper prefers the 32-bit one.
      loader=$(command -v wine64 || true)
      [ -n "$loader" ] || loader=/usr/lib/wine/wine64
      server=/usr/lib/wine/wineserver64
      [ -x "$server" ] || server=$(command -v wineserver)
      run_build win64 "$loader" "$server" "$prefix64"
      ;;
    win32)
      # The 32-bit release program, in a prefix of its own made 32-bit. It is
      # built on every machine but runs only where the kernel runs 32-bit
      # programs; elsewhere the probe says so in one line and the run goes on.
      probe=0
      "$root/scripts/probe-32bit.sh" || probe=$?
      case $probe in
        0) WINEARCH=win32 run_build win32 /usr/lib/wine/wine /usr/lib/wine/wineserver32 "$prefix64-32" ;;
        1) ;;
        *) exit 1 ;;
      esac
      ;;
    *) echo "test-windows.sh: unknown build $build" >&2; exit 2 ;;
  esac
done
