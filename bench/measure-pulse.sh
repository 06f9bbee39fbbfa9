#!/usr/bin/env bash
# The audio check's costs on a desktop that runs the PulseAudio daemon itself: the release sidecar
# beside a daemon of the script's own (a null sink and a null source, in a private runtime folder),
# idle, then while a recorder of another process tree reads the speakers' monitor. Reports the
# sidecar's CPU per second and its connected thread's share, the daemon's, and what was reported.
#
#   bench/measure-pulse.sh [SECONDS]
set -uo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-20}
cmake --preset release >/dev/null && cmake --build --preset release >/dev/null
sidecar=$(realpath "${SIDECAR:-build/release/watchdog-sidecar}")
. bench/thread-cpu.sh
runtime=$(mktemp -d)
export XDG_RUNTIME_DIR=$runtime HOME=$runtime
unset DISPLAY PULSE_SERVER PIPEWIRE_REMOTE
pulseaudio -n --daemonize=no --exit-idle-time=-1 --use-pid-file=no -L module-native-protocol-unix \
  -L "module-null-sink sink_name=speakers" -L "module-null-source source_name=mic" 2>/dev/null &
daemon=$!
recorder=
out=$(mktemp)
cleanup() { kill $recorder $sidecar_pid $daemon 2>/dev/null; wait 2>/dev/null; rm -rf "$runtime" "$out"; }
trap cleanup EXIT
while [ ! -S "$runtime/pulse/native" ]; do sleep 0.1; done
d=$(cpu_ns $daemon); sleep "$seconds"; e=$(cpu_ns $daemon)
echo "without the sidecar: the PulseAudio daemon $(((e - d) / seconds / 1000)) us/s"
"$sidecar" >"$out" 2>/dev/null &
sidecar_pid=$!
sleep 3
for phase in idle recording; do
  if [ "$phase" = recording ]; then
    # Of another process tree than the sidecar's host (this script): it is reported.
    setsid -f pacat -r -d speakers.monitor /dev/null
    sleep 2
    recorder=$(pgrep -n -x pacat)
  fi
  a=$(cpu_ns $sidecar_pid); t=$(thread_ns $sidecar_pid); d=$(cpu_ns $daemon)
  sleep "$seconds"
  b=$(cpu_ns $sidecar_pid); u=$(thread_ns $sidecar_pid); e=$(cpu_ns $daemon)
  echo "$phase: sidecar $(((b - a) / seconds / 1000)) us/s, its connected thread" \
    "$(((u - t) / seconds / 1000)) us/s, the PulseAudio daemon $(((e - d) / seconds / 1000)) us/s"
done
grep -E '"coverage"|audio_capture' "$out" | cut -c1-200
