#!/usr/bin/env bash
# Tells whether this machine's kernel runs 32-bit programs, by running the
# 32-bit wine loader itself (--version touches no prefix). Some machines boot
# with 32-bit emulation switched off: there the kernel refuses the loader with
# "Exec format error" and the 32-bit Windows tests cannot run.
#   exit 0  it runs 32-bit programs
#   exit 1  it runs none: the one line saying so is on standard output
#   exit 2  the probe program could not be run for another reason (missing,
#           not executable, failed): a broken setup, not a kind of machine
#   QUILLMAR_32BIT_PROBE  the program to run (default: the 32-bit wine loader)
set -euo pipefail
probe=${QUILLMAR_32BIT_PROBE:-/usr/lib/wine/wine}
# Run with execve alone: a shell (and execvp) would take a file the kernel
# refuses for a script and run it with /bin/sh.
status=0
python3 - "$probe" <<'PY' || status=$?
import errno, subprocess, sys
try:
    done = subprocess.run([sys.argv[1], "--version"], stdin=subprocess.DEVNULL,
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=120)
except subprocess.TimeoutExpired:
    print(f"probe-32bit.sh: {sys.argv[1]} --version did not end", file=sys.stderr)
    sys.exit(2)
except OSError as e:
    if e.errno == errno.ENOEXEC:
        sys.exit(1)
    print(f"probe-32bit.sh: {sys.argv[1]}: {e.strerror}", file=sys.stderr)
    sys.exit(2)
if done.returncode != 0:
    print(f"probe-32bit.sh: {sys.argv[1]} --version ended with {done.returncode}: "
          + done.stderr.decode(errors="replace").strip(), file=sys.stderr)
    sys.exit(2)
PY
if [ $status -eq 1 ]; then
  echo "32-bit Windows program: not run: this machine's kernel runs no 32-bit programs"
fi
exit $status
