#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "host/pulse/pulse_facts.h"

namespace sidecar {

class TagReader;

// The PulseAudio native protocol, as far as the sidecar speaks it: commands on the control
// channel, never audio.
namespace pulse {

constexpr std::uint32_t command_error = 0;
constexpr std::uint32_t command_reply = 2;
constexpr std::uint32_t command_auth = 8;
constexpr std::uint32_t command_set_client_name = 9;
constexpr std::uint32_t command_get_server_info = 20;
constexpr std::uint32_t command_get_sink_info_list = 22;
constexpr std::uint32_t command_get_source_info_list = 24;
constexpr std::uint32_t command_get_module_info_list = 26;
constexpr std::uint32_t command_get_client_info_list = 28;
constexpr std::uint32_t command_get_source_output_info_list = 32;
constexpr std::uint32_t command_subscribe = 35;
constexpr std::uint32_t command_subscribe_event = 66;

// The protocol version the sidecar asks for, and the oldest whose records it reads.
constexpr std::uint32_t version = 35;
constexpr std::uint32_t oldest_version = 32;
// The longest frame taken from the daemon: a listing of a busy desktop is a few tens of
// kilobytes.
constexpr std::size_t longest_frame = 4U << 20U;

// A command with its tag and plain u32 arguments, framed for the control channel.
std::vector<std::uint8_t> command(std::uint32_t code, std::uint32_t tag,
                                  std::span<const std::uint32_t> arguments = {});
// AUTH: the version asked for, no shared memory, and a cookie (the daemon checks the peer's
// uid for a client of its own user, so a zero cookie serves).
std::vector<std::uint8_t> auth(std::uint32_t tag);
// SET_CLIENT_NAME with the given properties.
std::vector<std::uint8_t> set_client_name(std::uint32_t tag,
                                          const std::map<std::string, std::string>& properties);

// Splits the daemon's byte stream into the payloads of its command frames.
class Frames {
 public:
  // False once the stream is not one the sidecar reads: a frame over `longest_frame`, or one on
  // another channel than the control channel (audio, which it never asks for).
  bool feed(std::span<const std::uint8_t> bytes);
  // The next whole frame's payload, nothing until one has come.
  std::optional<std::vector<std::uint8_t>> next();

 private:
  std::vector<std::uint8_t> buffer;
  std::size_t read_at = 0;
  bool broken = false;
};

// A command frame's head: the command and its tag.
struct Head {
  std::uint32_t command = 0;
  std::uint32_t tag = 0;
};
std::optional<Head> read_head(TagReader& reader);

// The records of replies, each for the negotiated `version` (at least `oldest_version`); nothing
// when a record does not parse. A list ends with the reply.
std::optional<PulseServer> parse_server_info(TagReader& reader);
std::optional<std::vector<PulseDevice>> parse_devices(TagReader& reader, std::uint32_t negotiated);
std::optional<std::vector<PulseSourceOutput>> parse_source_outputs(TagReader& reader);
std::optional<std::vector<PulseClient>> parse_clients(TagReader& reader);
std::optional<std::vector<PulseModule>> parse_modules(TagReader& reader);

}  // namespace pulse
}  // namespace sidecar
