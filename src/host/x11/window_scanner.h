#pragma once

#include <xcb/res.h>
#include <xcb/shape.h>
#include <xcb/xcb.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "host/x11/client_search.h"
#include "host/x11/window_facts.h"

namespace sidecar {

// What one connection to an X server knows of its windows, and the requests that scan them. It
// never waits for the server: each step sends its requests, and the next step, called only once
// the server has answered all of them, reads the replies, which libxcb then already holds.
class WindowScanner {
 public:
  explicit WindowScanner(xcb_connection_t* connection);

  // What a step left to do.
  enum class Round {
    lost,   // the connection failed on the way
    await,  // requests went out: the next step comes once the server has answered them
    next,   // nothing to wait for: the next step may come at once
    again,  // requests went out: this same step comes again once the server has answered them
  };

  // Setting up: the atoms, the extensions, and the root's events.
  Round ask_set_up();
  Round finish_set_up();

  // Whether an event says the windows may have changed; the windows whose own facts it changes
  // are asked about again on the next scan, the others' are kept.
  bool changes_windows(const xcb_generic_event_t& event);

  // The steps of a scan, in this order; `build_facts` ends it with the facts of every mapped
  // top-level window large enough to matter, nothing when the connection failed.
  Round list_tree();
  Round ask_about_top_windows();
  Round ask_which_window_is_the_client();
  // Comes `again` while a search for a client goes deeper into its frame.
  Round ask_about_changed_clients();
  std::optional<WindowSnapshot> build_facts();

 private:
  // A top-level window and what was asked of it in the first round.
  struct Top {
    xcb_window_t frame;
    xcb_get_window_attributes_cookie_t attributes;
    xcb_get_geometry_cookie_t geometry;
    xcb_query_tree_cookie_t tree;
  };
  struct Candidate {
    WindowFacts facts;
    std::optional<ClientSearch> search;  // while the client is not known yet
    bool kept = false;  // nothing said its client changed: the facts learnt before stand
  };
  // What one round of a search asked of one window.
  struct SearchAsk {
    xcb_get_property_cookie_t state;
    std::optional<xcb_query_tree_cookie_t> tree;
  };
  struct ClientAsk {
    xcb_get_property_cookie_t state, type, opacity, frame_opacity, wm_class;
    xcb_get_geometry_cookie_t geometry;
    std::optional<xcb_shape_get_rectangles_cookie_t> input;
    std::optional<xcb_res_query_client_ids_cookie_t> owner;
  };

  xcb_get_property_cookie_t property(xcb_window_t window, std::size_t atom, xcb_atom_t type,
                                     std::uint32_t longs);
  void watch(xcb_window_t window);
  // The candidate for one top-level window from its replies; nothing when it is not mapped or
  // too small to matter.
  std::optional<Candidate> read_top(const Top& top);
  // Keeps the facts learnt before of a candidate whose windows nothing said changed; false when
  // there are none to keep.
  bool keep_known(Candidate& candidate) const;
  // Sends the next round of every search under way; false when none is.
  bool ask_search_round();
  // Hands every search the answers to its round.
  void read_search_round();
  ClientAsk ask_about_client(const WindowFacts& facts);
  void read_client(const ClientAsk& ask, WindowFacts& facts);

  xcb_connection_t* connection;
  xcb_window_t root = 0;
  std::uint32_t screen_width = 0;
  std::uint32_t screen_height = 0;
  std::array<xcb_atom_t, 24> atoms{};
  std::array<xcb_intern_atom_cookie_t, 24> atom_cookies{};
  xcb_query_extension_cookie_t xwayland_cookie{};
  bool is_xwayland = false;
  bool has_res = false;
  bool has_shape = false;
  std::uint8_t shape_event = 0;
  std::unordered_set<xcb_window_t> watched;
  // What the last scan learnt of each frame's client, kept until an event says it changed.
  std::unordered_map<xcb_window_t, WindowFacts> known;
  std::unordered_set<xcb_window_t> stale;

  // The scan under way.
  xcb_query_tree_cookie_t tree_cookie{};
  xcb_get_property_cookie_t list_cookie{};
  std::unordered_set<std::uint32_t> managed_clients;  // the window manager's list
  std::vector<Top> tops;
  std::vector<Candidate> candidates;
  std::vector<std::vector<SearchAsk>> search_asks;  // by candidate
  std::vector<ClientAsk> client_asks;
  // Who holds the window manager's selection and the compositor's, asked on every scan.
  struct Holder {
    xcb_get_selection_owner_cookie_t owner{};
    std::optional<xcb_res_query_client_ids_cookie_t> asked_pid;
    std::optional<std::uint32_t> pid;
  };
  std::array<Holder, 2> holders{};
};

}  // namespace sidecar
