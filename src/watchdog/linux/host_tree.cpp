/*
 * Judges which processes descend from the host, the sidecar's parent. `refresh` walks each process
 * up its parent chain, memoising verdicts per pid so shared ancestors are walked once. Host
 * processes that disappear are kept in `gone`, numbered by a departure counter, until their pid
 * reappears or the cap drops the earliest.
 */
#include "watchdog/linux/host_tree.h"

#include <algorithm>
#include <vector>

#include "host/proc/system.h"

namespace sidecar {

void HostTree::refresh(const System& system) {
  const Process* self = system.process(static_cast<Pid>(own));
  // Host 0 means the sidecar's own entry or parent is unknown; then no walk ends at the host.
  const Pid host = self && self->parent_pid ? *self->parent_pid : 0;
  std::unordered_map<Pid, bool> now;
  now.reserve(verdicts.size() + 64);
  std::vector<Pid> path;
  for (const Process* entry : system.entries()) {
    if (entry->kind != EntryKind::ProcessEntry || now.contains(entry->pid)) continue;
    // Up the parents until a process already judged, the host, or the top.
    path.clear();
    bool verdict = false;
    // A walk stops after 64 steps; a chain that long, or one reaching the top, leaves the verdict
    // false.
    for (Pid pid = entry->pid; path.size() < 64;) {
      if (const auto known = now.find(pid); known != now.end()) {
        verdict = known->second;
        break;
      }
      path.push_back(pid);
      if (pid == host && host != 0) {
        verdict = true;
        break;
      }
      const Process* up = pid > 1 ? system.process(pid) : nullptr;
      if (!up || !up->parent_pid) break;
      pid = *up->parent_pid;
    }
    // Every pid on the walked path takes the same verdict.
    for (const Pid pid : path) now.emplace(pid, verdict);
  }
  for (const auto& [pid, was_host] : verdicts) {
    if (was_host && !now.contains(pid)) gone.insert_or_assign(pid, ++departures);
  }
  // A pid given to a new process is judged as that process.
  std::erase_if(gone, [&now](const auto& entry) { return now.contains(entry.first); });
  while (gone.size() > most_gone) {
    // The smallest departure number is the one that went earliest.
    gone.erase(std::min_element(gone.begin(), gone.end(),
                                [](const auto& a, const auto& b) { return a.second < b.second; }));
  }
  verdicts = std::move(now);
}

bool HostTree::contains(std::uint32_t pid) const {
  const auto id = static_cast<Pid>(pid);
  const auto known = verdicts.find(id);
  // A live verdict wins; otherwise a pid is the host's only if remembered as gone.
  return known != verdicts.end() ? known->second : gone.contains(id);
}

}  // namespace sidecar
