#!/usr/bin/env bash
# scripts/run creates the demo instance unless the service holds it. The check is run here
# against a stand-in curl that gives the service's answers, so that an answer for an
# instance the service does not hold (200 with an empty instance) is seen to lead to a create.
#   run-demo_test.sh [SCRIPT]
set -uo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
SCRIPT=${1:-$HERE/run}
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

def=$(sed -n '/^demo_stored() {/,/^}/p' "$SCRIPT")
[[ -n $def ]] || { echo "FAIL: no demo_stored in $SCRIPT"; exit 1; }
eval "$def"

# The stand-in runs in the check's command substitution: it leaves its arguments in a file.
ARGS_FILE=$(mktemp)
trap 'rm -f "$ARGS_FILE"' EXIT
ANSWER= CURL_RC=0
curl() {
  printf '%s' "$*" >"$ARGS_FILE"
  printf '%s' "$ANSWER"
  return "$CURL_RC"
}

# check NAME ANSWER CURL_RC EXPECT (stored, or absent: to be created)
check() {
  local name=$1
  ANSWER=$2 CURL_RC=$3
  : >"$ARGS_FILE"
  demo_stored http://svc/driver/driverInstance/demo-1 -H "x-request-project: demo"
  local rc=$? args
  args=$(cat "$ARGS_FILE")
  local got=absent
  ((rc == 0)) && got=stored
  [[ $got == "$4" ]] || fail "$name: demo_stored says $got, want $4"
  [[ $args == *"http://svc/driver/driverInstance/demo-1"* && $args == *"x-request-project: demo"* ]] ||
    fail "$name: curl called with: $args"
}

check "stored instance" '{"id":"demo-1","name":"Demo pump driver","groupId":"demo","tables":[]}' 0 stored
check "stored instance, spaced" '{"name": "x", "id": "demo-1"}' 0 stored
check "unknown id answered 200" '{"tables":null}' 0 absent
check "another instance" '{"id":"demo-10","tables":null}' 0 absent
check "request failed" '' 22 absent

if ((failures)); then
  echo "run-demo_test: $failures failure(s)"
  exit 1
fi
echo "run-demo_test: ok"
