#include "host/x11/client_search.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <unordered_set>
#include <vector>

namespace sidecar {
namespace {

// A window tree as a server would answer for it: each window's children and whether it carries
// WM_STATE.
struct Tree {
  std::map<std::uint32_t, std::vector<std::uint32_t>> children;
  std::unordered_set<std::uint32_t> wm_state;
  std::unordered_set<std::uint32_t> listed;  // _NET_CLIENT_LIST
};

struct Outcome {
  std::uint32_t client = 0;
  std::size_t rounds = 0;
  std::size_t asked = 0;  // windows asked about, over every round
};

Outcome search(const Tree& tree, std::uint32_t frame) {
  const auto kids = tree.children.find(frame);
  const std::vector<std::uint32_t> none;
  ClientSearch client_search(frame, kids != tree.children.end() ? kids->second : none,
                             &tree.listed);
  Outcome outcome;
  while (!client_search.done() && outcome.rounds < 100) {
    std::vector<ClientSearch::Answer> answers;
    const auto& asking = client_search.asking();
    for (std::size_t i = 0; i < asking.size(); ++i) {
      ClientSearch::Answer answer;
      answer.wm_state = tree.wm_state.contains(asking[i]);
      const auto below = tree.children.find(asking[i]);
      if (client_search.descends(i) && below != tree.children.end()) {
        answer.children = below->second;
      }
      answers.push_back(answer);
    }
    outcome.asked += asking.size();
    ++outcome.rounds;
    client_search.answer(answers);
  }
  outcome.client = client_search.client();
  return outcome;
}

// A wide level of `count` empty windows numbered from `first`.
std::vector<std::uint32_t> numbered(std::uint32_t first, std::uint32_t count) {
  std::vector<std::uint32_t> windows;
  for (std::uint32_t i = 0; i < count; ++i) windows.push_back(first + i);
  return windows;
}

TEST(ClientSearch, FindsTheClientUnderEveryFrameWithinItsBoundsAndTheFrameOtherwise) {
  struct Case {
    std::string name;
    Tree tree;
    std::uint32_t frame;
    std::uint32_t client;
  };
  // Recorded from the desktops: the ids are the servers' own.
  Tree kwin;  // frame, wrapper, client; KWin lists its clients
  kwin.children = {{0x1a00007, {0x1a00008}}, {0x1a00008, {0x3000003}}};
  kwin.wm_state = {0x3000003};
  kwin.listed = {0x3000003};
  Tree kwin_unlisted = kwin;  // the same tree before the list names it
  kwin_unlisted.listed.clear();
  Tree openbox;  // frame with its decorations, then the client
  openbox.children = {{0x800003, {0x800004, 0x800005, 0x400001}}};
  openbox.wm_state = {0x400001};
  Tree xfwm4;  // frame, a wrapper, client; not listed yet
  xfwm4.children = {{0x1200010, {0x1200011, 0x1200012}}, {0x1200012, {0x2a00004}}};
  xfwm4.wm_state = {0x2a00004};
  Tree unmanaged;  // an override-redirect popup or a window with no manager
  unmanaged.children = {{0x2c00001, {0x2c00002}}};
  Tree unframed;  // no window manager reparents: the top-level window is the client
  unframed.children = {{0x600001, {0x600002}}};
  unframed.wm_state = {0x600001, 0x600002};
  Tree deep;  // the client four levels down: past the bound
  deep.children = {{1, {2}}, {2, {3}}, {3, {4}}, {4, {5}}};
  deep.wm_state = {5};
  Tree at_depth;  // three levels down: within it
  at_depth.children = {{1, {2}}, {2, {3}}, {3, {4}}};
  at_depth.wm_state = {4};
  Tree wide;  // 40 decoys before the client, one level down: within the budget
  wide.children = {{1, numbered(100, 40)}};
  wide.children[1].push_back(7);
  wide.wm_state = {7};
  Tree too_wide;  // the client behind 5,000 decoys
  too_wide.children = {{1, numbered(100, 5000)}};
  too_wide.children[1].push_back(7);
  too_wide.wm_state = {7};
  Tree shallow_first;  // two windows with WM_STATE: the one nearer the frame wins
  shallow_first.children = {{1, {2, 3}}, {2, {4}}};
  shallow_first.wm_state = {3, 4};
  const Case cases[] = {
      {"KWin's frame, wrapper and client", kwin, 0x1a00007, 0x3000003},
      {"KWin's client before it is listed", kwin_unlisted, 0x1a00007, 0x3000003},
      {"openbox's one level", openbox, 0x800003, 0x400001},
      {"xfwm4's wrapper", xfwm4, 0x1200010, 0x2a00004},
      {"an unmanaged window has no client but itself", unmanaged, 0x2c00001, 0x2c00001},
      {"an unframed client is its own", unframed, 0x600001, 0x600001},
      {"deeper than the bound", deep, 1, 1},
      {"at the bound", at_depth, 1, 4},
      {"wide at the budget", wide, 1, 7},
      {"wider than the budget", too_wide, 1, 1},
      {"nearest the frame first", shallow_first, 1, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome outcome = search(c.tree, c.frame);
    EXPECT_EQ(outcome.client, c.client);
    EXPECT_LE(outcome.rounds, ClientSearch::max_depth);
    EXPECT_LE(outcome.asked, ClientSearch::max_windows);
  }
}

TEST(ClientSearch, AListedClientNeedsNoRoundAndAWideTreeAtEveryLevelStaysWithinTheBudget) {
  Tree listed;
  listed.children = {{1, {2}}};
  listed.listed = {2};
  EXPECT_EQ(search(listed, 1).client, 2U);
  EXPECT_EQ(search(listed, 1).rounds, 0U);

  // Every window has 1,000 children, none of them a client: a tree of 10^9 windows.
  Tree bushy;
  for (std::uint32_t window = 1; window < 200; ++window) {
    bushy.children[window] = numbered(window * 1000, 1000);
  }
  const Outcome outcome = search(bushy, 1);
  EXPECT_EQ(outcome.client, 1U);
  EXPECT_LE(outcome.asked, ClientSearch::max_windows);
}

}  // namespace
}  // namespace sidecar
