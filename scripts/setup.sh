#!/usr/bin/env bash
# Installs what quillmar's build and tests need and is missing on this machine.
# Usage: scripts/setup.sh [build] [base] [package] [mingw] [windows] [fuzz] [bench]
#   build    what building and running the native programs need (scripts/run.sh)
#   base     build, and what the native tests need: the peer checksum tools, man and package checks
#   package  what the .deb needs beyond build (its dependencies from the libraries linked)
#   mingw    the cross compilers for the Windows programs
#   windows  mingw, and wine to test the Windows programs
set -euo pipefail

groups=("$@")
[ ${#groups[@]} -eq 0 ] && groups=(base)

packages=()
for group in "${groups[@]}"; do
  case "$group" in
    # The peer checksum tools are the tests' oracles: they write the files quillmar-check and -update read.
    # The default build configures the unit tests too: GoogleTest is part of building.
    build) packages+=(g++ cmake make libssl-dev libgtest-dev) ;;
    base) packages+=(g++ cmake make libssl-dev libgtest-dev python3 rhash coreutils groff-base dpkg-dev
                     cksfv busybox hashdeep openssl perl lintian strace) ;;
    package) packages+=(dpkg-dev) ;;
    mingw) packages+=(mingw-w64) ;;
    windows) packages+=(mingw-w64 wine wine64 wine32:i386 tmux) ;;
    fuzz) packages+=(clang libclang-rt-14-dev) ;;
    bench) packages+=(rhash hashdeep hyperfine openssl) ;;
    *) echo "setup.sh: unknown group $group" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
echo "setup: installing ${#missing[@]} missing packages with apt-get, which takes a few minutes: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
# The 32-bit wine runs the 32-bit release program: its packages come from
# the i386 architecture.
if [[ " ${missing[*]} " == *":i386 "* ]] && ! dpkg --print-foreign-architectures | grep -qx i386; then
  $sudo dpkg --add-architecture i386
fi
# Wait for another apt (a second setup at the same time) rather than fail.
apt=(apt-get -o DPkg::Lock::Timeout=600)
$sudo "${apt[@]}" update -qq
$sudo "${apt[@]}" install -y -qq "${missing[@]}" >/dev/null
