#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <unordered_set>
#include <vector>

namespace sidecar {

// Finds the client window a window manager put inside a top-level frame: the first window,
// breadth first from the frame, that the manager lists as a client (_NET_CLIENT_LIST) or that
// carries WM_STATE, as ICCCM names a managed client. Managers nest it one to three levels deep
// (openbox: frame, client; KWin: frame, wrapper, client). The search is bounded in depth and in
// the windows it asks about, so a tree an attacker builds cannot blow a scan up; a frame in which
// none is found within the bounds is its own client. It speaks to no server: its owner asks, for
// each window of `asking()`, whether it carries WM_STATE and, where `descends()`, its children,
// and hands the answers back in the same order.
class ClientSearch {
 public:
  // The deepest level below the frame looked at, and the most windows asked about for one frame.
  static constexpr std::size_t max_depth = 3;
  static constexpr std::size_t max_windows = 48;

  // `children` are the frame's, already known; `managed` the manager's list, which must outlive
  // the search.
  ClientSearch(std::uint32_t frame, std::span<const std::uint32_t> children,
               const std::unordered_set<std::uint32_t>* managed);

  bool done() const { return asking_now.empty(); }
  // The client found, or the frame when there is none; meaningful once `done()`.
  std::uint32_t client() const { return found; }

  // The windows to ask about in this round, and whether the children of the one at `index` are
  // asked for too.
  const std::vector<std::uint32_t>& asking() const { return asking_now; }
  bool descends(std::size_t index) const { return depth < max_depth && index >= known_children; }

  // What the server said of each window of `asking()`, in its order.
  struct Answer {
    bool wm_state = false;
    std::vector<std::uint32_t> children;
  };
  void answer(std::span<const Answer> answers);

 private:
  // Takes the next level's windows, as many as the budget leaves, or ends the search when one of
  // them is listed.
  void next_level(std::span<const std::uint32_t> windows);

  const std::unordered_set<std::uint32_t>* managed;
  std::uint32_t found;
  std::size_t depth = 0;  // of the deepest windows in `asking_now`
  std::size_t budget = max_windows;
  std::size_t known_children = 0;  // the first windows of `asking_now`, whose children are known
  std::vector<std::uint32_t> asking_now;
};

}  // namespace sidecar
