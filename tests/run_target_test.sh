#!/usr/bin/env bash
# `make run` as a developer uses it from a checkout: scripts/run (executed directly, as the
# make target does) starts the development panel and the daemon, the health command it prints
# answers, and Ctrl-C (SIGINT to the whole process group) leaves no process behind.
set -euo pipefail
src="$1"
build="$2"
work="$(mktemp -d)"
run_pid=""
cleanup() {
  [ -n "$run_pid" ] && kill -KILL -- "-$run_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
port="$(shuf -i 20000-45000 -n 1)"

# Job control: the run gets a process group of its own, as a terminal's foreground job does,
# and SIGINT is not ignored in it (as it would be for a background command without it).
set -m
env BUILD_DIR="$build" RUN_PORT="$port" RUN_STATE_DIR="$work/state" \
  "$src/scripts/run" >"$work/out" 2>&1 </dev/null &
run_pid=$!
set +m
for _ in $(seq 600); do
  grep -q 'Daemon log follows' "$work/out" && break
  kill -0 "$run_pid" 2>/dev/null || { echo "scripts/run ended early:"; cat "$work/out"; exit 1; }
  sleep 0.1
done
grep -q 'Daemon log follows' "$work/out" || { echo "scripts/run did not start:"; cat "$work/out"; exit 1; }
[ "$(ps -o pgid= -p "$run_pid" | tr -d ' ')" = "$run_pid" ] || { echo "not a group leader"; exit 1; }

health="$(grep -m1 '/v1/health' "$work/out")"
answer="$(bash -c "$health")"
grep -q '"status":"success"' <<<"$answer" || { echo "health answered: $answer"; exit 1; }

kill -INT -- "-$run_pid"
for _ in $(seq 300); do kill -0 "$run_pid" 2>/dev/null || break; sleep 0.1; done
if kill -0 "$run_pid" 2>/dev/null; then echo "scripts/run still runs after Ctrl-C"; exit 1; fi
# Nothing of the run is left: not in its group, and nothing started with its state folder.
left=""
for env in /proc/[0-9]*/environ; do
  if tr '\0' '\n' <"$env" 2>/dev/null | grep -qx "RUN_STATE_DIR=$work/state"; then
    left="$left $(basename "$(dirname "$env")")"
  fi
done
[ -z "$left" ] || { echo "processes left:$left"; ps -o pid,pgid,args -p "${left// /,}" || true; exit 1; }
grep -q 'ingress active node API stopped$' "$work/state/daemon.log" || {
  echo "the daemon did not stop in order:"; cat "$work/state/daemon.log"; exit 1; }
run_pid=""
echo "health: $answer"
