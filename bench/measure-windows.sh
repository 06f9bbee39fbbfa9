#!/usr/bin/env bash
# The window check's costs, beside `top -b -H -d 1` in the same run: the release sidecar with a
# display of WINDOWS top-level windows (Xvfb and openbox, so each is a managed, framed window)
# against the same binary without a display, first on an idle desktop, then while a window is
# made and destroyed every 100 ms. Reports CPU per second, the display's share of it, and peak
# resident memory. WM names another window manager (WM=kwin_x11 nests each client two levels
# below its frame, WM=xfwm4 one wrapper deep).
#
#   bench/measure-windows.sh [WINDOWS] [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."

windows=${1:-30}
seconds=${2:-30}
cmake --preset release >/dev/null && cmake --build --preset release >/dev/null
cmake --preset dev >/dev/null && cmake --build build/dev --target sidecar_overlay_window >/dev/null
tool=build/dev/tests/sidecar_overlay_window
sidecar=${SIDECAR:-build/release/watchdog-sidecar}

number=$((300 + RANDOM % 200))
while [ -e "/tmp/.X11-unix/X$number" ]; do number=$((number + 1)); done
display=":$number"
pids=()
cleanup() { for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done; }
trap cleanup EXIT

Xvfb "$display" -screen 0 1920x1080x24 -nolisten tcp 2>/dev/null &
pids+=($!)
until [ -e "/tmp/.X11-unix/X$number" ]; do sleep 0.1; done
wm=${WM:-openbox}
DISPLAY=$display "$wm" 2>/dev/null &
pids+=($!)
until DISPLAY=$display xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; do
  sleep 0.2
done
sleep 1
echo "window manager: $wm"
DISPLAY=$display "$tool" many 36000 "$((windows - 1))" >/dev/null &
pids+=($!)
sleep 2

. bench/thread-cpu.sh
DISPLAY=$display "$sidecar" >/dev/null 2>&1 &
with=$!
pids+=("$with")
env -u DISPLAY "$sidecar" >/dev/null 2>&1 &
without=$!
pids+=("$without")
sleep 5
top -b -H -d 1 >/dev/null &
top_pid=$!
pids+=("$top_pid")
sleep 1
top_level=$(DISPLAY=$display xprop -root _NET_CLIENT_LIST 2>/dev/null | tr ',' '\n' | grep -c 0x || true)

phase() {
  local name=$1 a0 b0 t0 w0 x0 a1 b1 t1 w1 x1
  a0=$(cpu_ns "$with"); b0=$(cpu_ns "$without"); t0=$(cpu_ns "$top_pid"); x0=$(thread_ns "$with")
  w0=$(date +%s%N)
  sleep "$seconds"
  a1=$(cpu_ns "$with"); b1=$(cpu_ns "$without"); t1=$(cpu_ns "$top_pid"); x1=$(thread_ns "$with")
  w1=$(date +%s%N)
  awk -v a="$((a1 - a0))" -v b="$((b1 - b0))" -v t="$((t1 - t0))" -v x="$((x1 - x0))" -v hz=1e9 \
      -v w="$((w1 - w0))" -v name="$name" 'BEGIN {
    s = w / 1e9
    printf "== %s (%.0f s)\n", name, s
    printf "with the display        %.2f ms CPU per second\n", 1000 * a / hz / s
    printf "without a display       %.2f ms CPU per second\n", 1000 * b / hz / s
    printf "its window thread       %.3f ms CPU per second (%.1f %% of the sidecar without a display)\n", 1000 * x / hz / s, (b > 0 ? 100 * x / b : 0)
    printf "top -H                  %.2f ms CPU per second; sidecar with display / top %.3f\n", 1000 * t / hz / s, (t > 0 ? a / t : 0)
  }'
}
echo "managed top-level windows: $top_level"
phase "idle desktop"
DISPLAY=$display "$tool" churn "$((seconds + 5))" >/dev/null &
pids+=($!)
sleep 1
phase "a window made and destroyed every 100 ms"
printf "peak RSS                with %.1f MB, without %.1f MB\n" \
  "$(awk '/VmHWM/ {print $2 / 1024}' "/proc/$with/status")" \
  "$(awk '/VmHWM/ {print $2 / 1024}' "/proc/$without/status")"
