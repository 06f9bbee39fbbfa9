#!/usr/bin/env bash
# The X11 screen check beside an Xvfb of the script's own (1280x800), with the release sidecar
# (or, given `none`, without one, to compare):
#   bench/measure-x11-screen.sh cost [SECONDS] [none]
#                                                the sidecar's and the server's CPU per second,
#                                                idle, then beside ffmpeg's x11grab at 30 fps
#   bench/measure-x11-screen.sh floods [RUNS] [none]
#                                                x11perf's copy, GetImage and ShmGetImage floods
#                                                and a suspect copying the root as fast as the
#                                                server takes it: whether the server still answers
#                                                another client within 1 s after each run, and
#                                                x11perf's rates
#   bench/measure-x11-screen.sh stop             the sidecar stopped (SIGSTOP) for 60 s during a
#                                                30 fps x11grab: the server's answers to another
#                                                client and its resident memory every 5 s
set -uo pipefail
cd "$(dirname "$0")/.."
mode=${1:-cost}
cmake --preset release >/dev/null && cmake --build --preset release >/dev/null
cmake --build --preset dev --target sidecar_screen_grabber >/dev/null
sidecar=$(realpath "${SIDECAR:-build/release/watchdog-sidecar}")
grabber=$(realpath build/dev/tests/sidecar_screen_grabber)
display=:$((150 + $$ % 100))
Xvfb "$display" -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
server=$!
sidecar_pid=
capture=
cleanup() { kill $capture $sidecar_pid $server 2>/dev/null; wait 2>/dev/null; }
trap cleanup EXIT
sleep 1
export DISPLAY=$display
. bench/thread-cpu.sh
cpu() { cpu_ns "$1"; }
rss() { awk '/VmRSS/{print $2}' "/proc/$server/status"; }
start_sidecar() { "$sidecar" >/dev/null 2>&1 & sidecar_pid=$!; sleep 3; }
x11grab() {
  ffmpeg -nostdin -loglevel quiet -f x11grab -framerate 30 -video_size 1280x800 -i "$display" \
    -f null - &
  capture=$!
}

case $mode in
  cost)
    seconds=${2:-20}
    if [ "${3:-}" = none ]; then sleep 3; else start_sidecar; fi
    for phase in idle x11grab; do
      [ "$phase" = x11grab ] && { x11grab; sleep 2; }
      ax=$(cpu $server)
      [ -n "$sidecar_pid" ] && { a=$(cpu $sidecar_pid); at=$(thread_ns $sidecar_pid); }
      sleep "$seconds"
      bx=$(cpu $server)
      if [ -n "$sidecar_pid" ]; then
        b=$(cpu $sidecar_pid); bt=$(thread_ns $sidecar_pid)
        printf '%s: sidecar %d us/s, its connected thread %d us/s, ' "$phase" \
          $(((b - a) / seconds / 1000)) $(((bt - at) / seconds / 1000))
      else
        printf '%s: no sidecar, ' "$phase"
      fi
      echo "Xvfb $(((bx - ax) / seconds / 1000)) us/s"
    done
    ;;
  floods)
    runs=${2:-10}
    [ "${3:-}" = none ] || start_sidecar
    hangs=0
    for test in -copywinwin10 -getimage10 -shmget10 suspect-copy; do
      rates=
      for ((i = 0; i < runs; i++)); do
        if [ $test = suspect-copy ]; then
          timeout 3 "$grabber" copy 0 >/dev/null 2>&1
        else
          rates+="$(timeout 30 x11perf -repeat 1 -time 2 $test 2>/dev/null |
            grep -oE '\(\s*[0-9.]+/sec\)' | tr -d '( )/sec' | head -1) "
        fi
        timeout 1 xdpyinfo >/dev/null 2>&1 || { hangs=$((hangs + 1)); sleep 5; }
      done
      echo "$test: rates ${rates:-n/a}"
    done
    echo "server did not answer within 1 s after $hangs runs; Xvfb resident $(rss) kB"
    ;;
  stop)
    start_sidecar
    x11grab
    sleep 3
    echo "Xvfb resident before the stop: $(rss) kB"
    kill -STOP $sidecar_pid
    for ((i = 1; i <= 12; i++)); do
      sleep 5
      start=$(date +%s%N)
      timeout 1 xdpyinfo >/dev/null 2>&1 || echo "no answer within 1 s"
      echo "${i}x5 s: another client answered in $((($(date +%s%N) - start) / 1000000)) ms, Xvfb resident $(rss) kB"
    done
    kill -CONT $sidecar_pid
    ;;
esac
