#!/usr/bin/env bash
# Runs scripts/check-layers on the fixture tree in testdata/layers (one bad include) and on
# copies of it changed by one include each, and checks what it reports. AWK=mawk runs it under
# the awk a fresh Debian has.
set -uo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
CHECK=$HERE/check-layers
FIXTURE=$HERE/testdata/layers
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# expect NAME TREE RC REPORT: the check over TREE exits RC and, when RC is 1, prints REPORT (a
# "file:line: #include ..." prefix) as its only offence.
expect() {
  local name=$1 tree=$2 want_rc=$3 want=$4 out rc
  out=$("$CHECK" "$tree" 2>&1)
  rc=$?
  if [ "$rc" != "$want_rc" ]; then
    fail "$name: exit $rc, want $want_rc; output:"$'\n'"$out"
    return
  fi
  [ "$want_rc" = 0 ] && return
  local offences
  offences=$(grep -v '^check-layers: ' <<<"$out")
  if [ "$(wc -l <<<"$offences")" != 1 ] || [[ "$offences" != "$want"* ]]; then
    fail "$name: want one offence starting \"$want\"; output:"$'\n'"$out"
  fi
  if ! grep -qx 'check-layers: 1 offending include' <<<"$out"; then
    fail "$name: no count line; output:"$'\n'"$out"
  fi
}

expect "fixture" "$FIXTURE" 1 \
  'internal/model/model/registry.h:6: #include "internal/bll/driver.h": internal/model may not include internal/bll'

# A copy with the bad include gone passes: every other include of the fixture is allowed
# (tools including anything, a test including tools/ and a test helper, cmd on generated code).
clean=$(mktemp -d)
work=""
trap 'rm -rf "$clean" "$work"' EXIT
cp -r "$FIXTURE"/. "$clean"
sed -i '/"internal\/bll\/driver.h"/d' "$clean/internal/model/model/registry.h"
expect "clean copy" "$clean" 0 ""

# case NAME FILE INCLUDE RC REPORT: FILE (created when missing) gets INCLUDE as its last line.
case_() {
  local name=$1 file=$2 include=$3 rc=$4 report=$5
  rm -rf "$work"
  work=$(mktemp -d)
  cp -r "$clean"/. "$work"
  mkdir -p "$(dirname "$work/$file")"
  echo "#include \"$include\"" >>"$work/$file"
  expect "$name" "$work" "$rc" "$report"
}

case_ "service includes jsrun" service/cron/cron.h jsrun/jsrun.h 1 \
  'service/cron/cron.h:4: #include "jsrun/jsrun.h": service may not include jsrun: the two sit side by side'
case_ "jsrun includes service" jsrun/jsrun.h service/cron/cron.h 1 \
  'jsrun/jsrun.h:4: #include "service/cron/cron.h": jsrun may not include service'
case_ "bottom includes service" base/ids.h service/cron/cron.h 1 \
  'base/ids.h:3: #include "service/cron/cron.h": base/errors/json/logger/proto may not include service'
case_ "relative include upwards" internal/model/entity/driver.h ../model/registry.h 1 \
  'internal/model/entity/driver.h:4: #include "../model/registry.h": internal/model/entity, internal/config may not include internal/model'
case_ "gRPC chain includes HTTP code" service/middleware/grpc/chain.h service/web/web.h 1 \
  'service/middleware/grpc/chain.h:4: #include "service/web/web.h": the gRPC chain includes no HTTP code'
case_ "gRPC server test includes HTTP code" service/app/grpcserver/grpc_server_test.cpp \
  service/web/web.h 1 \
  'service/app/grpcserver/grpc_server_test.cpp:1: #include "service/web/web.h": the gRPC chain'
case_ "production code includes a fake" internal/bll/driver.h tools/fakedriver/fake_driver.h 1 \
  'internal/bll/driver.h:5: #include "tools/fakedriver/fake_driver.h": internal/bll may not include tools'
case_ "production code includes a test helper" service/cron/cron.h service/etcd/test_env.h 1 \
  'service/cron/cron.h:4: #include "service/etcd/test_env.h": a test helper, for test-only files'
case_ "test-support library above the bottom" testsupport/poll.h service/cron/cron.h 1 \
  'testsupport/poll.h:1: #include "service/cron/cron.h": testsupport may not include service'
case_ "a bench may use the fakes" service/cron/cron_bench.cpp tools/fakedriver/fake_driver.h 0 ""
case_ "a fuzz file may use test helpers" service/cron/fuzz/one.cpp testsupport/poll.h 0 ""
case_ "a folder of no layer" extra/thing.cpp base/ids.h 1 \
  'extra/thing.cpp: belongs to no layer'
case_ "an unknown internal folder" internal/misc/x.h base/ids.h 1 \
  'internal/misc/x.h: belongs to no layer'

# A build tree inside the root is not read.
rm -rf "$work"
work=$(mktemp -d)
cp -r "$clean"/. "$work"
mkdir -p "$work/build-x/gen"
touch "$work/build-x/CMakeCache.txt"
echo '#include "cmd/driver/version.h"' >"$work/build-x/gen/base.h"
expect "build tree left out" "$work" 0 ""

if [ "$failures" -gt 0 ]; then
  echo "$failures failure(s)"
  exit 1
fi
echo "all check-layers cases passed"
