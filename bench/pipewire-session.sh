# Sourced by the measure scripts: a PipeWire session of the script's own (a session bus, the
# daemon and WirePlumber) under a private runtime folder, `$runtime`, ended with the script.
# The script adds what it starts to `pids`; `before_cleanup`, when set, names a function run
# first at the end.
runtime=$(mktemp -d /tmp/sidecar-bench-XXXXXX)
chmod 700 "$runtime"
export XDG_RUNTIME_DIR=$runtime PIPEWIRE_RUNTIME_DIR=$runtime PULSE_RUNTIME_PATH=$runtime/pulse
export DBUS_SESSION_BUS_ADDRESS=unix:path=$runtime/bus
pids=()
cleanup() {
  if [ -n "${before_cleanup:-}" ]; then "$before_cleanup"; fi
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  sleep 0.5
  rm -rf "$runtime"
}
trap cleanup EXIT

dbus-daemon --session --nofork --nopidfile --address="$DBUS_SESSION_BUS_ADDRESS" 2>/dev/null &
pids+=($!)
until [ -e "$runtime/bus" ]; do sleep 0.1; done
pipewire 2>/dev/null &
pids+=($!)
until [ -e "$runtime/pipewire-0" ]; do sleep 0.1; done
wireplumber 2>/dev/null &
pids+=($!)
