#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "host/clock.h"

namespace sidecar {

// The latest facts a connected source has published, for any thread to read: each publication
// numbered one more than the last, and a server awaited too long read as one that does not
// answer. `Snapshot` has a `reason` and a `generation`.
template <typename Snapshot>
class LatestFacts {
 public:
  // Until the first publication: nothing seen, for `first_reason`.
  explicit LatestFacts(std::string first_reason) {
    auto none = std::make_shared<Snapshot>();
    none->reason = std::move(first_reason);
    latest = std::move(none);
  }

  void publish(Snapshot snapshot) {
    auto shared = std::make_shared<Snapshot>(std::move(snapshot));
    std::lock_guard lock(mutex);
    shared->generation = ++generation;
    latest = std::move(shared);
  }

  // Facts that say only why nothing is seen.
  void publish_none(std::string reason) {
    Snapshot none;
    none.reason = std::move(reason);
    publish(std::move(none));
  }

  std::shared_ptr<const Snapshot> current() const {
    std::lock_guard lock(mutex);
    return latest;
  }

  // The latest facts, or, once the server has been awaited for longer than `silent_ns`, facts
  // that say only `silent_reason`.
  std::shared_ptr<const Snapshot> read(std::int64_t silent_ns,
                                       std::string_view silent_reason) const {
    auto facts = current();
    const std::int64_t since = waiting_since.load(std::memory_order_relaxed);
    if (since == 0 || monotonic_nanoseconds() - since <= silent_ns) return facts;
    return only(*facts, silent_reason);
  }

  // Facts that say only `reason`, numbered as `facts` are.
  static std::shared_ptr<const Snapshot> only(const Snapshot& facts, std::string_view reason) {
    auto none = std::make_shared<Snapshot>();
    none->reason = std::string(reason);
    none->generation = facts.generation;
    return none;
  }

  // Since when (monotonic nanoseconds) an answer of the server has been awaited; 0 for none.
  std::atomic<std::int64_t> waiting_since{0};

 private:
  mutable std::mutex mutex;
  std::shared_ptr<const Snapshot> latest;
  std::uint64_t generation = 0;
};

}  // namespace sidecar
