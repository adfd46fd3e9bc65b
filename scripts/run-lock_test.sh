#!/usr/bin/env bash
# A second scripts/run in the folder of one that runs, and a run whose ports another program
# holds, say so in one line and exit 1 before they start or change anything. The runs are
# copies of the script in a folder of the test's own, with stand-ins for every program the
# script starts (they note each call); the first run waits in its first one, holding the run.
#   run-lock_test.sh [SCRIPT]
set -uo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
SCRIPT=${1:-$HERE/run}
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

T=$(mktemp -d)
FIRST=
LISTENER=
cleanup() {
  [[ -n $FIRST ]] && kill -KILL -- "-$FIRST" 2>/dev/null
  if [[ -n $LISTENER ]]; then kill -TERM "$LISTENER" 2>/dev/null; wait "$LISTENER" 2>/dev/null; fi
  rm -rf "$T"
}
trap cleanup EXIT

port_taken() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
# Ports of the test's own for the copies, so that a real run on this machine is no bother.
free_port() {
  local p
  for _ in $(seq 200); do
    p=$((20000 + RANDOM % 30000))
    port_taken "$p" || { echo "$p"; return 0; }
  done
  return 1
}
PORTS=()
for _ in 1 2 3; do PORTS+=("$(free_port)"); done

mkdir -p "$T/repo/scripts" "$T/repo/.run" "$T/stubs" "$T/build"
sed "s/^OWN_PORTS=.*/OWN_PORTS=(${PORTS[*]})/" "$SCRIPT" >"$T/repo/scripts/run"
grep -q "^OWN_PORTS=(${PORTS[*]})\$" "$T/repo/scripts/run" || { echo "FAIL: no OWN_PORTS line in $SCRIPT"; exit 1; }
for tool in redis-cli redis-server etcd etcdctl openssl curl setsid; do
  cat >"$T/stubs/$tool" <<EOF
#!/usr/bin/env bash
echo "\$RUNNER $tool \$*" >>"$T/calls"
if [[ \$RUNNER == first && $tool == redis-cli ]]; then touch "$T/first-waits"; exec sleep 60; fi
exit 1
EOF
  chmod +x "$T/stubs/$tool"
done
echo "the first run's log" >"$T/repo/.run/fakedriver.log"
state() { (cd "$T/repo" && find . -path ./.run/run.lock -prune -o -print0 | sort -z | xargs -0 ls -ld --time-style=+%s.%N && md5sum .run/*.log); }

# run_copy RUNNER ARGS...: the copy with the stand-ins first on the path.
run_copy() {
  local runner=$1
  shift
  RUNNER=$runner PATH="$T/stubs:$PATH" bash "$T/repo/scripts/run" "$@"
}

SETSID=$(command -v setsid)
RUNNER=first PATH="$T/stubs:$PATH" "$SETSID" bash "$T/repo/scripts/run" "$T/build" </dev/null >"$T/first.out" 2>&1 &
FIRST=$!
for _ in $(seq 100); do [[ -e $T/first-waits ]] && break; sleep 0.1; done
[[ -e $T/first-waits ]] || { echo "FAIL: the first run did not start: $(cat "$T/first.out")"; exit 1; }
before=$(state)

for args in "$T/build" --check; do
  : >"$T/second.err"
  run_copy second "$args" >"$T/second.out" 2>"$T/second.err"
  rc=$?
  [[ $rc == 1 ]] || fail "second run ($args): exit $rc, want 1"
  lines=$(wc -l <"$T/second.err")
  [[ $lines == 1 ]] || fail "second run ($args): $lines lines, want one: $(cat "$T/second.err")"
  grep -q "another run is going in $T/repo (pid $FIRST)" "$T/second.err" ||
    fail "second run ($args) says: $(cat "$T/second.err")"
  [[ ! -s $T/second.out ]] || fail "second run ($args) printed: $(cat "$T/second.out")"
done
grep -q '^second ' "$T/calls" && fail "the second run started: $(grep '^second ' "$T/calls")"
[[ $(state) == "$before" ]] || fail "the second run changed the folder:
$before
---
$(state)"
[[ $(cat "$T/repo/.run/run.lock") == "$FIRST" ]] || fail "the lock names $(cat "$T/repo/.run/run.lock")"

# Once the first run has ended, its folder is free again.
kill -KILL -- "-$FIRST"
wait "$FIRST" 2>/dev/null
FIRST=
run_copy third --check 2>"$T/third.err" || fail "after the first run ended: $(cat "$T/third.err")"

# A port of the run held by another program (here a Redis server of the test's own).
if command -v redis-server >/dev/null; then
  # A port nobody listens on may still be bound (another program's outgoing connection has it
  # as its own end): the Redis then cannot bind it and exits, and another port is tried.
  held=
  for _ in 1 2 3 4 5; do
    p=$(free_port) || break
    redis-server --bind 127.0.0.1 --port "$p" --save '' --appendonly no >/dev/null 2>&1 &
    LISTENER=$!
    for _ in $(seq 200); do
      port_taken "$p" && break
      kill -0 "$LISTENER" 2>/dev/null || break
      sleep 0.05
    done
    if kill -0 "$LISTENER" 2>/dev/null && port_taken "$p"; then
      held=$p
      break
    fi
    kill -TERM "$LISTENER" 2>/dev/null
    wait "$LISTENER" 2>/dev/null
    LISTENER=
  done
  [[ -n $held ]] || { echo "FAIL: the test's Redis did not listen on a free port"; exit 1; }
  PORTS[1]=$held
  sed -i "s/^OWN_PORTS=.*/OWN_PORTS=(${PORTS[*]})/" "$T/repo/scripts/run"
  : >"$T/calls"
  run_copy fourth "$T/build" 2>"$T/fourth.err"
  rc=$?
  [[ $rc == 1 ]] || fail "run with a port taken: exit $rc, want 1"
  [[ $(wc -l <"$T/fourth.err") == 1 ]] && grep -q "127.0.0.1:${PORTS[1]} is taken" "$T/fourth.err" ||
    fail "run with a port taken says: $(cat "$T/fourth.err")"
  [[ -s $T/calls ]] && fail "the run with a port taken started: $(cat "$T/calls")"
else
  echo "run-lock_test: no redis-server, the taken port is not tried"
fi

if ((failures)); then
  echo "run-lock_test: $failures failure(s)"
  exit 1
fi
echo "run-lock_test: ok"
