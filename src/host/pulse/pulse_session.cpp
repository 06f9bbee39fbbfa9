/*
 * Drives one PulseAudio connection without touching a socket: bytes from the daemon go in through
 * feed, and bytes for the daemon pile up until take_output. After construction it steps through
 * auth, naming and identifying, one reply each, and then, unless the server is PipeWire's,
 * subscribes to every change. When ready, list() asks six queries at once, and take_listing_part
 * files each reply by its tag until all six have come, when take_listing hands the listing out.
 * Subscription events mark the listing dirty and record new client indices; the first failure is
 * kept and ends all further handling.
 */
#include "host/pulse/pulse_session.h"

#include <algorithm>
#include <utility>

#include "host/pulse/tag_reader.h"

namespace sidecar {
namespace {

// Every kind of object's changes.
constexpr std::uint32_t subscribe_all = 0x02FFU;

}  // namespace

PulseSession::PulseSession() {
  // The handshake starts at once: AUTH goes out with the first tag, and one reply is counted as
  // awaited.
  send(pulse::auth(next_tag++));
  ++awaited;
}

void PulseSession::send(std::vector<std::uint8_t> bytes) {
  // Nothing leaves until the caller takes the output and writes it.
  output.insert(output.end(), bytes.begin(), bytes.end());
}

std::uint32_t PulseSession::ask(std::uint32_t command) {
  // Each request takes a fresh tag, so its reply can be matched to what was asked.
  const std::uint32_t tag = next_tag++;
  send(pulse::command(command, tag));
  ++awaited;
  return tag;
}

std::vector<std::uint8_t> PulseSession::take_output() { return std::exchange(output, {}); }

bool PulseSession::fail(std::string why) {
  // Only the first reason is kept; later failures return false without replacing it.
  if (fault.empty()) fault = std::move(why);
  return false;
}

bool PulseSession::feed(std::span<const std::uint8_t> bytes) {
  // Once a fault is set, every later feed is refused. Frames are handled in arrival order, and
  // handling stops at the first that fails.
  if (!fault.empty()) return false;
  if (!frames.feed(bytes)) return fail("the PulseAudio daemon sent what the sidecar cannot read");
  while (auto payload = frames.next()) {
    if (!handle(*payload)) return false;
  }
  return true;
}

void PulseSession::list() {
  // One listing is gathered at a time, and none from PipeWire's pulse server.
  if (stage != Stage::ready || server_is_pipewire || !listing_asked.empty()) return;
  // Cleared before asking, so an event that arrives while the listing is gathered sets it again
  // and shows the listing is already stale.
  dirty = false;
  gathering = PulseListing{};
  for (const std::uint32_t command :
       {pulse::command_get_server_info, pulse::command_get_sink_info_list,
        pulse::command_get_source_info_list, pulse::command_get_source_output_info_list,
        pulse::command_get_client_info_list, pulse::command_get_module_info_list}) {
    listing_asked.push_back({ask(command), command});
  }
}

void PulseSession::ping() {
  // At most one ping is outstanding; its reply is matched by tag and dropped.
  if (stage != Stage::ready || ping_tag) return;
  ping_tag = ask(pulse::command_get_server_info);
}

// Empties the completed listing, so a second call returns nothing until another listing completes.
std::optional<PulseListing> PulseSession::take_listing() { return std::exchange(complete, {}); }

std::vector<std::uint32_t> PulseSession::take_new_clients() {
  return std::exchange(new_clients, {});
}

bool PulseSession::handle(std::span<const std::uint8_t> payload) {
  TagReader reader(payload);
  const auto head = pulse::read_head(reader);
  if (!head) return fail("the PulseAudio daemon sent what the sidecar cannot read");
  // Events are noted at any stage and leave awaited alone, since they answer no request.
  if (head->command == pulse::command_subscribe_event) {
    note_event(reader);
    return true;
  }
  if (head->command == pulse::command_error) {
    return fail(stage == Stage::auth ? "the PulseAudio daemon refused the connection"
                                     : "the PulseAudio daemon refused a request");
  }
  if (head->command != pulse::command_reply) return true;  // nothing the sidecar asked for
  // Every reply counts one awaited answer off, whatever its tag.
  --awaited;
  // Before ready, a reply is taken as the answer to the handshake step in hand.
  if (stage != Stage::ready) return shake_hands(reader);
  if (ping_tag && head->tag == *ping_tag) {
    ping_tag.reset();
    return true;
  }
  return take_listing_part(head->tag, reader);
}

void PulseSession::note_event(TagReader& reader) {
  // Any event marks the listing stale, even one whose fields do not read.
  dirty = true;
  const std::uint32_t event = reader.u32();
  const std::uint32_t index = reader.u32();
  // A client's facility with the "new" type; a flood of them is not kept.
  constexpr std::uint32_t client_new = 0x05U;
  // The event word is masked with 0x3F before the comparison. Indices wait for take_new_clients,
  // and no more than 64 are kept.
  if (!reader.failed() && (event & 0x3FU) == client_new && new_clients.size() < 64) {
    new_clients.push_back(index);
  }
}

bool PulseSession::shake_hands(TagReader& reader) {
  switch (stage) {
    case Stage::auth: {
      // Only the low 16 bits are kept. A daemon at 35 gives 35; at 34, ports are read without
      // their two later fields; at 31, the connection is refused.
      const std::uint32_t theirs = reader.u32() & 0xFFFFU;
      if (reader.failed()) return fail("the PulseAudio daemon sent what the sidecar cannot read");
      negotiated = std::min(theirs, pulse::version);
      if (negotiated < pulse::oldest_version) {
        return fail("the PulseAudio daemon speaks a protocol older than the sidecar reads");
      }
      send(pulse::set_client_name(next_tag++, {{"application.name", "watchdog-sidecar"}}));
      ++awaited;
      stage = Stage::naming;
      return true;
    }
    case Stage::naming:
      // The naming reply's content is not read; its arrival alone moves the handshake on.
      ask(pulse::command_get_server_info);
      stage = Stage::identifying;
      return true;
    case Stage::identifying: {
      const auto server = pulse::parse_server_info(reader);
      if (!server) return fail("the PulseAudio daemon sent what the sidecar cannot read");
      // PipeWire's pulse server says so in its name.
      server_is_pipewire = server->name.find("PipeWire") != std::string::npos;
      stage = Stage::ready;
      // PipeWire's pulse server gets no subscription; list() checks the same flag to refuse
      // listing it.
      if (server_is_pipewire) return true;
      const std::uint32_t mask[] = {subscribe_all};
      send(pulse::command(pulse::command_subscribe, next_tag++, mask));
      ++awaited;
      // Asks the caller for a first listing.
      dirty = true;
      return true;
    }
    case Stage::ready:
      break;
  }
  return true;
}

namespace {

// Reads one part of a listing into `into`; false when it cannot be read.
template <typename Part>
bool read_into(std::optional<Part> part, Part& into) {
  // On failure, `into` keeps what it held.
  if (!part) return false;
  into = std::move(*part);
  return true;
}

}  // namespace

bool PulseSession::take_listing_part(std::uint32_t tag, TagReader& reader) {
  const auto asked = std::find_if(listing_asked.begin(), listing_asked.end(),
                                  [tag](const Asked& a) { return a.tag == tag; });
  if (asked == listing_asked.end()) return true;  // the subscription's answer
  bool read = false;
  switch (asked->command) {
    case pulse::command_get_server_info:
      read = read_into(pulse::parse_server_info(reader), gathering.server);
      break;
    case pulse::command_get_sink_info_list:
      read = read_into(pulse::parse_devices(reader, negotiated), gathering.sinks);
      break;
    case pulse::command_get_source_info_list:
      read = read_into(pulse::parse_devices(reader, negotiated), gathering.sources);
      break;
    case pulse::command_get_source_output_info_list:
      read = read_into(pulse::parse_source_outputs(reader), gathering.source_outputs);
      break;
    case pulse::command_get_client_info_list:
      read = read_into(pulse::parse_clients(reader), gathering.clients);
      break;
    // Only the six commands from list() are stored, so the one left is the module list.
    default:
      read = read_into(pulse::parse_modules(reader), gathering.modules);
      break;
  }
  if (!read) return fail("the PulseAudio daemon sent a listing the sidecar cannot read");
  // The entry goes only once its part has read, and the gathered listing moves out when all six
  // are in.
  listing_asked.erase(asked);
  if (listing_asked.empty()) complete = std::move(gathering);
  return true;
}

}  // namespace sidecar
