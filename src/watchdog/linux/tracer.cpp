/*
 * Decides from proc status data whether a tracer is attached; a TracerPid that is missing or 0
 * counts as not traced.
 */
#include "watchdog/linux/tracer.h"

#include "host/proc/system.h"

namespace sidecar {

bool status_shows_tracer(std::string_view status) {
  return parse_status(status).tracer_pid.value_or(0) != 0;
}

bool is_traced(const Process* own_entry, const std::optional<StatusRecord>& status) {
  // A tracing stop in the process's own entry is enough on its own; the status record is only
  // consulted after that.
  if (own_entry && own_entry->state.kind == RunState::TracingStop) return true;
  return status && status->tracer_pid.value_or(0) != 0;
}

}  // namespace sidecar
