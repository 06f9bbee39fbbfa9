#pragma once

#include <cstdint>
#include <map>
#include <unordered_map>

#include "host/proc/process.h"

namespace sidecar {

class System;

// The host (the parent of the sidecar, whose pid is `own_pid`) and its descendants as of the last
// refresh, and those that were when the table last held them: a capture or a window of the host's
// that ends with its process stays the host's.
class HostTree {
 public:
  explicit HostTree(std::uint32_t own_pid_in = 0) : own(own_pid_in) {}

  // Judges every process the table holds again; a pid the table holds no longer keeps its last
  // verdict until the pid is seen again.
  void refresh(const System& system);
  bool contains(std::uint32_t pid) const;
  std::uint32_t own_pid() const { return own; }

  // The most processes that have gone remembered as the host's.
  static constexpr std::size_t most_gone = 1024;

 private:
  std::uint32_t own;
  std::unordered_map<Pid, bool> verdicts;  // of the processes the table held at the last refresh
  std::map<Pid, std::uint64_t> gone;  // the host's that have gone: by pid, in the order they went
  std::uint64_t departures = 0;
};

}  // namespace sidecar
