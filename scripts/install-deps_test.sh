#!/usr/bin/env bash
# Runs scripts/install-deps against stand-in dpkg-query and apt-get commands, so that what it decides
# to install, and how it reports failures, is checked without touching the machine's packages.
set -uo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
SCRIPT=${INSTALL_DEPS:-$HERE/install-deps}
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# case NAME MISSING APT_RC EXPECT_RC EXPECT_APT EXPECT_OUT
#   MISSING     packages the stand-in dpkg-query does not know ("" for none)
#   APT_RC      status the stand-in apt-get install returns
#   EXPECT_APT  the apt-get calls expected, joined by ";" ("" for none)
#   EXPECT_OUT  a text the combined output must contain ("" for none)
run_case() {
  local name=$1 missing=$2 apt_rc=$3 expect_rc=$4 expect_apt=$5 expect_out=$6
  local dir; dir=$(mktemp -d)
  mkdir -p "$dir/bin"
  cat >"$dir/bin/dpkg-query" <<DPKG
#!/usr/bin/env bash
# Every argument after the format is a package name; unknown ones go to stderr and set status 1.
rc=0
for a in "\$@"; do
  case "\$a" in -W|-f=*|-f) continue ;; esac
  if [[ " $missing " == *" \$a "* ]]; then
    echo "dpkg-query: no packages found matching \$a" >&2; rc=1
  elif [ "\$a" = libc6 ]; then
    echo "\$a:amd64 ii "
  else
    echo "\$a ii "
  fi
done
# A package the caller did not ask for, reported as unknown, as dpkg-query does for stray names.
echo "dpkg-query: no packages found matching velqor-not-a-package" >&2
exit 1
DPKG
  cat >"$dir/bin/apt-get" <<APT
#!/usr/bin/env bash
echo "\$*" >>"$dir/apt.calls"
if [ "\$1" = install ] || [[ " \$* " == *" install "* ]]; then
  [ "$apt_rc" = 0 ] || echo "E: Unable to locate package" >&2
  exit $apt_rc
fi
exit 0
APT
  chmod +x "$dir/bin/dpkg-query" "$dir/bin/apt-get"
  local out rc
  out=$(PATH="$dir/bin:$PATH" VELQOR_POLICY_RC="$dir/policy-rc.d" bash "$SCRIPT" 2>&1)
  rc=$?
  local calls=""
  if [ -f "$dir/apt.calls" ]; then
    calls=$(paste -sd ';' "$dir/apt.calls")
  fi
  [ "$rc" = "$expect_rc" ] || fail "$name: exit $rc, want $expect_rc; output: $out"
  [ "$calls" = "$expect_apt" ] || fail "$name: apt-get calls '$calls', want '$expect_apt'"
  if [ -n "$expect_out" ] && [[ "$out" != *"$expect_out"* ]]; then
    fail "$name: output lacks '$expect_out': $out"
  fi
  [ ! -e "$dir/policy-rc.d" ] || fail "$name: the service-start block was left behind"
  rm -rf "$dir"
}

run_case "all present, a stray unknown name" "" 0 0 "" ""
run_case "one missing is installed" "wrk" 0 0 "update -qq;install -y -qq --no-install-recommends wrk" "install-deps: installed wrk"
run_case "a failed install fails loudly" "wrk" 100 1 "update -qq;install -y -qq --no-install-recommends wrk" "E: Unable to locate package"

if [ "$failures" -ne 0 ]; then
  echo "$failures failed"
  exit 1
fi
echo "install-deps: all cases passed"
