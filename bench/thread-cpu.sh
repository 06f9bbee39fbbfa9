# Sourced by the measure scripts: CPU time from the scheduler's own accounting, in nanoseconds
# (the tick-based times are too coarse for a millisecond a second).

# Every thread of process $1.
cpu_ns() { cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{sum += $1} END {printf "%.0f\n", sum}'; }

# The threads of process $1 other than the main one: the connected sources' thread.
thread_ns() {
  for task in /proc/"$1"/task/*; do [ "${task##*/}" = "$1" ] || cat "$task/schedstat"; done 2>/dev/null |
    awk '{sum += $1} END {printf "%.0f\n", sum}'
}
