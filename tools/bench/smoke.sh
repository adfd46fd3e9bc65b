#!/usr/bin/env bash
# One smoke run of a benchmark: it passes when the program exits 0 and printed a line matching
# LINE (an extended regular expression, its figure line); the figures themselves are not judged.
#   smoke.sh LINE PROGRAM [ARGS...]
set -uo pipefail
line=$1
shift
out=$("$@" 2>&1)
rc=$?
printf '%s\n' "$out"
if ((rc != 0)); then
  echo "smoke: $(basename "$1") exited with status $rc"
  exit 1
fi
if ! grep -Eq -- "$line" <<<"$out"; then
  echo "smoke: $(basename "$1") printed no line matching: $line"
  exit 1
fi
