/*
 * Follows an X server from a worker thread and publishes snapshots of its large, mapped top-level
 * windows for readers on other threads. The WindowSource constructor starts `run`, which picks a
 * display and probes it. It then connects and drives a Scanner, scanning at most once a second
 * after events flag a change and pinging after five quiet seconds. It reconnects three seconds
 * after any failure. Scanner sends its requests in batches, and each batch ends with `settle`,
 * which waits for a marker reply through `WindowSource::wait`; reading the batch's replies
 * therefore never blocks, and the companion source is served in the same poll. Client facts are
 * cached per frame in `known` until an event puts the frame or client in `stale`. Snapshots are
 * swapped in under `mutex` with a rising generation, and `waiting_since` lets `snapshot()` report
 * a server that stops answering mid-wait.
 */
#include "host/window_source.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>
#include <xcb/res.h>
#include <xcb/shape.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdlib>
#include <functional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "host/audio_source.h"
#include "host/clock.h"
#include "host/served_source.h"
#include "host/x11_display.h"

namespace sidecar {
namespace {

// The most top-level windows one scan looks at, from the top of the stack: a client that makes
// windows without end cannot make a scan without end.
constexpr std::size_t most_windows = 2048;
// The least time between two scans, however many events come: a window must stay an overlay
// for seconds before it counts, and the poll looks about once a second.
constexpr int scan_spacing_ms = 1000;
// A round trip to a server that has sent nothing for this long tells whether it still answers.
constexpr int ping_after_ms = 5000;
// Seconds to pause after a probe, connection or session fails, before the next attempt.
constexpr int reconnect_after_s = 3;

// Frees what libxcb allocated for a reply or an error.
struct FreeReply {
  // libxcb hands replies and errors out as malloc'd blocks that the caller must free, so a Reply
  // owns one of them.
  void operator()(void* reply) const { std::free(reply); }
};
template <typename T>
using Reply = std::unique_ptr<T, FreeReply>;

// Indexes into `atom_names` and `Scanner::atoms`. A property change on any atom before
// `first_type_atom` marks its window stale. From `first_type_atom` on, index `first_type_atom + b`
// is the window type for bit b of `WindowFacts::types`.
enum AtomIndex : std::size_t {
  net_client_list,
  net_wm_state,
  net_wm_state_above,
  net_wm_state_stays_on_top,
  net_wm_window_type,
  net_wm_window_opacity,
  wm_state,
  first_type_atom,
};

// There are 7 named atoms and 15 window types, so the type bits run from 0 to 14; for example,
// index 14 (DIALOG) is bit 7.
constexpr std::array<std::string_view, 22> atom_names = {
    "_NET_CLIENT_LIST",
    "_NET_WM_STATE",
    "_NET_WM_STATE_ABOVE",
    "_NET_WM_STATE_STAYS_ON_TOP",
    "_NET_WM_WINDOW_TYPE",
    "_NET_WM_WINDOW_OPACITY",
    "WM_STATE",
    // In the order of WindowTypeBit.
    "_NET_WM_WINDOW_TYPE_NORMAL",
    "_NET_WM_WINDOW_TYPE_DOCK",
    "_NET_WM_WINDOW_TYPE_DESKTOP",
    "_NET_WM_WINDOW_TYPE_TOOLBAR",
    "_NET_WM_WINDOW_TYPE_MENU",
    "_NET_WM_WINDOW_TYPE_UTILITY",
    "_NET_WM_WINDOW_TYPE_SPLASH",
    "_NET_WM_WINDOW_TYPE_DIALOG",
    "_NET_WM_WINDOW_TYPE_DROPDOWN_MENU",
    "_NET_WM_WINDOW_TYPE_POPUP_MENU",
    "_NET_WM_WINDOW_TYPE_TOOLTIP",
    "_NET_WM_WINDOW_TYPE_NOTIFICATION",
    "_NET_WM_WINDOW_TYPE_COMBO",
    "_NET_WM_WINDOW_TYPE_DND",
    "_NET_WM_WINDOW_TYPE_PANEL",
};

// The values of a property reply as 32-bit items (atoms, windows, cardinals).
std::vector<std::uint32_t> items32(const xcb_get_property_reply_t* reply) {
  // An absent property or one of another format gives an empty list, so callers loop over nothing
  // rather than misreading bytes.
  if (reply == nullptr || reply->format != 32) return {};
  const auto* values = static_cast<const std::uint32_t*>(xcb_get_property_value(reply));
  // The value length is in bytes: three atoms at format 32 give 12 bytes, which is 3 items.
  const auto count = static_cast<std::size_t>(xcb_get_property_value_length(reply)) / 4;
  return {values, values + count};
}

// One connection to a server, and what it takes to scan its windows.
class Scanner {
 public:
  // `settle_in` waits until the server has answered every request sent so far, so that reading
  // their replies never waits; false when it could not.
  Scanner(xcb_connection_t* connection_in, std::function<bool()> settle_in)
      : connection(connection_in), settle(std::move(settle_in)) {
    // Only the first screen that the setup lists is followed; its root and pixel size are kept for
    // every scan.
    const xcb_setup_t* setup = xcb_get_setup(connection);
    const xcb_screen_t* screen = xcb_setup_roots_iterator(setup).data;
    root = screen->root;
    screen_width = screen->width_in_pixels;
    screen_height = screen->height_in_pixels;
  }

  // Atoms, extensions and the root's events; false when the server does not answer properly.
  bool set_up() {
    std::array<xcb_intern_atom_cookie_t, atom_names.size()> cookies{};
    for (std::size_t i = 0; i < atom_names.size(); ++i) {
      // Every intern is sent before any reply is read, so all the atoms and the XWAYLAND query
      // cost a single round trip.
      cookies[i] = xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(atom_names[i].size()),
                                   atom_names[i].data());
    }
    const auto xwayland_cookie = xcb_query_extension(connection, 8, "XWAYLAND");
    xcb_prefetch_extension_data(connection, &xcb_res_id);
    xcb_prefetch_extension_data(connection, &xcb_shape_id);
    // After this, every reply below is already queued, so the blocking `*_reply` calls return at
    // once.
    if (!settle()) return false;
    for (std::size_t i = 0; i < atom_names.size(); ++i) {
      Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(connection, cookies[i], nullptr));
      // A single missing atom fails the whole setup, because event filtering and every property
      // request index into `atoms`.
      if (!reply) return false;
      atoms[i] = reply->atom;
    }
    Reply<xcb_query_extension_reply_t> xwayland(
        xcb_query_extension_reply(connection, xwayland_cookie, nullptr));
    // XWAYLAND being present is what later marks the snapshot's coverage as xwayland.
    is_xwayland = xwayland && xwayland->present != 0;
    const auto* res = xcb_get_extension_data(connection, &xcb_res_id);
    has_res = res != nullptr && res->present != 0;
    const auto* shape = xcb_get_extension_data(connection, &xcb_shape_id);
    has_shape = shape != nullptr && shape->present != 0;
    // Extension events are numbered from the extension's base code; ShapeNotify arrives as
    // `first_event + XCB_SHAPE_NOTIFY`, which is matched in `changes_windows`.
    shape_event = has_shape ? shape->first_event : 0;
    // Substructure notify on the root reports top-level create, destroy, map, unmap, reparent and
    // configure events; property change catches updates to the root's `_NET_CLIENT_LIST`.
    const std::uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_change_window_attributes(connection, root, XCB_CW_EVENT_MASK, &mask);
    // Only a broken connection fails here; an error reply to the mask change is not looked at.
    return xcb_connection_has_error(connection) == 0;
  }

  // Whether an event says the windows may have changed; the windows whose own facts it changes
  // are asked about again on the next scan, the others' are kept.
  bool changes_windows(const xcb_generic_event_t& event) {
    // The high bit only marks an event sent by another client, so synthetic events are classified
    // like real ones.
    const std::uint8_t type = event.response_type & 0x7FU;
    switch (type) {
      case XCB_CREATE_NOTIFY:
      case XCB_DESTROY_NOTIFY:
      case XCB_MAP_NOTIFY:
      case XCB_UNMAP_NOTIFY:
      case XCB_REPARENT_NOTIFY:
        return true;
      case XCB_CONFIGURE_NOTIFY:
        // The frame's position is re-read on every scan anyway; marking the window stale makes the
        // scan also re-read the client's own size and properties.
        stale.insert(reinterpret_cast<const xcb_configure_notify_event_t&>(event).window);
        return true;
      case XCB_PROPERTY_NOTIFY: {
        const auto& property = reinterpret_cast<const xcb_property_notify_event_t&>(event);
        // Only the property names before `first_type_atom`, plus WM_CLASS, matter. The type atoms
        // are property values, not names, so they are excluded from this check.
        const bool relevant = std::find(atoms.begin(), atoms.begin() + first_type_atom,
                                        property.atom) != atoms.begin() + first_type_atom ||
                              property.atom == XCB_ATOM_WM_CLASS;
        if (relevant) stale.insert(property.window);
        return relevant;
      }
      default:
        // Unrelated events return false and leave the caller's dirty flag as it was.
        if (!has_shape || type != shape_event + XCB_SHAPE_NOTIFY) return false;
        stale.insert(reinterpret_cast<const xcb_shape_notify_event_t&>(event).affected_window);
        return true;
    }
  }

  // The facts of every mapped top-level window large enough to matter; nothing when the
  // connection failed on the way.
  std::optional<WindowSnapshot> scan();

  // A full round trip; false when the connection broke or the thread was told to stop.
  bool ping() { return settle(); }

 private:
  // The error is freed and ignored; callers treat a null reply as "unknown" and skip that fact.
  template <typename T>
  T* checked(T* reply, xcb_generic_error_t* error) {
    std::free(error);
    return reply;
  }

  xcb_get_property_cookie_t property(xcb_window_t window, std::size_t atom, xcb_atom_t type,
                                     std::uint32_t longs) {
    // `longs` counts 32-bit units read from offset 0, and the property is never deleted.
    return xcb_get_property(connection, 0, window, atoms[atom], type, 0, longs);
  }

  Reply<xcb_get_property_reply_t> property_reply(xcb_get_property_cookie_t cookie) {
    xcb_generic_error_t* error = nullptr;
    return Reply<xcb_get_property_reply_t>(
        checked(xcb_get_property_reply(connection, cookie, &error), error));
  }

  void watch(xcb_window_t window) {
    // Inserting into `watched` first means each window's event mask is set only once, however many
    // scans see it.
    if (!watched.insert(window).second) return;
    const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_change_window_attributes(connection, window, XCB_CW_EVENT_MASK, &mask);
    // Selecting shape input makes changes to the window's input region mark it stale through
    // `changes_windows`.
    if (has_shape) xcb_shape_select_input(connection, window, 1);
  }

  xcb_connection_t* connection;
  std::function<bool()> settle;
  xcb_window_t root = 0;
  std::uint32_t screen_width = 0;
  std::uint32_t screen_height = 0;
  std::array<xcb_atom_t, atom_names.size()> atoms{};
  bool is_xwayland = false;
  bool has_res = false;
  bool has_shape = false;
  std::uint8_t shape_event = 0;
  std::unordered_set<xcb_window_t> watched;
  // What the last scan learnt of each frame's client, kept until an event says it changed.
  std::unordered_map<xcb_window_t, WindowFacts> known;
  // Frames and clients named by events since the last successful scan; a failed scan keeps them.
  std::unordered_set<xcb_window_t> stale;
};

std::optional<WindowSnapshot> Scanner::scan() {
  xcb_generic_error_t* error = nullptr;
  const auto tree_cookie = xcb_query_tree(connection, root);
  // 65536 longs allows for up to 65536 managed clients in one reply.
  const auto list_cookie = property(root, net_client_list, XCB_ATOM_WINDOW, 65536);
  if (!settle()) return std::nullopt;
  Reply<xcb_query_tree_reply_t> tree(
      checked(xcb_query_tree_reply(connection, tree_cookie, &error), error));
  const auto list = property_reply(list_cookie);
  // A missing client list is tolerated (the WM_STATE round finds clients instead), but a missing
  // tree fails the scan.
  if (!tree) return std::nullopt;
  const std::vector<std::uint32_t> client_list = items32(list.get());
  const std::unordered_set<std::uint32_t> clients(client_list.begin(), client_list.end());

  const xcb_window_t* all = xcb_query_tree_children(tree.get());
  const auto count = static_cast<std::size_t>(xcb_query_tree_children_length(tree.get()));
  // QueryTree lists children from the bottom of the stack up, so skipping the start keeps the
  // topmost windows. For example, 3000 children give `first` = 952, and windows 952 to 2999 are
  // looked at.
  const std::size_t first = count > most_windows ? count - most_windows : 0;

  // First round: what each top-level window is, where, and what it holds.
  struct Top {
    xcb_window_t frame;
    xcb_get_window_attributes_cookie_t attributes;
    xcb_get_geometry_cookie_t geometry;
    xcb_query_tree_cookie_t tree;
  };
  std::vector<Top> tops;
  tops.reserve(count - first);
  for (std::size_t i = first; i < count; ++i) {
    // Three requests per window, all answered by the single settle that follows.
    tops.push_back({all[i], xcb_get_window_attributes(connection, all[i]),
                    xcb_get_geometry(connection, all[i]), xcb_query_tree(connection, all[i])});
  }
  if (!settle()) return std::nullopt;
  struct Candidate {
    WindowFacts facts;
    std::vector<xcb_window_t> inner;  // the frame's children, when the client is not known yet
    bool client_known = false;
  };
  std::vector<Candidate> candidates;
  for (const Top& top : tops) {
    error = nullptr;
    Reply<xcb_get_window_attributes_reply_t> attributes(
        checked(xcb_get_window_attributes_reply(connection, top.attributes, &error), error));
    error = nullptr;
    Reply<xcb_get_geometry_reply_t> geometry(
        checked(xcb_get_geometry_reply(connection, top.geometry, &error), error));
    error = nullptr;
    Reply<xcb_query_tree_reply_t> inner(
        checked(xcb_query_tree_reply(connection, top.tree, &error), error));
    // All three replies are read before any skip, so no reply for this window is left waiting in
    // the connection.
    if (!attributes || !geometry || attributes->map_state != XCB_MAP_STATE_VIEWABLE) continue;
    // Smaller than the smallest overlay even with its frame: nothing more to ask.
    const std::uint32_t width = geometry->width;
    const std::uint32_t height = geometry->height;
    // Each side is 16-bit, so the product cannot overflow. For example, 200×79 = 15,800 is skipped
    // while 200×80 = 16,000 is kept.
    if (width < 32 || height < 32 || width * height < 16'000) continue;
    Candidate candidate;
    WindowFacts& facts = candidate.facts;
    // The client starts as the frame, and the sizes start as the frame's; a distinct client's own
    // geometry replaces them in the third round.
    facts.frame = facts.client = top.frame;
    facts.x = geometry->x;
    facts.y = geometry->y;
    facts.frame_width = facts.width = width;
    facts.frame_height = facts.height = height;
    facts.depth = geometry->depth;
    facts.override_redirect = attributes->override_redirect != 0;
    // Override-redirect windows are never reparented, so they are their own client; a top-level
    // window in the manager's list is too.
    candidate.client_known = facts.override_redirect || clients.contains(top.frame);
    if (inner && !candidate.client_known) {
      const xcb_window_t* kids = xcb_query_tree_children(inner.get());
      const auto kid_count = static_cast<std::size_t>(xcb_query_tree_children_length(inner.get()));
      // The first child found in the client list wins.
      for (std::size_t i = 0; i < kid_count && !candidate.client_known; ++i) {
        if (clients.contains(kids[i])) {
          facts.client = kids[i];
          candidate.client_known = true;
        }
      }
      if (!candidate.client_known) {
        // At most 16 children are carried into the WM_STATE round, which bounds that round's
        // requests per frame.
        candidate.inner.assign(kids, kids + std::min<std::size_t>(kid_count, 16));
      }
    }
    candidates.push_back(std::move(candidate));
  }
  if (xcb_connection_has_error(connection) != 0) return std::nullopt;

  // Second round, without the window manager's list: the window that carries WM_STATE is the
  // client, the frame itself first.
  struct StateAsk {
    std::size_t candidate;
    xcb_window_t window;
    xcb_get_property_cookie_t cookie;
  };
  std::vector<StateAsk> asks;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (candidates[i].client_known) continue;
    asks.push_back({i, candidates[i].facts.frame,
                    property(candidates[i].facts.frame, wm_state, XCB_ATOM_ANY, 0)});
    for (const xcb_window_t kid : candidates[i].inner) {
      asks.push_back({i, kid, property(kid, wm_state, XCB_ATOM_ANY, 0)});
    }
  }
  // With every client already known, no round trip is spent.
  if (!asks.empty() && !settle()) return std::nullopt;
  for (const StateAsk& ask : asks) {
    const auto reply = property_reply(ask.cookie);
    Candidate& candidate = candidates[ask.candidate];
    // Asks are ordered frame first, then children in tree order, so the earliest window carrying
    // WM_STATE becomes the client. With none, the frame stays its own client.
    if (reply && reply->type != XCB_ATOM_NONE && !candidate.client_known) {
      candidate.facts.client = ask.window;
      candidate.client_known = true;
    }
  }

  // Third round: what the server knows of each client.
  struct ClientAsk {
    xcb_get_property_cookie_t state, type, opacity, frame_opacity, wm_class;
    xcb_get_geometry_cookie_t geometry;
    std::optional<xcb_shape_get_rectangles_cookie_t> input;
    std::optional<xcb_res_query_client_ids_cookie_t> owner;
  };
  std::vector<ClientAsk> client_asks;
  client_asks.reserve(candidates.size());
  // Cached candidates still get an empty ClientAsk, so `client_asks[i]` always lines up with
  // `candidates[i]`.
  std::vector<bool> kept(candidates.size(), false);
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    Candidate& candidate = candidates[i];
    const xcb_window_t client = candidate.facts.client;
    const xcb_window_t frame = candidate.facts.frame;
    ClientAsk ask{};
    const auto before = known.find(frame);
    // The cache is reused only when the same frame still holds the same client and no event since
    // named either of them.
    if (before != known.end() && before->second.client == client && !stale.contains(frame) &&
        !stale.contains(client)) {
      // Nothing said it changed: the client's facts stand, the frame's place is fresh.
      const WindowFacts& old = before->second;
      WindowFacts& facts = candidate.facts;
      facts.owner_pid = old.owner_pid;
      facts.wm_class = old.wm_class;
      facts.above = old.above;
      facts.types = old.types;
      facts.opacity = old.opacity;
      facts.input = old.input;
      // When the frame is the client, the geometry just read is already the client's own.
      if (frame != client) {
        facts.width = old.width;
        facts.height = old.height;
        facts.depth = old.depth;
      }
      kept[i] = true;
      client_asks.push_back(ask);
      continue;
    }
    // Up to 64 atoms each.
    ask.state = property(client, net_wm_state, XCB_ATOM_ATOM, 64);
    ask.type = property(client, net_wm_window_type, XCB_ATOM_ATOM, 64);
    ask.opacity = property(client, net_wm_window_opacity, XCB_ATOM_CARDINAL, 1);
    // When the frame is the client, `frame_opacity` stays zero-initialised; its zero sequence
    // marks it as never asked.
    if (frame != client)
      ask.frame_opacity = property(frame, net_wm_window_opacity, XCB_ATOM_CARDINAL, 1);
    ask.wm_class =
        xcb_get_property(connection, 0, client, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 64);
    if (frame != client) ask.geometry = xcb_get_geometry(connection, client);
    if (has_shape) ask.input = xcb_shape_get_rectangles(connection, client, XCB_SHAPE_SK_INPUT);
    if (has_res) {
      xcb_res_client_id_spec_t spec{client, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
      // Asks the server which local process id owns the client's connection.
      ask.owner = xcb_res_query_client_ids(connection, 1, &spec);
    }
    client_asks.push_back(ask);
  }
  // A failed settle drops the whole scan; `known`, `stale` and `watched` keep their old contents.
  if (!settle()) return std::nullopt;
  WindowSnapshot snapshot;
  snapshot.screen_width = screen_width;
  snapshot.screen_height = screen_height;
  std::unordered_set<xcb_window_t> seen;
  std::unordered_map<xcb_window_t, WindowFacts> learnt;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    WindowFacts& facts = candidates[i].facts;
    const ClientAsk& ask = client_asks[i];
    if (kept[i]) {
      seen.insert(facts.client);
      seen.insert(facts.frame);
      learnt.emplace(facts.frame, facts);
      snapshot.windows.push_back(std::move(facts));
      continue;
    }
    for (const std::uint32_t atom : items32(property_reply(ask.state).get())) {
      facts.above = facts.above || atom == atoms[net_wm_state_above] ||
                    atom == atoms[net_wm_state_stays_on_top];
    }
    for (const std::uint32_t atom : items32(property_reply(ask.type).get())) {
      for (std::size_t bit = 0; first_type_atom + bit < atoms.size(); ++bit) {
        // For example, a type list holding only DIALOG sets bit 7, so `types` becomes 0x80.
        if (atom == atoms[first_type_atom + bit]) facts.types |= 1U << bit;
      }
    }
    for (const auto cookie : {ask.opacity, ask.frame_opacity}) {
      if (cookie.sequence == 0) continue;
      const auto values = items32(property_reply(cookie).get());
      if (!values.empty())
        facts.opacity = std::min(facts.opacity.value_or(values.front()), values.front());
    }
    if (const auto wm_class = property_reply(ask.wm_class); wm_class && wm_class->format == 8) {
      const auto* bytes = static_cast<const char*>(xcb_get_property_value(wm_class.get()));
      const std::string_view text(
          bytes, static_cast<std::size_t>(xcb_get_property_value_length(wm_class.get())));
      // "instance\0class\0": the class is the second piece.
      const std::size_t nul = text.find('\0');
      // For example, "xterm\0XTerm\0" gives "XTerm"; text without a NUL leaves `wm_class`
      // untouched.
      if (nul != std::string_view::npos) {
        const std::string_view rest = text.substr(nul + 1);
        facts.wm_class.assign(rest.substr(0, rest.find('\0')));
      }
    }
    if (ask.geometry.sequence != 0) {
      error = nullptr;
      Reply<xcb_get_geometry_reply_t> geometry(
          checked(xcb_get_geometry_reply(connection, ask.geometry, &error), error));
      // If the client's geometry fails, the frame's size and depth from the first round remain.
      if (geometry) {
        facts.width = geometry->width;
        facts.height = geometry->height;
        facts.depth = geometry->depth;
      }
    }
    if (ask.input) {
      error = nullptr;
      Reply<xcb_shape_get_rectangles_reply_t> input(
          checked(xcb_shape_get_rectangles_reply(connection, *ask.input, &error), error));
      if (input) {
        const xcb_rectangle_t* rectangles = xcb_shape_get_rectangles_rectangles(input.get());
        const int rectangle_count = xcb_shape_get_rectangles_rectangles_length(input.get());
        WindowFacts::InputShape shape;
        std::int32_t left = 0, top = 0, right = 0, bottom = 0;
        for (int r = 0; r < rectangle_count; ++r) {
          const xcb_rectangle_t& rectangle = rectangles[r];
          shape.area += std::uint64_t{rectangle.width} * rectangle.height;
          // The sums are 32-bit because an int16 x plus a uint16 width can exceed the 16-bit
          // range.
          const std::int32_t x2 = rectangle.x + std::int32_t{rectangle.width};
          const std::int32_t y2 = rectangle.y + std::int32_t{rectangle.height};
          if (r == 0) {
            left = rectangle.x;
            top = rectangle.y;
            right = x2;
            bottom = y2;
          } else {
            left = std::min<std::int32_t>(left, rectangle.x);
            top = std::min<std::int32_t>(top, rectangle.y);
            right = std::max(right, x2);
            bottom = std::max(bottom, y2);
          }
        }
        // This is the bounding box of all rectangles. For example, (0,0,10,10) and (20,5,5,10)
        // give an area of 150 and a 25×15 box. An empty list gives 0×0 with area 0.
        shape.width = static_cast<std::uint32_t>(right - left);
        shape.height = static_cast<std::uint32_t>(bottom - top);
        facts.input = shape;
      }
    }
    if (ask.owner) {
      error = nullptr;
      Reply<xcb_res_query_client_ids_reply_t> owner(
          checked(xcb_res_query_client_ids_reply(connection, *ask.owner, &error), error));
      if (owner) {
        // Every id is scanned, and the last one carrying a non-empty pid value wins.
        for (auto ids = xcb_res_query_client_ids_ids_iterator(owner.get()); ids.rem > 0;
             xcb_res_client_id_value_next(&ids)) {
          if ((ids.data->spec.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID) == 0 ||
              xcb_res_client_id_value_value_length(ids.data) < 1) {
            continue;
          }
          facts.owner_pid = *xcb_res_client_id_value_value(ids.data);
        }
      }
    }
    // Both windows are watched, so a later property or shape change on either marks this candidate
    // stale.
    watch(facts.client);
    seen.insert(facts.client);
    if (facts.frame != facts.client) {
      watch(facts.frame);
      seen.insert(facts.frame);
    }
    learnt.emplace(facts.frame, facts);
    snapshot.windows.push_back(std::move(facts));
  }
  // Frames absent from this scan drop out of the cache.
  known = std::move(learnt);
  stale.clear();
  // Windows gone from the scan need no watching; the server forgets destroyed ones by itself.
  std::erase_if(watched, [&seen](xcb_window_t window) { return !seen.contains(window); });
  // Sends the queued event-mask requests without waiting for any answer.
  xcb_flush(connection);
  if (xcb_connection_has_error(connection) != 0) return std::nullopt;
  snapshot.coverage = is_xwayland ? WindowCoverage::xwayland : WindowCoverage::x11;
  return snapshot;
}

}  // namespace

WindowSource::WindowSource(std::optional<std::string> display_in, bool wayland_in,
                           ServedSource* companion_in)
    : display(std::move(display_in)), wayland(wayland_in), companion(companion_in) {
  // The eventfd is what the destructor writes to, and it sits in every poll, so a stop request
  // ends any wait.
  wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  auto none = std::make_shared<WindowSnapshot>();
  none->reason = "the X server has not been reached yet";
  // Readers get this placeholder until the worker publishes, so `latest` is never null.
  latest = std::move(none);
  // The thread starts last, after every member it uses is set.
  worker = std::thread([this] { run(); });
}

WindowSource::~WindowSource() {
  {
    std::lock_guard lock(mutex);
    // `stop` and the shutdown happen under the same lock that `run` takes before publishing
    // `connection_fd`. Either the fd is shut down here, or `run` sees `stop` and disconnects.
    stop = true;
    // A wait for a reply ends when the connection does.
    if (connection_fd >= 0) shutdown(connection_fd, SHUT_RDWR);
  }
  // The write makes `wake_fd` readable, so a pending poll returns and then sees `stop`.
  if (wake_fd >= 0) {
    const std::uint64_t one = 1;
    (void)!write(wake_fd, &one, sizeof one);
  }
  // `close` must wait for the join, because the worker still polls `wake_fd`.
  worker.join();
  if (wake_fd >= 0) close(wake_fd);
}

std::shared_ptr<const WindowSnapshot> WindowSource::snapshot() const {
  std::shared_ptr<const WindowSnapshot> current;
  {
    std::lock_guard lock(mutex);
    // Only the pointer is copied under the lock; the snapshot itself is immutable.
    current = latest;
  }
  const std::int64_t since = waiting_since.load(std::memory_order_relaxed);
  // A wait on the server that started longer than `silent_server_ns` ago is reported as an empty
  // snapshot. It carries the current generation, because it is not a new publication.
  if (since != 0 && monotonic_nanoseconds() - since > silent_server_ns) {
    auto silent = std::make_shared<WindowSnapshot>();
    silent->reason = "the X server does not answer";
    silent->generation = current->generation;
    return silent;
  }
  return current;
}

void WindowSource::publish(WindowSnapshot snapshot) {
  auto shared = std::make_shared<WindowSnapshot>(std::move(snapshot));
  std::lock_guard lock(mutex);
  // Numbering and swapping happen under one lock, so generations rise in the order in which
  // snapshots become visible.
  shared->generation = ++generation;
  latest = std::move(shared);
}

void WindowSource::publish_none(std::string reason) {
  WindowSnapshot none;
  none.reason = std::move(reason);
  publish(std::move(none));
}

bool WindowSource::pause(int seconds) {
  const std::int64_t until = monotonic_nanoseconds() + std::int64_t{seconds} * 1'000'000'000;
  for (;;) {
    // fd -1 is ignored by poll, so only the wake fd and the companion can end the wait early.
    // Returns false only on stop.
    if (wait(-1, 0, until) < 0) return false;
    // Serving the companion can end a wait before the deadline, hence the loop.
    if (monotonic_nanoseconds() >= until) return true;
  }
}

int WindowSource::wait(int fd, short events, std::int64_t until_ns) {
  // poll skips negative descriptors, so an unused slot costs nothing.
  std::array<pollfd, 3> waits{{{wake_fd, POLLIN, 0}, {fd, events, 0}, {-1, 0, 0}}};
  std::int64_t deadline = until_ns;
  if (companion != nullptr) {
    waits[2].fd = companion->wait_fd();
    waits[2].events = companion->wait_events();
    deadline = std::min(deadline, companion->deadline_ns());
  }
  const std::int64_t now = monotonic_nanoseconds();
  int timeout = -1;
  if (deadline != INT64_MAX) {
    timeout = static_cast<int>(
        std::clamp<std::int64_t>((deadline - now + 999'999) / 1'000'000, 0, INT_MAX));
  }
  const int ready = ::poll(waits.data(), waits.size(), timeout);
  {
    std::lock_guard lock(mutex);
    // `stop` is checked after every poll, whatever woke it.
    if (stop) return -1;
  }
  if (companion != nullptr) {
    const std::int64_t after = monotonic_nanoseconds();
    // The companion is served when its descriptor is ready or its deadline has passed, with its
    // events or 0.
    if ((ready > 0 && waits[2].revents != 0) || after >= companion->deadline_ns()) {
      companion->serve(ready > 0 ? waits[2].revents : 0, after);
    }
  }
  // Returns the given fd's events; 0 when poll timed out, failed, or only the other descriptors
  // were ready; -1 on stop.
  return ready > 0 ? waits[1].revents : 0;
}

bool WindowSource::settle(xcb_connection_t* connection) {
  // X replies arrive in request order, so once this marker's reply is in, every earlier request
  // has been answered.
  const xcb_get_input_focus_cookie_t marker = xcb_get_input_focus(connection);
  xcb_flush(connection);
  const int fd = xcb_get_file_descriptor(connection);
  for (;;) {
    void* reply = nullptr;
    xcb_generic_error_t* error = nullptr;
    // Nonzero once the marker's reply or error has arrived; either one is discarded.
    const int answered = xcb_poll_for_reply(connection, marker.sequence, &reply, &error);
    std::free(reply);
    std::free(error);
    if (xcb_connection_has_error(connection) != 0) return false;
    if (answered != 0) return true;
    // No deadline of its own, but a companion deadline can end the wait; the loop then polls for
    // the reply again.
    if (wait(fd, POLLIN, INT64_MAX) < 0) return false;
  }
}

void WindowSource::run() {
  // The companion's first look never waits, and comes before any wait on the X server.
  if (companion != nullptr) companion->serve(0, monotonic_nanoseconds());
  const DisplayChoice choice = choose_display(display ? display->c_str() : nullptr);
  if (!choice.display) {
    // Nothing will change that: the variable is the process's own. The companion is still
    // served.
    publish_none(std::string(choice.reason));
    // Runs only to keep serving the companion, until stop makes pause return false.
    while (pause(3600)) {
    }
    return;
  }
  for (;;) {
    // libxcb waits for the server's setup without end: a probe, waited for here, shows first that
    // the server answers, so that a stopped one holds up neither this thread nor the companion.
    if (const int probe = open_display_probe(*choice.display); probe >= 0) {
      const std::int64_t until = monotonic_nanoseconds() + silent_server_ns;
      int ready = 0;
      while (ready == 0 && monotonic_nanoseconds() < until) ready = wait(probe, POLLIN, until);
      close(probe);
      // A negative result means stop.
      if (ready < 0) return;
      if (ready == 0) {
        publish_none("the X server does not answer");
        if (!pause(reconnect_after_s)) return;
        continue;
      }
    }
    // Each blocking X call is bracketed by `waiting_since`, so `snapshot()` can report a silent
    // server while this thread is stuck.
    waiting_since.store(monotonic_nanoseconds());
    DisplayConnection opened = connect_display(*choice.display);
    waiting_since.store(0);
    if (opened.connection == nullptr) {
      publish_none(std::move(opened.reason));
      if (!pause(reconnect_after_s)) return;
      continue;
    }
    xcb_connection_t* connection = opened.connection;
    {
      std::lock_guard lock(mutex);
      if (stop) {
        xcb_disconnect(connection);
        return;
      }
      // Published under the lock so that the destructor can shut it down.
      connection_fd = xcb_get_file_descriptor(connection);
    }
    // The scanner's settle goes through this source's `wait`, so the companion is still served
    // during a scan.
    Scanner scanner(connection, [this, connection] { return settle(connection); });
    waiting_since.store(monotonic_nanoseconds());
    bool alive = scanner.set_up();
    waiting_since.store(0);
    // Dirty from the start with `last_scan` at 0, so the first scan runs right after setup.
    bool dirty = true;
    std::int64_t last_scan = 0;
    std::int64_t last_heard = monotonic_nanoseconds();
    const int fd = xcb_get_file_descriptor(connection);
    while (alive) {
      const std::int64_t now = monotonic_nanoseconds();
      if (dirty && now - last_scan >= std::int64_t{scan_spacing_ms} * 1'000'000) {
        waiting_since.store(now);
        auto scanned = scanner.scan();
        waiting_since.store(0);
        last_scan = last_heard = monotonic_nanoseconds();
        if (!scanned) break;
        // Under Wayland the coverage is xwayland, whatever the extension query found.
        if (wayland) scanned->coverage = WindowCoverage::xwayland;
        publish(std::move(*scanned));
        dirty = false;
      }
      // With a scan due, the server's events wait in the socket until it: a busy desktop wakes
      // the thread once a scan, not once an event.
      const std::int64_t until = dirty ? last_scan + std::int64_t{scan_spacing_ms} * 1'000'000
                                       : last_heard + std::int64_t{ping_after_ms} * 1'000'000;
      // While a scan is due, fd -1 keeps the X socket out of the poll until the spacing has
      // passed.
      const int ready = wait(dirty ? -1 : fd, POLLIN, until);
      if (ready < 0) break;
      if (ready == 0) {
        // A zero result can come from the companion waking the poll; the server is pinged only
        // once the quiet period is really over.
        if (!dirty && monotonic_nanoseconds() >= until) {
          // Quiet for a while: does the server still answer?
          waiting_since.store(monotonic_nanoseconds());
          alive = scanner.ping();
          waiting_since.store(0);
          last_heard = monotonic_nanoseconds();
        }
        continue;
      }
      last_heard = monotonic_nanoseconds();
      // Drains every queued event, and any single changing event makes a scan due.
      while (xcb_generic_event_t* event = xcb_poll_for_event(connection)) {
        const bool changed = scanner.changes_windows(*event);
        dirty = dirty || changed;
        std::free(event);
      }
      if (xcb_connection_has_error(connection) != 0) alive = false;
    }
    {
      std::lock_guard lock(mutex);
      // Cleared before disconnecting, so the destructor never shuts down a closed or reused
      // descriptor.
      connection_fd = -1;
    }
    xcb_disconnect(connection);
    {
      std::lock_guard lock(mutex);
      if (stop) return;
    }
    // Readers learn of the loss at once, instead of keeping the last window list.
    publish_none("the connection to the X server was lost");
    if (!pause(reconnect_after_s)) return;
  }
}

namespace {

// The process's connected sources: one thread follows the X server and serves the audio source
// in the same wait. Never destroyed: the thread lives as long as the process.
struct ConnectedSources {
  // `audio` is declared before `windows`, so it is built first and the pointer handed to `windows`
  // points at a complete source.
  AudioSource audio;
  WindowSource windows;

  static std::optional<std::string> variable(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
  }
  ConnectedSources()
      : audio(variable("PIPEWIRE_REMOTE"), variable("XDG_RUNTIME_DIR")),
        windows(variable("DISPLAY"), !variable("WAYLAND_DISPLAY").value_or("").empty(), &audio) {}
};

ConnectedSources& connected_sources() {
  // Static initialisation runs once even with concurrent callers; the first caller constructs both
  // sources and starts the worker thread.
  static ConnectedSources* const sources = new ConnectedSources();
  return *sources;
}

}  // namespace

std::shared_ptr<const WindowSnapshot> read_windows() {
  // The first read of either source starts both of them.
  return connected_sources().windows.snapshot();
}

std::shared_ptr<const AudioSnapshot> read_audio() { return connected_sources().audio.snapshot(); }

}  // namespace sidecar
