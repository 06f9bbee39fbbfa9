/*
 * Scans the top-level windows of the first screen in rounds that never block on one request at a
 * time. Each step sends a batch of requests and returns a Round: await when the next step must
 * read replies, next when nothing was asked, again when ask_about_changed_clients must run once
 * more, lost when the connection has failed. Set-up interns atoms and learns which extensions
 * exist. A scan then lists the root's children, reads each one's attributes, finds the client
 * window inside each frame over as many search rounds as needed, and asks only about clients not
 * kept from the last scan. build_facts turns all of this into a WindowSnapshot. Across scans,
 * `known` holds the last facts by frame and `stale` holds the windows that events marked as
 * changed.
 */
#include "host/x11/window_scanner.h"

#include <xcb/xcbext.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <span>
#include <utility>

namespace sidecar {
namespace {

// The most top-level windows one scan looks at, from the top of the stack: a client that makes
// windows without end cannot make a scan without end.
constexpr std::size_t most_windows = 2048;

// Frees what libxcb allocated for a reply or an error.
struct FreeReply {
  // libxcb allocates replies and errors with malloc, so they are released with free rather than
  // delete.
  void operator()(void* reply) const { std::free(reply); }
};
template <typename T>
using Reply = std::unique_ptr<T, FreeReply>;

// A reply whose error, if any, is dropped: a window that went away has no facts.
template <typename T, typename Cookie, typename Read>
Reply<T> reply_of(xcb_connection_t* connection, Cookie cookie, Read read) {
  // When the request fails, libxcb returns a null reply and fills `error`. Freeing it here leaves
  // an empty Reply, and callers treat that as a window with no facts.
  xcb_generic_error_t* error = nullptr;
  Reply<T> reply(read(connection, cookie, &error));
  std::free(error);
  return reply;
}

// These index both `atom_names` and `atoms`. The type atoms start at first_type_atom (9), so
// WindowTypeBit bit b is found at index 9 + b. The two selections sit side by side, so holders[i]
// reads wm_selection + i.
enum AtomIndex : std::size_t {
  net_client_list,
  net_wm_state,
  net_wm_state_above,
  net_wm_state_stays_on_top,
  net_wm_window_type,
  net_wm_window_opacity,
  wm_state,
  wm_selection,          // the window manager's, of the first screen
  compositor_selection,  // the compositing manager's, of the first screen
  first_type_atom,
};

// There are 9 named atoms followed by 15 window types, 24 in all. Reordering these entries would
// break the bit mapping in read_client.
constexpr std::array<std::string_view, 24> atom_names = {
    "_NET_CLIENT_LIST",
    "_NET_WM_STATE",
    "_NET_WM_STATE_ABOVE",
    "_NET_WM_STATE_STAYS_ON_TOP",
    "_NET_WM_WINDOW_TYPE",
    "_NET_WM_WINDOW_OPACITY",
    "WM_STATE",
    "WM_S0",
    "_NET_WM_CM_S0",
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
  // A missing reply or a format other than 32 yields no items. The value length is in bytes, so a
  // list of 3 windows is 12 bytes and gives 3 items.
  if (reply == nullptr || reply->format != 32) return {};
  const auto* values = static_cast<const std::uint32_t*>(xcb_get_property_value(reply));
  const auto count = static_cast<std::size_t>(xcb_get_property_value_length(reply)) / 4;
  return {values, values + count};
}

Reply<xcb_get_property_reply_t> property_reply(xcb_connection_t* connection,
                                               xcb_get_property_cookie_t cookie) {
  return reply_of<xcb_get_property_reply_t>(connection, cookie, xcb_get_property_reply);
}

// The class part of a WM_CLASS value, "instance\0class\0".
std::string class_of(const xcb_get_property_reply_t& reply) {
  // For "xterm\0XTerm\0" this returns "XTerm". When there is no NUL at all the result is empty.
  // When the class has no closing NUL, the rest of the bytes is taken.
  const auto* bytes = static_cast<const char*>(xcb_get_property_value(&reply));
  const std::string_view text(bytes,
                              static_cast<std::size_t>(xcb_get_property_value_length(&reply)));
  const std::size_t nul = text.find('\0');
  if (nul == std::string_view::npos) return {};
  const std::string_view rest = text.substr(nul + 1);
  return std::string(rest.substr(0, rest.find('\0')));
}

// The area an input shape covers and the rectangle that bounds it.
WindowFacts::InputShape shape_of(const xcb_shape_get_rectangles_reply_t& reply) {
  const xcb_rectangle_t* rectangles = xcb_shape_get_rectangles_rectangles(&reply);
  const int rectangle_count = xcb_shape_get_rectangles_rectangles_length(&reply);
  WindowFacts::InputShape shape;
  // With no rectangles, all four edges stay 0, so width, height and area are all 0.
  std::int32_t left = 0, top = 0, right = 0, bottom = 0;
  for (int r = 0; r < rectangle_count; ++r) {
    const xcb_rectangle_t& rectangle = rectangles[r];
    // Overlapping rectangles are counted twice. For example, (0,0,10x10) and (20,0,5x5) give an
    // area of 125, a width of 25 and a height of 10.
    shape.area += std::uint64_t{rectangle.width} * rectangle.height;
    // The edges are computed in 32 bits because a 16-bit x plus a 16-bit width can exceed the
    // range of int16.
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
  shape.width = static_cast<std::uint32_t>(right - left);
  shape.height = static_cast<std::uint32_t>(bottom - top);
  return shape;
}

// The client's process as the server's X-Resource extension knows it.
std::optional<std::uint32_t> pid_of(const xcb_res_query_client_ids_reply_t& reply) {
  std::optional<std::uint32_t> pid;
  for (auto ids = xcb_res_query_client_ids_ids_iterator(&reply); ids.rem > 0;
       xcb_res_client_id_value_next(&ids)) {
    // Only LOCAL_CLIENT_PID entries that carry a value count. If several match, the last one wins;
    // if none does, the result is nothing.
    if ((ids.data->spec.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID) == 0 ||
        xcb_res_client_id_value_value_length(ids.data) < 1) {
      continue;
    }
    pid = *xcb_res_client_id_value_value(ids.data);
  }
  return pid;
}

}  // namespace

WindowScanner::WindowScanner(xcb_connection_t* connection_in) : connection(connection_in) {
  // Only the first screen is used. The root and the screen size come from the connection setup and
  // are never read again.
  const xcb_setup_t* setup = xcb_get_setup(connection);
  const xcb_screen_t* screen = xcb_setup_roots_iterator(setup).data;
  root = screen->root;
  screen_width = screen->width_in_pixels;
  screen_height = screen->height_in_pixels;
}

WindowScanner::Round WindowScanner::ask_set_up() {
  // only_if_exists is 0, so the server creates any atom it does not have yet, and every name gets
  // an atom. All requests go out before any reply is read.
  for (std::size_t i = 0; i < atom_names.size(); ++i) {
    atom_cookies[i] = xcb_intern_atom(
        connection, 0, static_cast<std::uint16_t>(atom_names[i].size()), atom_names[i].data());
  }
  // The 8 is the length of "XWAYLAND".
  xwayland_cookie = xcb_query_extension(connection, 8, "XWAYLAND");
  // The prefetch lets finish_set_up read both extensions' data from what has already arrived.
  xcb_prefetch_extension_data(connection, &xcb_res_id);
  xcb_prefetch_extension_data(connection, &xcb_shape_id);
  return xcb_connection_has_error(connection) == 0 ? Round::await : Round::lost;
}

WindowScanner::Round WindowScanner::finish_set_up() {
  for (std::size_t i = 0; i < atom_names.size(); ++i) {
    const auto reply =
        reply_of<xcb_intern_atom_reply_t>(connection, atom_cookies[i], xcb_intern_atom_reply);
    // A failed intern leaves the atom table incomplete, so the connection is treated as lost.
    if (!reply) return Round::lost;
    atoms[i] = reply->atom;
  }
  const auto xwayland =
      reply_of<xcb_query_extension_reply_t>(connection, xwayland_cookie, xcb_query_extension_reply);
  is_xwayland = xwayland && xwayland->present != 0;
  const auto* res = xcb_get_extension_data(connection, &xcb_res_id);
  has_res = res != nullptr && res->present != 0;
  const auto* shape = xcb_get_extension_data(connection, &xcb_shape_id);
  has_shape = shape != nullptr && shape->present != 0;
  shape_event = has_shape ? shape->first_event : 0;
  // Substructure events report windows being created, mapped, moved and reparented under the root.
  // Property changes report updates to _NET_CLIENT_LIST.
  const std::uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_PROPERTY_CHANGE;
  xcb_change_window_attributes(connection, root, XCB_CW_EVENT_MASK, &mask);
  return xcb_connection_has_error(connection) == 0 ? Round::next : Round::lost;
}

bool WindowScanner::changes_windows(const xcb_generic_event_t& event) {
  // Masking 0x7F clears the bit that marks an event as sent by a client, so sent events are
  // matched too.
  const std::uint8_t type = event.response_type & 0x7FU;
  switch (type) {
    case XCB_CREATE_NOTIFY:
    case XCB_DESTROY_NOTIFY:
    case XCB_MAP_NOTIFY:
    case XCB_UNMAP_NOTIFY:
    case XCB_REPARENT_NOTIFY:
      return true;
    case XCB_CONFIGURE_NOTIFY:
      stale.insert(reinterpret_cast<const xcb_configure_notify_event_t&>(event).window);
      return true;
    case XCB_PROPERTY_NOTIFY: {
      const auto& property = reinterpret_cast<const xcb_property_notify_event_t&>(event);
      // The relevant atoms are the seven indexed before wm_selection, together with WM_CLASS. Type
      // atoms are property values, not property names, so they are not searched here.
      const bool relevant = std::find(atoms.begin(), atoms.begin() + wm_selection, property.atom) !=
                                atoms.begin() + wm_selection ||
                            property.atom == XCB_ATOM_WM_CLASS;
      if (relevant) stale.insert(property.window);
      return relevant;
    }
    default:
      // A SHAPE notify arrives numbered from the extension's first event, so its type is
      // shape_event + XCB_SHAPE_NOTIFY.
      if (!has_shape || type != shape_event + XCB_SHAPE_NOTIFY) return false;
      stale.insert(reinterpret_cast<const xcb_shape_notify_event_t&>(event).affected_window);
      return true;
  }
}

xcb_get_property_cookie_t WindowScanner::property(xcb_window_t window, std::size_t atom,
                                                  xcb_atom_t type, std::uint32_t longs) {
  // The length is in 32-bit units from offset 0, and the property is not deleted.
  return xcb_get_property(connection, 0, window, atoms[atom], type, 0, longs);
}

void WindowScanner::watch(xcb_window_t window) {
  // Each window is selected once. watched records which windows already have PropertyChange and
  // shape input set.
  if (!watched.insert(window).second) return;
  const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
  xcb_change_window_attributes(connection, window, XCB_CW_EVENT_MASK, &mask);
  if (has_shape) xcb_shape_select_input(connection, window, 1);
}

WindowScanner::Round WindowScanner::list_tree() {
  tree_cookie = xcb_query_tree(connection, root);
  // 65536 longs is the largest client list this reads.
  list_cookie = property(root, net_client_list, XCB_ATOM_WINDOW, 65536);
  // holders[0] follows WM_S0 and holders[1] follows _NET_WM_CM_S0, which is how build_facts reads
  // them.
  for (std::size_t i = 0; i < holders.size(); ++i) {
    holders[i].owner = xcb_get_selection_owner(connection, atoms[wm_selection + i]);
  }
  return xcb_connection_has_error(connection) == 0 ? Round::await : Round::lost;
}

WindowScanner::Round WindowScanner::ask_about_top_windows() {
  const auto tree = reply_of<xcb_query_tree_reply_t>(connection, tree_cookie, xcb_query_tree_reply);
  const auto list = property_reply(connection, list_cookie);
  // A missing client list is tolerated, since items32 makes it empty. Without the root's tree
  // there is nothing to scan.
  if (!tree) return Round::lost;
  for (Holder& holder : holders) {
    const auto owner = reply_of<xcb_get_selection_owner_reply_t>(connection, holder.owner,
                                                                 xcb_get_selection_owner_reply);
    // The pids are cleared each scan, so a selection that lost its owner reports nothing.
    holder.pid.reset();
    holder.asked_pid.reset();
    if (owner && owner->owner != XCB_NONE && has_res) {
      xcb_res_client_id_spec_t spec{owner->owner, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
      holder.asked_pid = xcb_res_query_client_ids(connection, 1, &spec);
    }
  }
  const std::vector<std::uint32_t> client_list = items32(list.get());
  managed_clients = {client_list.begin(), client_list.end()};
  const xcb_window_t* all = xcb_query_tree_children(tree.get());
  const auto count = static_cast<std::size_t>(xcb_query_tree_children_length(tree.get()));
  // The children come bottom of the stack first, so the last 2048 are the topmost. For example,
  // 3000 children give first = 952.
  const std::size_t first = count > most_windows ? count - most_windows : 0;
  tops.clear();
  tops.reserve(count - first);
  // Three requests are sent per window before any reply is read.
  for (std::size_t i = first; i < count; ++i) {
    tops.push_back({all[i], xcb_get_window_attributes(connection, all[i]),
                    xcb_get_geometry(connection, all[i]), xcb_query_tree(connection, all[i])});
  }
  return Round::await;
}

std::optional<WindowScanner::Candidate> WindowScanner::read_top(const Top& top) {
  const auto attributes = reply_of<xcb_get_window_attributes_reply_t>(
      connection, top.attributes, xcb_get_window_attributes_reply);
  const auto geometry =
      reply_of<xcb_get_geometry_reply_t>(connection, top.geometry, xcb_get_geometry_reply);
  const auto inner = reply_of<xcb_query_tree_reply_t>(connection, top.tree, xcb_query_tree_reply);
  // All three replies are taken before this check, so none is left unread when the window is
  // dropped.
  if (!attributes || !geometry || attributes->map_state != XCB_MAP_STATE_VIEWABLE) {
    return std::nullopt;
  }
  // Smaller than the smallest overlay even with its frame: nothing more to ask.
  const std::uint32_t width = geometry->width;
  const std::uint32_t height = geometry->height;
  // For example, 200x80 = 16000 passes, while 100x100 = 10000 and 20x900 are dropped.
  if (width < 32 || height < 32 || width * height < 16'000) return std::nullopt;
  Candidate candidate;
  WindowFacts& facts = candidate.facts;
  facts.frame = facts.client = top.frame;
  facts.x = geometry->x;
  facts.y = geometry->y;
  facts.frame_width = facts.width = width;
  facts.frame_height = facts.height = height;
  facts.depth = geometry->depth;
  facts.override_redirect = attributes->override_redirect != 0;
  // The window manager does not manage an override-redirect window, so the frame itself is judged
  // and no search is made.
  if (facts.override_redirect) return candidate;
  // A client found before, still listed, in a frame nothing said changed, is where it was.
  const auto before = known.find(top.frame);
  // The earlier client is reused only if it was found inside the frame, is still in
  // _NET_CLIENT_LIST, and no event marked the frame as changed.
  if (before != known.end() && before->second.client != top.frame &&
      managed_clients.contains(before->second.client) && !stale.contains(top.frame)) {
    facts.client = before->second.client;
    return candidate;
  }
  std::span<const xcb_window_t> kids;
  if (inner) {
    kids = {xcb_query_tree_children(inner.get()),
            static_cast<std::size_t>(xcb_query_tree_children_length(inner.get()))};
  }
  // When the frame's own children settle the search, the client is known at once. Otherwise the
  // search is kept for further rounds of questions.
  ClientSearch search(top.frame, kids, &managed_clients);
  if (search.done()) {
    facts.client = search.client();
  } else {
    candidate.search.emplace(std::move(search));
  }
  return candidate;
}

WindowScanner::Round WindowScanner::ask_which_window_is_the_client() {
  for (Holder& holder : holders) {
    // These read the pid requests sent in ask_about_top_windows.
    if (!holder.asked_pid) continue;
    if (const auto owner = reply_of<xcb_res_query_client_ids_reply_t>(
            connection, *holder.asked_pid, xcb_res_query_client_ids_reply)) {
      holder.pid = pid_of(*owner);
    }
  }
  candidates.clear();
  for (const Top& top : tops) {
    if (auto candidate = read_top(top)) candidates.push_back(std::move(*candidate));
  }
  // Every top's replies have been read above, so its cookies are no longer needed.
  tops.clear();
  if (xcb_connection_has_error(connection) != 0) return Round::lost;
  return ask_search_round() ? Round::await : Round::next;
}

bool WindowScanner::ask_search_round() {
  // There is one list of asks per candidate, indexed in step with candidates. The list is empty
  // for candidates whose client is already known.
  search_asks.assign(candidates.size(), {});
  bool asked = false;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const auto& search = candidates[i].search;
    if (!search) continue;
    const std::vector<std::uint32_t>& windows = search->asking();
    for (std::size_t w = 0; w < windows.size(); ++w) {
      // A length of 0 fetches no value: only the property's type is used, to tell whether WM_STATE
      // exists.
      SearchAsk ask{property(windows[w], wm_state, XCB_ATOM_ANY, 0), std::nullopt};
      if (search->descends(w)) ask.tree = xcb_query_tree(connection, windows[w]);
      search_asks[i].push_back(ask);
      asked = true;
    }
  }
  return asked;
}

void WindowScanner::read_search_round() {
  // The loop is bounded by both sizes, so a candidate without asks is never indexed past
  // search_asks.
  for (std::size_t i = 0; i < candidates.size() && i < search_asks.size(); ++i) {
    auto& search = candidates[i].search;
    if (!search) continue;
    std::vector<ClientSearch::Answer> answers;
    answers.reserve(search_asks[i].size());
    for (const SearchAsk& ask : search_asks[i]) {
      ClientSearch::Answer answer;
      const auto state = property_reply(connection, ask.state);
      // A window gone before it answered counts as having no WM_STATE.
      answer.wm_state = state && state->type != XCB_ATOM_NONE;
      if (ask.tree) {
        if (const auto tree =
                reply_of<xcb_query_tree_reply_t>(connection, *ask.tree, xcb_query_tree_reply)) {
          const xcb_window_t* kids = xcb_query_tree_children(tree.get());
          answer.children.assign(
              kids, kids + static_cast<std::size_t>(xcb_query_tree_children_length(tree.get())));
        }
      }
      answers.push_back(std::move(answer));
    }
    search->answer(answers);
    if (search->done()) {
      candidates[i].facts.client = search->client();
      // The client is settled, so the next ask_search_round sends nothing for this candidate.
      search.reset();
    }
  }
  search_asks.clear();
}

bool WindowScanner::keep_known(Candidate& candidate) const {
  WindowFacts& facts = candidate.facts;
  const auto before = known.find(facts.frame);
  // A candidate keeps its facts only if the same frame held the same client last scan and neither
  // window was marked changed.
  if (before == known.end() || before->second.client != facts.client ||
      stale.contains(facts.frame) || stale.contains(facts.client)) {
    return false;
  }
  // Nothing said it changed: the client's facts stand, the frame's place is fresh.
  const WindowFacts& old = before->second;
  facts.owner_pid = old.owner_pid;
  facts.wm_class = old.wm_class;
  facts.above = old.above;
  facts.types = old.types;
  facts.opacity = old.opacity;
  facts.input = old.input;
  // When the frame is the client, its size and depth are already fresh from this scan's geometry.
  // Only a separate client keeps its old values.
  if (facts.frame != facts.client) {
    facts.width = old.width;
    facts.height = old.height;
    facts.depth = old.depth;
  }
  return true;
}

WindowScanner::ClientAsk WindowScanner::ask_about_client(const WindowFacts& facts) {
  const xcb_window_t client = facts.client;
  const xcb_window_t frame = facts.frame;
  ClientAsk ask{};
  // Reads of state and type stop at 64 atoms each. Opacity is a single cardinal.
  ask.state = property(client, net_wm_state, XCB_ATOM_ATOM, 64);
  ask.type = property(client, net_wm_window_type, XCB_ATOM_ATOM, 64);
  ask.opacity = property(client, net_wm_window_opacity, XCB_ATOM_CARDINAL, 1);
  if (frame != client) {
    ask.frame_opacity = property(frame, net_wm_window_opacity, XCB_ATOM_CARDINAL, 1);
  }
  // WM_CLASS is read up to 64 longs, which is 256 bytes.
  ask.wm_class = xcb_get_property(connection, 0, client, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 64);
  // The client's geometry is asked only when it differs from the frame, because the frame's
  // geometry is already in the facts.
  if (frame != client) ask.geometry = xcb_get_geometry(connection, client);
  if (has_shape) ask.input = xcb_shape_get_rectangles(connection, client, XCB_SHAPE_SK_INPUT);
  if (has_res) {
    xcb_res_client_id_spec_t spec{client, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
    ask.owner = xcb_res_query_client_ids(connection, 1, &spec);
  }
  return ask;
}

WindowScanner::Round WindowScanner::ask_about_changed_clients() {
  read_search_round();
  // While any search still asks questions, no client is asked about yet. The next call reads those
  // replies first.
  if (ask_search_round()) {
    return xcb_connection_has_error(connection) == 0 ? Round::again : Round::lost;
  }
  // Entries for kept candidates stay default, with sequence 0, and build_facts never reads them.
  client_asks.assign(candidates.size(), ClientAsk{});
  bool asked = false;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    candidates[i].kept = keep_known(candidates[i]);
    if (candidates[i].kept) continue;
    client_asks[i] = ask_about_client(candidates[i].facts);
    asked = true;
  }
  if (xcb_connection_has_error(connection) != 0) return Round::lost;
  return asked ? Round::await : Round::next;
}

void WindowScanner::read_client(const ClientAsk& ask, WindowFacts& facts) {
  for (const std::uint32_t atom : items32(property_reply(connection, ask.state).get())) {
    // A window is above if either state atom is present.
    facts.above = facts.above || atom == atoms[net_wm_state_above] ||
                  atom == atoms[net_wm_state_stays_on_top];
  }
  for (const std::uint32_t atom : items32(property_reply(connection, ask.type).get())) {
    for (std::size_t bit = 0; first_type_atom + bit < atoms.size(); ++bit) {
      // For example, _NET_WM_WINDOW_TYPE_DIALOG sits at index 16, so it sets bit 16 - 9 = 7.
      if (atom == atoms[first_type_atom + bit]) facts.types |= 1U << bit;
    }
  }
  for (const auto cookie : {ask.opacity, ask.frame_opacity}) {
    // A sequence of 0 marks a request that was never sent, such as frame_opacity when the frame is
    // the client.
    if (cookie.sequence == 0) continue;
    const auto values = items32(property_reply(connection, cookie).get());
    if (!values.empty()) {
      // The lower of the two values is kept. For example, a client at 1000 inside a frame at 500
      // gives 500.
      facts.opacity = std::min(facts.opacity.value_or(values.front()), values.front());
    }
  }
  if (const auto wm_class = property_reply(connection, ask.wm_class);
      wm_class && wm_class->format == 8) {
    facts.wm_class = class_of(*wm_class);
  }
  if (ask.geometry.sequence != 0) {
    if (const auto geometry =
            reply_of<xcb_get_geometry_reply_t>(connection, ask.geometry, xcb_get_geometry_reply)) {
      facts.width = geometry->width;
      facts.height = geometry->height;
      facts.depth = geometry->depth;
    }
  }
  if (ask.input) {
    if (const auto input = reply_of<xcb_shape_get_rectangles_reply_t>(
            connection, *ask.input, xcb_shape_get_rectangles_reply)) {
      facts.input = shape_of(*input);
    }
  }
  if (ask.owner) {
    if (const auto owner = reply_of<xcb_res_query_client_ids_reply_t>(
            connection, *ask.owner, xcb_res_query_client_ids_reply)) {
      // The pid is set only when the server tells one.
      if (const auto pid = pid_of(*owner)) facts.owner_pid = pid;
    }
  }
}

std::optional<WindowSnapshot> WindowScanner::build_facts() {
  WindowSnapshot snapshot;
  snapshot.screen_width = screen_width;
  snapshot.screen_height = screen_height;
  snapshot.window_manager_pid = holders[0].pid;
  snapshot.compositor_pid = holders[1].pid;
  std::unordered_set<xcb_window_t> seen;
  std::unordered_map<xcb_window_t, WindowFacts> learnt;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    WindowFacts& facts = candidates[i].facts;
    // Only candidates that were not kept had requests sent, so only they have replies to read and
    // windows to watch.
    if (!candidates[i].kept) {
      read_client(client_asks[i], facts);
      watch(facts.client);
      if (facts.frame != facts.client) watch(facts.frame);
    }
    seen.insert(facts.client);
    seen.insert(facts.frame);
    // learnt is keyed by frame, matching how read_top and keep_known look windows up.
    learnt.emplace(facts.frame, facts);
    snapshot.windows.push_back(std::move(facts));
  }
  candidates.clear();
  client_asks.clear();
  // Replacing known forgets every window missing from this scan. Clearing stale is right because
  // every changed window was just asked again.
  known = std::move(learnt);
  stale.clear();
  // Windows gone from the scan need no watching; the server forgets destroyed ones by itself.
  std::erase_if(watched, [&seen](xcb_window_t window) { return !seen.contains(window); });
  // The flush sends the event selections made by watch, since no reply is awaited that would send
  // them.
  xcb_flush(connection);
  if (xcb_connection_has_error(connection) != 0) return std::nullopt;
  snapshot.coverage = is_xwayland ? WindowCoverage::xwayland : WindowCoverage::x11;
  return snapshot;
}

}  // namespace sidecar
