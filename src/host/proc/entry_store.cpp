/*
 * Keeps process and thread entries in one map keyed by identifier. A count of process entries
 * (owner 0) is kept in step by put_process, put_thread and sweep. A flag marks the newest-first
 * order stale whenever entries are inserted or erased. settle_order rebuilds the pointer list only
 * when that flag is set, so callers must call it after changes before reading newest_first.
 */
#include "host/proc/entry_store.h"

#include <algorithm>
#include <utility>

namespace sidecar {

TableEntry* EntryStore::find(Pid id) {
  const auto found = entries.find(id);
  return found == entries.end() ? nullptr : &found->second;
}

const TableEntry* EntryStore::find(Pid id) const {
  const auto found = entries.find(id);
  return found == entries.end() ? nullptr : &found->second;
}

TableEntry* EntryStore::owned_thread(Pid owner, Pid tid) {
  TableEntry* entry = find(tid);
  return entry && entry->owner == owner ? entry : nullptr;
}

TableEntry& EntryStore::put_process(TableEntry entry) {
  const Pid id = entry.view.pid;
  // An identifier already held by a process leaves the count unchanged but drops that process's
  // threads. A new identifier, or one held by a thread, adds one process.
  if (const TableEntry* existing = find(id); existing && existing->owner == 0) {
    erase_threads(*existing);
  } else {
    ++process_count;
  }
  order_stale = true;
  return entries.insert_or_assign(id, std::move(entry)).first->second;
}

TableEntry& EntryStore::put_thread(TableEntry entry) {
  const Pid id = entry.view.pid;
  // Replacing a thread entry leaves the count alone; only a displaced process lowers it.
  if (const TableEntry* existing = find(id); existing && existing->owner == 0) {
    erase_threads(*existing);
    --process_count;
  }
  order_stale = true;
  return entries.insert_or_assign(id, std::move(entry)).first->second;
}

std::vector<Pid> EntryStore::process_ids() const {
  std::vector<Pid> ids;
  ids.reserve(process_count);
  for (const auto& [id, entry] : entries) {
    if (entry.owner == 0) ids.push_back(id);
  }
  return ids;
}

void EntryStore::erase_thread(Pid owner, Pid tid) {
  const auto found = entries.find(tid);
  if (found == entries.end() || found->second.owner != owner) return;
  entries.erase(found);
  order_stale = true;
}

void EntryStore::erase_threads(const TableEntry& process) {
  for (const Pid tid : process.thread_ids) erase_thread(process.view.pid, tid);
}

void EntryStore::sweep(std::uint64_t generation, std::size_t reached) {
  // Every reached process was refreshed in this generation, so matching counts mean nothing is
  // stale.
  if (reached == process_count) return;
  std::vector<Pid> gone;
  for (const auto& [id, entry] : entries) {
    if (entry.owner == 0 && entry.refreshed_in != generation) gone.push_back(id);
  }
  for (const Pid id : gone) {
    const auto found = entries.find(id);
    // Threads go first, while the process's thread list can still be read.
    erase_threads(found->second);
    entries.erase(found);
  }
  process_count -= gone.size();
  order_stale = true;
}

void EntryStore::settle_order() {
  if (!order_stale) return;
  order_stale = false;
  order.clear();
  order.reserve(entries.size());
  // These pointers go stale when their entry is erased, which is why every erase also sets
  // `order_stale`.
  for (const auto& [id, entry] : entries) order.push_back(&entry.view);
  // For example, entries (start 100, pid 7), (start 100, pid 9) and (start 50, pid 3) sort as 9,
  // 7, 3.
  std::sort(order.begin(), order.end(), [](const Process* a, const Process* b) {
    if (a->start_time_since_boot != b->start_time_since_boot) {
      return a->start_time_since_boot > b->start_time_since_boot;
    }
    return a->pid > b->pid;
  });
}

}  // namespace sidecar
