/*
 * Searches breadth first, one level per round, for the client window inside a frame. The
 * constructor and each answer() either stop on a window that is listed or carries WM_STATE, or
 * queue the next level, cut to what remains of one budget shared by every level. Between rounds
 * the owner fetches the answers for asking().
 */
#include "host/x11/client_search.h"

#include <algorithm>

namespace sidecar {

ClientSearch::ClientSearch(std::uint32_t frame, std::span<const std::uint32_t> children,
                           const std::unordered_set<std::uint32_t>* managed_in)
    : managed(managed_in), found(frame) {
  // A listed frame is its own client: asking stays empty, so done() holds at once.
  if (managed->contains(frame)) return;
  // The frame itself is asked about with its children: it carries WM_STATE when unframed.
  asking_now.push_back(frame);
  // The frame's children are already in hand, so descends(0) is false and answer() skips index 0
  // when it gathers the next level.
  known_children = 1;
  --budget;
  depth = 1;
  next_level(children);
}

void ClientSearch::next_level(std::span<const std::uint32_t> windows) {
  for (const std::uint32_t window : windows) {
    if (managed->contains(window)) {
      found = window;
      asking_now.clear();
      return;
    }
  }
  // Example: with 47 left of the budget and 60 children, 47 are asked and the budget drops to 0,
  // so every later level asks about none and the search ends.
  const std::size_t taken = std::min(windows.size(), budget);
  budget -= taken;
  asking_now.insert(asking_now.end(), windows.begin(),
                    windows.begin() + static_cast<std::ptrdiff_t>(taken));
}

void ClientSearch::answer(std::span<const Answer> answers) {
  // Answers that do not match the windows asked end the search, keeping what was found so far (the
  // frame, unless a listed window was seen).
  if (answers.size() != asking_now.size()) {
    asking_now.clear();
    return;
  }
  for (std::size_t i = 0; i < answers.size(); ++i) {
    if (answers[i].wm_state) {
      found = asking_now[i];
      asking_now.clear();
      return;
    }
  }
  if (depth >= max_depth) {
    asking_now.clear();
    return;
  }
  std::vector<std::uint32_t> below;
  // Starts after the windows whose children were queued already; gathering stops once the budget
  // is reached, and next_level trims any excess.
  for (std::size_t i = known_children; i < answers.size() && below.size() < budget; ++i) {
    below.insert(below.end(), answers[i].children.begin(), answers[i].children.end());
  }
  asking_now.clear();
  known_children = 0;
  ++depth;
  // An empty level leaves asking empty, which ends the search with the frame as the client.
  next_level(below);
}

}  // namespace sidecar
