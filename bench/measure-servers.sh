#!/usr/bin/env bash
# The cost of following the user's other servers, with the release sidecar:
#   bench/measure-servers.sh [SECONDS]
# The connected thread's CPU per second, idle, with the named display alone and then with a
# second display of the user's followed too (both Xvfb of the script's own), and one look for
# servers on this machine (sidecar_bench's BM_ServerSearch, without the displays' answers).
set -uo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
cmake --preset release >/dev/null && cmake --build --preset release >/dev/null
cmake --preset bench >/dev/null 2>&1 && cmake --build --preset bench --target sidecar_bench >/dev/null
sidecar=$(realpath "${SIDECAR:-build/release/watchdog-sidecar}")
named=:$((150 + $$ % 100))
other=:$((250 + $$ % 100))
pids=
cleanup() { kill $pids 2>/dev/null; wait 2>/dev/null; }
trap cleanup EXIT
. bench/thread-cpu.sh
Xvfb "$named" -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
pids+=" $!"
sleep 1
measure() {
  DISPLAY=$named "$sidecar" >/dev/null 2>&1 &
  local sidecar_pid=$!
  sleep 3
  local a b
  a=$(thread_ns $sidecar_pid)
  sleep "$seconds"
  b=$(thread_ns $sidecar_pid)
  kill $sidecar_pid
  wait $sidecar_pid 2>/dev/null
  echo "$1: connected thread $(((b - a) / seconds / 1000)) us/s over ${seconds} s"
}
measure "named display alone"
Xvfb "$other" -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
pids+=" $!"
sleep 1
measure "named display and the user's second one"
build/bench/bench/sidecar_bench --benchmark_filter=BM_ServerSearch --benchmark_min_time=2
