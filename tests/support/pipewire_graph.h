#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "host/pipewire/pipewire_facts.h"

namespace sidecar::testing {

// A node of a recorded graph whose own properties have arrived.
inline PipewireNode described_node(std::uint32_t id, std::uint32_t client_id,
                                   std::string media_class) {
  PipewireNode node;
  node.id = id;
  node.client_id = client_id;
  node.media_class = std::move(media_class);
  node.described = true;
  return node;
}

// A native client of a recorded graph, whose pid the daemon vouches for.
inline PipewireClient described_client(std::uint32_t id, std::uint32_t sec_pid) {
  PipewireClient client;
  client.id = id;
  client.sec_pid = sec_pid;
  client.described = true;
  return client;
}

}  // namespace sidecar::testing
