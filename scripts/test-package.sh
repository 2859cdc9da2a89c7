#!/usr/bin/env bash
# Tests what a user or a packager installs: the man pages render without a
# warning; `cmake --install --prefix` places the programs and man pages; the
# .deb declares the packages of every library the program links, and its
# programs, unpacked into a temporary root, hash and check a copy of the sample
# tree; lintian finds nothing to warn of in the .deb, whose copyright file
# states the license; each Windows .zip holds its two programs (32-bit or
# x86-64), README.txt and LICENSE.txt; and a configure without OpenSSL's
# headers stops with the one-line hint.
# Usage: scripts/test-package.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
"$root/scripts/setup.sh" base windows

work=$(mktemp -d /tmp/quillmar-package.XXXXXX)
trap 'rm -rf "$work"' EXIT
fail() { echo "test-package: $*" >&2; exit 1; }

echo "== man pages: groff -man -ww"
for page in man/quillmar.1 man/quillmar-check.1; do
  warnings=$(groff -man -ww -z "$page" 2>&1) || fail "$page: groff failed: $warnings"
  [ -z "$warnings" ] || fail "$page: $warnings"
done

echo "== options in the man pages, cmake --install --prefix"
scripts/build.sh build
# Every option of a program's usage text has its entry in the program's man page.
for program in quillmar quillmar-check; do
  for option in $(build/$program -h | sed -n 's/^   --\{0,1\}\([a-z0-9]*\).*/\1/p'); do
    grep -q "^\.B[RI]* .*\\-$option\b" "man/$program.1" || fail "man/$program.1 lacks -$option"
  done
done
cmake --install build --prefix "$work/prefix" >/dev/null
installed=$(cd "$work/prefix" && find . -type f | sort | tr '\n' ' ')
[ "$installed" = "./bin/quillmar ./bin/quillmar-check ./share/doc/quillmar/changelog.gz ./share/doc/quillmar/copyright ./share/man/man1/quillmar-check.1.gz ./share/man/man1/quillmar.1.gz " ] ||
  fail "cmake --install placed: $installed"

echo "== packages"
scripts/package.sh "$work/dist" >/dev/null
deb=$(echo "$work"/dist/quillmar_*.deb)
zip32=$(echo "$work"/dist/quillmar-*-win32.zip)
zip64=$(echo "$work"/dist/quillmar-*-win64.zip)
[ -f "$deb" ] && [ -f "$zip32" ] && [ -f "$zip64" ] || fail "packages missing: $(ls "$work/dist")"

# The package's version is the one the program prints.
version=$(dpkg-deb -f "$deb" Version)
banner=$(build/quillmar -h | head -1)
[ "$banner" = "quillmar $version (2022)" ] || fail "package version $version, banner $banner"

# Every library the program links comes from a package the .deb depends on.
depends=" $(dpkg-deb -f "$deb" Depends | sed 's/([^)]*)//g; s/,/ /g') "
for program in build/quillmar build/quillmar-check; do
  for library in $(ldd "$program" | awk '$2 == "=>" && $3 ~ /^\// {print $3}'); do
    owner=$(dpkg -S "$library" 2>/dev/null || dpkg -S "$(readlink -f "$library")" 2>/dev/null) ||
      fail "no package owns $library"
    owner=${owner%%:*}
    [[ "$depends" == *" $owner "* ]] || fail "$program links $library of $owner; Depends:$depends"
  done
done
[[ "$depends" == *" libssl3 "* ]] || fail "Depends lacks libssl3:$depends"

echo "== lintian"
# Errors and warnings fail; informational and pedantic tags are shown too.
lintian --fail-on error,warning -I --pedantic "$deb" || fail "lintian objects to the .deb"

echo "== the .deb unpacked into a temporary root"
dpkg -x "$deb" "$work/root"
for page in quillmar.1 quillmar-check.1; do
  gzip -dc "$work/root/usr/share/man/man1/$page.gz" | cmp -s "man/$page" - || fail "man page $page not packaged as it is"
done
# The license: the copyright file states it with LICENSE's own text.
python3 - "$work/root/usr/share/doc/quillmar/copyright" LICENSE <<'PY' || fail "the .deb's copyright file does not state LICENSE"
import sys
copyright, license = (open(p).read() for p in sys.argv[1:])
assert "\nFiles: *\nCopyright: 2022 the quillmar authors\nLicense: Expat\n" in copyright, copyright
text = copyright.split("\n\nLicense: Expat\n", 1)[1]
text = "\n".join("" if l == " ." else l[1:] for l in text.splitlines())
assert "Copyright (c) 2022 the quillmar authors\n" in license
assert license.split("\n\n", 2)[2].strip() == text.strip(), "license texts differ"
PY
cp -a sample/Archive "$work/tree"
tree="$work/tree"
case "$tree" in "$work"/*) ;; *) fail "the tree $tree is not inside $work" ;; esac
"$work/root/usr/bin/quillmar" "$tree" >"$work/run.out" 2>"$work/run.err" || fail "installed quillmar ended with $?"
[ "$(cat "$work/run.err")" = "quillmar: 5 files hashed, 16 digest files written" ] || fail "run: $(cat "$work/run.err")"
[ "$(head -1 "$work/run.out")" = "quillmar $version (2022)" ] || fail "run: $(cat "$work/run.out")"
[ "$(sed 1d "$work/run.out" | sort | tr '\n' ' ')" = "beach.png check.txt empty.txt notes.txt report (final).txt " ] ||
  fail "run: $(cat "$work/run.out")"
# Independent checkers over every digest file the installed program wrote.
for folder in "$tree" "$tree/Documents" "$tree/Photos" "$tree/Photos/2021"; do
  name=$(basename "$folder")
  (cd "$folder" && md5sum --quiet -c "$name.md5" && sha1sum --quiet -c "$name.sha1" &&
    sha256sum --quiet -c "$name.sha256" && rhash --skip-ok -c "$name.sfv" >/dev/null) ||
    fail "digest files in $folder do not check"
done
"$work/root/usr/bin/quillmar-check" -quiet "$tree" >"$work/check.out" || fail "installed quillmar-check: $(cat "$work/check.out")"
[ "$(tail -1 "$work/check.out")" = "5 files: 5 ok, 0 failed, 0 missing, 0 new" ] ||
  fail "check: $(cat "$work/check.out")"

echo "== the Windows .zip files"
for zip in "$zip32" "$zip64"; do
python3 - "$zip" "$version" package/README.txt LICENSE <<'PY' || fail "the contents of $zip"
import struct, sys, zipfile
path, version, readme, license = sys.argv[1:]
kind = "win64" if path.endswith("-win64.zip") else "win32"
top = "quillmar-%s-%s/" % (version, kind)
z = zipfile.ZipFile(path)
names = sorted(n for n in z.namelist() if not n.endswith("/"))
assert names == [top + "LICENSE.txt", top + "README.txt", top + "quillmar-check.exe", top + "quillmar.exe"], names
assert z.read(top + "README.txt") == open(readme, "rb").read(), "README.txt differs"
assert z.read(top + "LICENSE.txt") == open(license, "rb").read(), "LICENSE.txt differs"
for exe in ("quillmar.exe", "quillmar-check.exe"):
    data = z.read(top + exe)
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    machine = struct.unpack_from("<H", data, pe + 4)[0]
    # A console program (subsystem 3) for x86 (machine 0x14c) or x86-64 (0x8664);
    # the subsystem sits 68 bytes into the optional header of either form.
    subsystem = struct.unpack_from("<H", data, pe + 24 + 68)[0]
    assert data[:2] == b"MZ" and data[pe:pe + 4] == b"PE\0\0", exe
    assert (machine, subsystem) == ({"win32": 0x14C, "win64": 0x8664}[kind], 3), (exe, hex(machine), subsystem)
PY
done

echo "== configure without OpenSSL's headers"
mkdir "$work/empty"
# Headers hidden as on a machine without libssl-dev (its libraries stay), and
# the package not found at all.
for hide in "-DCMAKE_FIND_ROOT_PATH=$work/empty -DCMAKE_FIND_ROOT_PATH_MODE_INCLUDE=ONLY" \
            "-DCMAKE_DISABLE_FIND_PACKAGE_OpenSSL=ON"; do
  # shellcheck disable=SC2086
  if cmake -S . -B "$work/no-ssl" -DQUILLMAR_TESTS=OFF $hide >"$work/configure.log" 2>&1; then
    fail "configure with $hide succeeded"
  fi
  grep -qx "  OpenSSL's headers are missing: install libssl-dev" "$work/configure.log" ||
    fail "configure with $hide: $(cat "$work/configure.log")"
  rm -rf "$work/no-ssl"
done
echo "Install and packages passed."
