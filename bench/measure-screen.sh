#!/usr/bin/env bash
# The screen check's costs: the release sidecar connected to a PipeWire session of the script's
# own (the daemon and WirePlumber under a private runtime folder) in which a headless mutter
# casts a virtual monitor that a Wayland client redraws all the time, first with nobody reading
# the cast, then while a reader of another process tree (not the sidecar's host's) reads it.
# Reports the sidecar's CPU per second, its connected thread's share, the compositor's and the
# reader's CPU per second (frames flow while they work), and what the sidecar reported.
#
#   bench/measure-screen.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-20}
cmake --preset release >/dev/null && cmake --build --preset release >/dev/null
sidecar=$(realpath "${SIDECAR:-build/release/watchdog-sidecar}")

stop_reader() { pkill -f "$runtime/reader" 2>/dev/null || true; }
before_cleanup=stop_reader
. bench/pipewire-session.sh
mutter --headless --virtual-monitor 1280x800 --wayland --no-x11 >/dev/null 2>&1 &
compositor=$!
pids+=("$compositor")
until [ -e "$runtime/wayland-0" ]; do sleep 0.1; done
sleep 1
WAYLAND_DISPLAY=wayland-0 weston-simple-shm >/dev/null 2>&1 &
pids+=($!)
/usr/bin/python3 tests/support/screencast.py >"$runtime/cast" 2>/dev/null &
pids+=($!)
until [ -s "$runtime/cast" ]; do sleep 0.1; done
node=$(head -1 "$runtime/cast")

. bench/thread-cpu.sh
env -u DISPLAY "$sidecar" >"$runtime/lines" 2>/dev/null &
sidecar_pid=$!
pids+=("$sidecar_pid")
sleep 5

phase() {
  local name=$1 reader=${2:-} a0 x0 m0 r0 a1 x1 m1 r1 w0 w1
  a0=$(cpu_ns "$sidecar_pid"); x0=$(thread_ns "$sidecar_pid"); m0=$(cpu_ns "$compositor")
  r0=$([ -n "$reader" ] && cpu_ns "$reader" || echo 0)
  w0=$(date +%s%N)
  sleep "$seconds"
  a1=$(cpu_ns "$sidecar_pid"); x1=$(thread_ns "$sidecar_pid"); m1=$(cpu_ns "$compositor")
  r1=$([ -n "$reader" ] && cpu_ns "$reader" || echo 0)
  w1=$(date +%s%N)
  awk -v a="$((a1 - a0))" -v x="$((x1 - x0))" -v m="$((m1 - m0))" -v r="$((r1 - r0))" \
      -v w="$((w1 - w0))" -v name="$name" 'BEGIN {
    s = w / 1e9
    printf "== %s (%.0f s)\n", name, s
    printf "sidecar                 %.3f ms CPU per second\n", a / 1e6 / s
    printf "its connected thread    %.4f ms CPU per second\n", x / 1e6 / s
    printf "mutter                  %.1f ms CPU per second\n", m / 1e6 / s
    if (r != 0) printf "the reader              %.1f ms CPU per second\n", r / 1e6 / s
  }'
}
phase "a cast nobody reads"
cp "$(command -v gst-launch-1.0)" "$runtime/reader"
# Started outside the script's process tree, so it is nobody's the sidecar counts as its host's.
setsid -f "$runtime/reader" pipewiresrc path="$node" ! videoconvert ! fakesink >/dev/null 2>&1
sleep 2
reader_pid=$(pgrep -f "$runtime/reader" | head -1)
phase "a reader of the cast" "$reader_pid"
pkill -f "$runtime/reader"
sleep 3
echo "reported:"
grep screen_share_detected "$runtime/lines" | cut -c1-160
