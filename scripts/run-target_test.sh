#!/usr/bin/env bash
# `make run` builds the programs scripts/run starts and no other program of the tree (a first
# run must not compile the test suite).
#   run-target_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
src=$1
build=$2
fail() { echo "run-target_test: $*" >&2; exit 1; }

# The targets `make run` asks the build for.
line=$(make -s -n -C "$src" run BUILD_DIR="$build" | grep -E 'cmake --build .*--target' || true)
[[ -n $line ]] || fail "make run builds the whole tree (no --target)"
targets=$(sed -E 's/.*--target +//' <<<"$line")

# Every program of the tree, by target name, and those whose objects the run targets build
# (ninja lists a target's object-order step among the inputs of whatever needs it).
mapfile -t programs < <(ninja -C "$build" -t targets all | sed -nE 's/^([^:]+): CXX_EXECUTABLE_LINKER.*/\1/p' | xargs -n1 basename | sort -u)
[[ ${#programs[@]} -gt 4 ]] || fail "no programs listed in $build"
# shellcheck disable=SC2086
inputs=$(ninja -C "$build" -t inputs $targets | sed -nE 's/^cmake_object_order_depends_target_(.+)$/\1/p' | sort -u)
built=$(comm -12 <(printf '%s\n' "${programs[@]}") <(printf '%s\n' "$inputs"))
# The programs scripts/run starts.
wanted=$(grep -oE '"\$BUILD_DIR/[^"]+"' "$src/scripts/run" | sed -E 's/"\$BUILD_DIR\/([^"]+)"/\1/' | xargs -n1 basename | sort -u)
[[ -n $wanted ]] || fail "no programs found in scripts/run"
if [[ "$built" != "$wanted" ]]; then
  fail "make run builds:
$built
scripts/run starts:
$wanted"
fi
echo "run-target_test: make run builds only: $(tr '\n' ' ' <<<"$built")"
