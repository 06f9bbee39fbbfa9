#!/usr/bin/env bash
# The audio check's costs, beside `top -b -H -d 1` in the same run: the release sidecar connected
# to a PipeWire session of the script's own (the daemon, WirePlumber and the pulse server under a
# private runtime folder, with a null sink and source and STREAMS streams playing and recording)
# against the same binary without the session, first with nothing changing, then while a
# recorder of the speakers starts and stops every 4 s. Reports CPU per second, the connected
# thread's share of it, peak resident memory and open descriptors.
#
#   bench/measure-audio.sh [STREAMS] [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."

streams=${1:-10}
seconds=${2:-30}
cmake --preset release >/dev/null && cmake --build --preset release >/dev/null
sidecar=${SIDECAR:-build/release/watchdog-sidecar}

. bench/pipewire-session.sh
pipewire-pulse 2>/dev/null &
pids+=($!)
until [ -e "$runtime/pulse/native" ]; do sleep 0.1; done
pactl load-module module-null-sink sink_name=speakers sink_properties=device.description=Speakers >/dev/null
pactl load-module module-null-sink sink_name=mic media.class=Audio/Source/Virtual >/dev/null
sleep 1
python3 - "$runtime/tone.wav" <<'PY'
import struct, sys, wave
w = wave.open(sys.argv[1], "wb"); w.setnchannels(1); w.setsampwidth(2); w.setframerate(48000)
w.writeframes(b"".join(struct.pack("<h", (i % 100) * 40) for i in range(48000 * 600)))
PY
# Half play into the speakers, half record the microphone, alternating native and pulse clients.
for i in $(seq 1 "$streams"); do
  case $((i % 4)) in
    0) pw-cat --playback --target speakers "$runtime/tone.wav" 2>/dev/null & ;;
    1) pacat --playback -d speakers "$runtime/tone.wav" 2>/dev/null & ;;
    2) pw-cat --record --target mic "$runtime/mic$i.wav" 2>/dev/null & ;;
    3) pacat --record -d mic >/dev/null 2>&1 & ;;
  esac
  pids+=($!)
done
sleep 2

. bench/thread-cpu.sh
env -u DISPLAY "$sidecar" >/dev/null 2>&1 &
with=$!
pids+=("$with")
env -u DISPLAY -u XDG_RUNTIME_DIR -u PIPEWIRE_RUNTIME_DIR "$sidecar" >/dev/null 2>&1 &
without=$!
pids+=("$without")
sleep 5
top -b -H -d 1 >/dev/null &
top_pid=$!
pids+=("$top_pid")
sleep 1
echo "streams: $(pw-cli ls Node 2>/dev/null | grep -c 'Stream/' || true)"

phase() {
  local name=$1 a0 b0 t0 w0 x0 s0 a1 b1 t1 w1 x1 s1
  a0=$(cpu_ns "$with"); b0=$(cpu_ns "$without"); t0=$(cpu_ns "$top_pid"); x0=$(thread_ns "$with")
  s0=$(awk '/^voluntary/ {v += $2} END {print v}' /proc/"$with"/task/*/status)
  w0=$(date +%s%N)
  sleep "$seconds"
  a1=$(cpu_ns "$with"); b1=$(cpu_ns "$without"); t1=$(cpu_ns "$top_pid"); x1=$(thread_ns "$with")
  s1=$(awk '/^voluntary/ {v += $2} END {print v}' /proc/"$with"/task/*/status)
  w1=$(date +%s%N)
  awk -v a="$((a1 - a0))" -v b="$((b1 - b0))" -v t="$((t1 - t0))" -v x="$((x1 - x0))" -v hz=1e9 \
      -v w="$((w1 - w0))" -v z="$((s1 - s0))" -v name="$name" 'BEGIN {
    s = w / 1e9
    printf "== %s (%.0f s)\n", name, s
    printf "with the session        %.3f ms CPU per second\n", 1000 * a / hz / s
    printf "without it              %.3f ms CPU per second\n", 1000 * b / hz / s
    printf "its connected thread    %.4f ms CPU per second, %d wake-ups of the whole sidecar\n", 1000 * x / hz / s, z
    printf "top -H                  %.2f ms CPU per second; sidecar with session / top %.3f\n", 1000 * t / hz / s, (t > 0 ? a / t : 0)
  }'
}
phase "nothing changing"
(
  end=$((SECONDS + seconds + 5))
  while [ $SECONDS -lt $end ]; do
    parec -d speakers.monitor >/dev/null 2>&1 &
    rec=$!
    sleep 2
    kill $rec 2>/dev/null
    sleep 2
  done
) &
pids+=($!)
sleep 1
phase "a recorder of the speakers started and stopped every 4 s"
printf "peak RSS                with %.2f MB, without %.2f MB\n" \
  "$(awk '/VmHWM/ {print $2 / 1024}' "/proc/$with/status")" \
  "$(awk '/VmHWM/ {print $2 / 1024}' "/proc/$without/status")"
printf "open descriptors        with %d, without %d\n" \
  "$(ls /proc/"$with"/fd | wc -l)" "$(ls /proc/"$without"/fd | wc -l)"
