#include "watchdog/linux/host_tree.h"

#include "host/proc/system.h"

namespace sidecar {

bool belongs_to_host(const System& system, std::uint32_t own_pid, Pid pid) {
  const Process* self = system.process(static_cast<Pid>(own_pid));
  const Pid host = self && self->parent_pid ? *self->parent_pid : 0;
  for (int depth = 0; depth < 64 && pid > 1; ++depth) {
    if (pid == host) return true;
    const Process* entry = system.process(pid);
    if (!entry || !entry->parent_pid) return false;
    pid = *entry->parent_pid;
  }
  return false;
}

}  // namespace sidecar
