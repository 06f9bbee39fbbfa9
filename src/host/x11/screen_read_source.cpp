#include "host/x11/screen_read_source.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <xcb/record.h>
#include <xcb/res.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <span>

#include "host/clock.h"
#include "host/files.h"
#include "host/x11/recorded_requests.h"

namespace sidecar {
namespace {

constexpr std::int64_t second_ns = 1'000'000'000;
constexpr std::int64_t ping_after_ns = 5'000'000'000;
// While clients are followed, sooner: the server holds what it records until it next sends
// anyone anything, and a round trip makes it send the end of a reader that was the last to speak.
constexpr std::int64_t flush_after_ns = 1'000'000'000;
constexpr std::int64_t reconnect_ns = XConnectionLife::reconnect_ns;
// A server without the extension, or one that refuses it, is asked again this much later.
constexpr std::int64_t unsupported_retry_ns = 60'000'000'000;
// After a read of little data, the next waits in the socket until the next quarter of a second
// (the once-a-second publication falls on one): a capture at 30 frames a second wakes the thread
// four times a second, not sixty. Much data is read again at once, so the server never holds much
// of it.
constexpr std::int64_t rest_ns = 250'000'000;
// A server that has not answered a round trip for this long may be frozen: what it records then
// is not what its clients do, so nothing new is published until it has answered again and its
// clients have had this long again to catch up. A share is not said to end while the server
// stands still.
constexpr std::int64_t stalled_ns = 1'000'000'000;
constexpr std::int64_t catch_up_ns = 2'000'000'000;
constexpr std::size_t much_data = 64 * 1024;
constexpr std::int64_t forever = std::numeric_limits<std::int64_t>::max();

constexpr std::uint8_t category_start_of_data = 4;

const char* const extension_names[] = {"MIT-SHM", "Composite", "DAMAGE", "XFIXES", "RENDER"};
// The root's properties that name the pixmap its background is drawn from.
const char* const wallpaper_atoms[] = {"_XROOTPMAP_ID", "ESETROOT_PMAP_ID"};

// What is recorded of a client watched as closely as `watch`.
std::vector<xcb_record_range_t> ranges_for(const RecordedServer& server, Watch watch) {
  std::vector<xcb_record_range_t> ranges;
  for (const RecordedRequest& request : recorded_requests) {
    if (request.from > watch) continue;
    std::uint8_t major = 0;
    switch (request.family) {
      case RequestFamily::core:
        break;
      case RequestFamily::shm:
        major = server.shm;
        break;
      case RequestFamily::composite:
        major = server.composite;
        break;
      case RequestFamily::damage:
        major = server.damage;
        break;
      case RequestFamily::xfixes:
        major = server.xfixes;
        break;
      case RequestFamily::render:
        major = server.render;
        break;
    }
    // An extension the server lacks: none of its requests can come.
    if (request.family != RequestFamily::core && major == 0) continue;
    xcb_record_range_t range;
    std::memset(&range, 0, sizeof range);
    if (request.family == RequestFamily::core) {
      range.core_requests = {request.opcode, request.opcode};
    } else {
      range.ext_requests.major = {major, major};
      range.ext_requests.minor = {request.opcode, request.opcode};
    }
    ranges.push_back(range);
  }
  // A client's end is recorded with the first range.
  if (!ranges.empty()) ranges.front().client_died = 1;
  return ranges;
}

// Whether the reply to `request` has come; it is freed, and an error counts as an answer.
bool answered(xcb_connection_t* connection, unsigned request, void** reply = nullptr) {
  void* got = nullptr;
  xcb_generic_error_t* error = nullptr;
  const int done = xcb_poll_for_reply(connection, request, &got, &error);
  std::free(error);
  if (reply != nullptr) {
    *reply = got;
  } else {
    std::free(got);
  }
  return done != 0;
}

// Hands each record of an enabled context that has come to `each`; false when the server has
// refused or ended the context.
template <typename Each>
bool take_records(xcb_connection_t* connection, unsigned request, Each each) {
  for (;;) {
    void* reply = nullptr;
    xcb_generic_error_t* error = nullptr;
    if (xcb_poll_for_reply(connection, request, &reply, &error) == 0) return true;
    if (error != nullptr || reply == nullptr) {
      std::free(error);
      std::free(reply);
      return false;
    }
    each(*static_cast<const xcb_record_enable_context_reply_t*>(reply));
    std::free(reply);
  }
}

}  // namespace

ScreenReadSource::ScreenReadSource(std::optional<std::string> display_in, XAccess access_in)
    : link(display_in, std::move(access_in), 3) {}

ScreenReadSource::~ScreenReadSource() = default;

void ScreenReadSource::interrupt() { link.interrupt(); }

void ScreenReadSource::cancel() { link.cancel(); }

int ScreenReadSource::wait_fd() const {
  switch (link.state()) {
    case XConnectionLife::State::probing:
      return link.probe_fd();
    case XConnectionLife::State::connected:
      if (phase == Phase::recording && rest_until != 0) return -1;
      return xcb_get_file_descriptor(data);
    case XConnectionLife::State::no_display:
    case XConnectionLife::State::disconnected:
      break;
  }
  return -1;
}

short ScreenReadSource::wait_events() const { return POLLIN; }

int ScreenReadSource::third_wait_fd() const {
  if (link.state() != XConnectionLife::State::connected) return -1;
  // Its answer while setting up; then, never rested: a client's pid is asked the moment it
  // connects.
  if (phase == Phase::setting_up || starts_request) return xcb_get_file_descriptor(starts);
  return -1;
}

int ScreenReadSource::second_wait_fd() const {
  if (link.state() != XConnectionLife::State::connected) return -1;
  if (phase == Phase::setting_up || !enable_request || ping || !pid_questions.empty() ||
      !wallpaper_questions.empty()) {
    return xcb_get_file_descriptor(control);
  }
  return -1;
}

std::int64_t ScreenReadSource::deadline_ns() const {
  switch (link.state()) {
    case XConnectionLife::State::no_display:
      return forever;
    case XConnectionLife::State::disconnected:
    case XConnectionLife::State::probing:
      return link.deadline_ns();
    case XConnectionLife::State::connected:
      break;
  }
  if (phase == Phase::setting_up) return forever;
  std::int64_t soonest = ping ? forever : last_heard + quiet_limit();
  if (rest_until != 0) soonest = std::min(soonest, rest_until);
  return std::min(soonest, next_publish);
}

void ScreenReadSource::serve(short revents, std::int64_t now) {
  if (link.take_cancelled()) {
    // A server that stalls a connection it has let open is asked again much later.
    lose_connection("the X server stalled the connection", now, XConnectionLife::stalled_retry_ns);
    return;
  }
  if (!link.serve_until_connected(
          revents, now, facts.waiting_since, [this, now] { connected(now); },
          [this](const std::string& reason) { facts.publish_none(reason); })) {
    return;
  }
  switch (phase) {
    case Phase::setting_up:
      if (!control_answered) control_answered = answered(control, control_marker);
      if (!data_answered) data_answered = answered(data, data_marker);
      if (!starts_answered) starts_answered = answered(starts, starts_marker);
      if (link.broken()) {
        lose_connection("the connection to the X server was lost", now, reconnect_ns);
      } else if (control_answered && data_answered && starts_answered) {
        start_recording(now);
      }
      return;
    case Phase::recording:
      if (!enable_request) {
        if (answered(control, created_marker)) {
          enable_request = xcb_record_enable_context(data, context).sequence;
          starts_request = xcb_record_enable_context(starts, starts_context).sequence;
          xcb_flush(data);
          xcb_flush(starts);
        } else if (link.broken()) {
          lose_connection("the connection to the X server was lost", now, reconnect_ns);
        }
        return;
      }
      if (rest_until != 0 && now >= rest_until) rest_until = 0;
      read_starts(now);
      if (!recording()) return;
      read_records(now);
      if (!recording()) return;
      read_answers(now);
      if (!recording()) return;
      if (enabled && now >= next_publish) {
        if (publishing_held(now)) {
          next_publish = (now / second_ns + 1) * second_ns;
        } else {
          publish_readers(now);
        }
      }
      send_due(now);
      return;
  }
}

void ScreenReadSource::connected(std::int64_t now) {
  control = link.connection(0);
  data = link.connection(1);
  starts = link.connection(2);
  extension_questions.clear();
  for (const char* name : extension_names) {
    extension_questions.push_back(
        xcb_query_extension(control, static_cast<std::uint16_t>(std::strlen(name)), name).sequence);
  }
  wallpaper_atom_questions.clear();
  for (const char* name : wallpaper_atoms) {
    wallpaper_atom_questions.push_back(
        xcb_intern_atom(control, 0, static_cast<std::uint16_t>(std::strlen(name)), name).sequence);
  }
  // The extensions' opcodes are cached before any request of theirs is made, which would
  // otherwise wait for them.
  xcb_prefetch_extension_data(control, &xcb_record_id);
  xcb_prefetch_extension_data(control, &xcb_res_id);
  xcb_prefetch_extension_data(data, &xcb_record_id);
  xcb_prefetch_extension_data(starts, &xcb_record_id);
  control_marker = xcb_get_input_focus(control).sequence;
  data_marker = xcb_get_input_focus(data).sequence;
  starts_marker = xcb_get_input_focus(starts).sequence;
  control_answered = data_answered = starts_answered = false;
  xcb_flush(control);
  xcb_flush(data);
  xcb_flush(starts);
  phase = Phase::setting_up;
  facts.waiting_since.store(now);
  last_heard = now;
  if (link.broken()) lose_connection("the connection to the X server was lost", now, reconnect_ns);
}

void ScreenReadSource::start_recording(std::int64_t now) {
  facts.waiting_since.store(0);
  last_heard = now;
  const auto* record = xcb_get_extension_data(control, &xcb_record_id);
  const auto* record_on_data = xcb_get_extension_data(data, &xcb_record_id);
  const auto* record_on_starts = xcb_get_extension_data(starts, &xcb_record_id);
  if (record == nullptr || !record->present || record_on_data == nullptr ||
      !record_on_data->present || record_on_starts == nullptr || !record_on_starts->present) {
    lose_connection("the X server has no RECORD extension", now, unsupported_retry_ns);
    return;
  }
  RecordedServer server;
  const xcb_setup_t* setup = xcb_get_setup(control);
  server.resource_id_mask = setup->resource_id_mask;
  for (auto screens = xcb_setup_roots_iterator(setup); screens.rem > 0; xcb_screen_next(&screens)) {
    if (server.roots.empty()) {
      server.screen_width = screens.data->width_in_pixels;
      server.screen_height = screens.data->height_in_pixels;
    }
    server.roots.push_back(screens.data->root);
  }
  std::uint8_t* const opcodes[] = {&server.shm, &server.composite, &server.damage, &server.xfixes,
                                   &server.render};
  for (std::size_t i = 0; i < extension_questions.size(); ++i) {
    void* reply = nullptr;
    answered(control, extension_questions[i], &reply);
    const auto* extension = static_cast<const xcb_query_extension_reply_t*>(reply);
    if (extension != nullptr && extension->present) *opcodes[i] = extension->major_opcode;
    std::free(reply);
  }
  wallpaper_properties.clear();
  for (const unsigned question : wallpaper_atom_questions) {
    void* reply = nullptr;
    answered(control, question, &reply);
    if (const auto* atom = static_cast<const xcb_intern_atom_reply_t*>(reply)) {
      wallpaper_properties.push_back(atom->atom);
    }
    std::free(reply);
  }
  // The wallpaper's pixmaps are asked now and whenever the root's properties naming them change.
  if (!server.roots.empty()) {
    const std::uint32_t property_changes = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_change_window_attributes(control, server.roots.front(), XCB_CW_EVENT_MASK,
                                 &property_changes);
  }
  context = xcb_generate_id(control);
  const auto ranges = ranges_for(server, Watch::reads);
  const xcb_record_client_spec_t all = XCB_RECORD_CS_ALL_CLIENTS;
  xcb_record_create_context(control, context, 0, 1, static_cast<std::uint32_t>(ranges.size()), &all,
                            ranges.data());
  // The clients already connected may have begun reading the screen before: their copies are
  // recorded too, as a suspect's are.
  const auto with_copies = ranges_for(server, Watch::copies);
  const xcb_record_client_spec_t current = XCB_RECORD_CS_CURRENT_CLIENTS;
  xcb_record_register_clients(control, context, 0, 1,
                              static_cast<std::uint32_t>(with_copies.size()), &current,
                              with_copies.data());
  // Clients' starts come on a context of their own, read the moment they come.
  starts_context = xcb_generate_id(control);
  xcb_record_range_t starts_range;
  std::memset(&starts_range, 0, sizeof starts_range);
  starts_range.client_started = 1;
  const xcb_record_client_spec_t future = XCB_RECORD_CS_FUTURE_CLIENTS;
  xcb_record_create_context(control, starts_context, 0, 1, 1, &future, &starts_range);
  // The contexts are enabled on the other connections once the server has made them: the server
  // serves its connections in no set order.
  created_marker = xcb_get_input_focus(control).sequence;
  xcb_flush(control);
  enable_request.reset();
  starts_request.reset();
  recorded = server;
  ledger = std::make_unique<ReadLedger>(std::move(server));
  ask_wallpapers();
  enabled = false;
  pid_questions.clear();
  ping.reset();
  rest_until = 0;
  next_publish = forever;
  shown_readers = false;
  phase = Phase::recording;
  // The server's first record says the recording has started; until then, a round trip shows
  // whether it answers at all.
  facts.waiting_since.store(now);
  if (link.broken()) {
    lose_connection("the connection to the X server was lost", now, reconnect_ns);
  }
}

void ScreenReadSource::read_starts(std::int64_t now) {
  if (!starts_request) return;
  const bool kept = take_records(starts, *starts_request, [this, now](const auto& record) {
    if (record.category == ReadLedger::client_started) {
      ledger->read_element(record.category, record.client_swapped != 0, record.xid_base, {}, now);
    }
  });
  if (!kept) {
    lose_connection("the X server refused to record its clients", now, unsupported_retry_ns);
  } else if (link.broken()) {
    lose_connection("the connection to the X server was lost", now, reconnect_ns);
  }
}

void ScreenReadSource::read_records(std::int64_t now) {
  std::size_t bytes = 0;
  const bool kept = take_records(data, *enable_request, [this, now, &bytes](const auto& record) {
    const auto length = static_cast<std::size_t>(xcb_record_enable_context_data_length(&record));
    bytes += sizeof record + length;
    if (record.category == category_start_of_data) {
      enabled = true;
      facts.waiting_since.store(0);
      next_publish = now;
    } else if (enabled) {
      ledger->read_element(record.category, record.client_swapped != 0, record.xid_base,
                           std::span(xcb_record_enable_context_data(&record), length), now);
      if (next_publish == forever) next_publish = (now / second_ns + 1) * second_ns;
    }
  });
  if (!kept) {
    // The server refused the context, or ended it.
    lose_connection("the X server refused to record its clients", now, unsupported_retry_ns);
    return;
  }
  if (link.broken()) {
    lose_connection("the connection to the X server was lost", now, reconnect_ns);
    return;
  }
  if (bytes != 0) {
    last_heard = now;
    rest_until = bytes >= much_data ? 0 : (now / rest_ns + 1) * rest_ns;
  }
}

void ScreenReadSource::read_answers(std::int64_t now) {
  if (ping && answered(control, *ping)) {
    ping.reset();
    const std::int64_t since = facts.waiting_since.load();
    if (since != 0 && now - since > stalled_ns) hold_publishing_until = now + catch_up_ns;
    if (enabled) facts.waiting_since.store(0);
    last_heard = now;
  }
  std::size_t done = 0;
  for (; done < pid_questions.size(); ++done) {
    void* reply = nullptr;
    if (!answered(control, pid_questions[done].first, &reply)) break;
    std::optional<std::uint32_t> pid;
    if (const auto* ids = static_cast<const xcb_res_query_client_ids_reply_t*>(reply)) {
      for (auto it = xcb_res_query_client_ids_ids_iterator(ids); it.rem > 0;
           xcb_res_client_id_value_next(&it)) {
        if ((it.data->spec.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID) != 0 &&
            xcb_res_client_id_value_value_length(it.data) == 1) {
          pid = *xcb_res_client_id_value_value(it.data);
        }
      }
    }
    std::free(reply);
    ledger->set_pid(pid_questions[done].second, pid);
    // Named while it lives, a few a second: a screenshot's process may be gone a moment later.
    if (pid) {
      if (now / second_ns != naming_second) {
        naming_second = now / second_ns;
        named_this_second = 0;
      }
      if (named_this_second < names_per_second) {
        ++named_this_second;
        name_client(pid_questions[done].second, *pid);
      }
    }
  }
  pid_questions.erase(pid_questions.begin(),
                      pid_questions.begin() + static_cast<std::ptrdiff_t>(done));
  for (auto& [question, got] : wallpaper_questions) {
    void* reply = nullptr;
    if (got || !answered(control, question, &reply)) continue;
    got = true;
    const auto* property = static_cast<const xcb_get_property_reply_t*>(reply);
    if (property != nullptr && property->format == 32 &&
        xcb_get_property_value_length(property) >= 4) {
      std::uint32_t pixmap = 0;
      std::memcpy(&pixmap, xcb_get_property_value(property), sizeof pixmap);
      if (pixmap != 0) wallpapers.push_back(pixmap);
    }
    std::free(reply);
  }
  if (!wallpaper_questions.empty() &&
      std::all_of(wallpaper_questions.begin(), wallpaper_questions.end(),
                  [](const auto& question) { return question.second; })) {
    ledger->set_wallpapers(std::exchange(wallpapers, {}));
    wallpaper_questions.clear();
  }
  // Errors of the registrations (a client gone before it was registered) mean nothing; a change
  // of the wallpaper's properties asks them again.
  bool wallpaper_changed = false;
  while (xcb_generic_event_t* event = xcb_poll_for_event(control)) {
    if ((event->response_type & 0x7FU) == XCB_PROPERTY_NOTIFY) {
      const auto* change = reinterpret_cast<const xcb_property_notify_event_t*>(event);
      wallpaper_changed |= std::find(wallpaper_properties.begin(), wallpaper_properties.end(),
                                     change->atom) != wallpaper_properties.end();
    }
    std::free(event);
  }
  if (wallpaper_changed && wallpaper_questions.empty()) ask_wallpapers();
  name_readers();
  if (link.broken()) {
    lose_connection("the connection to the X server was lost", now, reconnect_ns);
  }
}

void ScreenReadSource::ask_wallpapers() {
  if (recorded.roots.empty()) return;
  wallpapers.clear();
  for (const xcb_atom_t property : wallpaper_properties) {
    wallpaper_questions.emplace_back(
        xcb_get_property(control, 0, recorded.roots.front(), property, XCB_ATOM_PIXMAP, 0, 1)
            .sequence,
        false);
  }
  xcb_flush(control);
}

void ScreenReadSource::name_client(std::uint32_t client, std::uint32_t pid) {
  const std::string process = proc_root + "/" + std::to_string(pid);
  std::string name = read_whole_file(process + "/comm").value_or("");
  if (!name.empty() && name.back() == '\n') name.pop_back();
  ledger->set_program(client, std::move(name), read_link(process + "/exe"));
}

void ScreenReadSource::name_readers() {
  for (const auto& [client, pid] : ledger->take_unnamed()) name_client(client, pid);
}

void ScreenReadSource::send_due(std::int64_t now) {
  bool sent = false;
  for (const ReadLedger::Registration& change : ledger->take_registrations(now)) {
    const auto ranges = ranges_for(recorded, change.watch);
    const xcb_record_client_spec_t client = change.client;
    xcb_record_register_clients(control, context, 0, 1, static_cast<std::uint32_t>(ranges.size()),
                                &client, ranges.data());
    sent = true;
  }
  const auto* res = xcb_get_extension_data(control, &xcb_res_id);
  for (const std::uint32_t client : ledger->take_pid_questions()) {
    if (res == nullptr || !res->present) continue;
    const xcb_res_client_id_spec_t spec{client, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
    pid_questions.emplace_back(xcb_res_query_client_ids(control, 1, &spec).sequence, client);
    sent = true;
  }
  if (!ping && now >= last_heard + quiet_limit()) {
    // Quiet for a while: does the server still answer?
    ping = xcb_get_input_focus(control).sequence;
    if (facts.waiting_since.load() == 0) facts.waiting_since.store(now);
    sent = true;
  }
  if (sent) xcb_flush(control);
  if (link.broken()) {
    lose_connection("the connection to the X server was lost", now, reconnect_ns);
  }
}

std::int64_t ScreenReadSource::quiet_limit() const {
  return ledger && !ledger->empty() ? flush_after_ns : ping_after_ns;
}

void ScreenReadSource::lose_connection(std::string reason, std::int64_t now,
                                       std::int64_t retry_after) {
  ledger.reset();
  control = data = nullptr;
  link.lose(now, retry_after);
  pid_questions.clear();
  wallpaper_questions.clear();
  starts_request.reset();
  starts = nullptr;
  ping.reset();
  enabled = false;
  phase = Phase::setting_up;
  facts.waiting_since.store(0);
  facts.publish_none(std::move(reason));
}

bool ScreenReadSource::publishing_held(std::int64_t now) const {
  const std::int64_t since = facts.waiting_since.load();
  return (ping && since != 0 && now - since > stalled_ns) || now < hold_publishing_until;
}

void ScreenReadSource::publish_readers(std::int64_t now) {
  ScreenReadSnapshot snapshot;
  snapshot.recording = true;
  snapshot.readers = ledger->readers(now);
  next_publish = ledger->empty() ? forever : (now / second_ns + 1) * second_ns;
  facts.publish(std::move(snapshot));
}

std::shared_ptr<const ScreenReadSnapshot> ScreenReadSource::snapshot() const {
  return facts.read(silent_server_ns, "the X server does not answer");
}

}  // namespace sidecar
