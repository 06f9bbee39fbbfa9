#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sidecar {

// One X client that has read the screen lately, as the server's RECORD extension showed it: what
// it asked the server, never what it says of itself.
struct X11ScreenReader {
  std::uint32_t client = 0;  // the client's resource-id base
  // The client's process as the server knows it (X-Resource extension); nothing until the server
  // has answered, or when it cannot tell.
  std::optional<std::uint32_t> pid;
  // Its process's name and program file, looked up as soon as it read a lot: a screenshot's
  // process may be gone before anyone else asks. Empty and nothing until then.
  std::string name;
  std::optional<std::string> exe;
  bool root_damage = false;  // it holds a Damage object on the root window
  bool gone = false;         // it has disconnected
  // Bit i: in the second i seconds before the snapshot was taken (bit 0: that second), it read
  // the root or another client's window; `large_read_seconds`, a quarter of the screen or more
  // at once, or
  // in reads that together covered a quarter of it within the second.
  std::uint32_t read_seconds = 0;
  std::uint32_t large_read_seconds = 0;
  // The same for its reads of pixmaps that a client named from a window it redirects (what a
  // compositor reads to draw the screen), counted apart, with the pids of the clients that named
  // them (nothing for one the server cannot tell).
  std::uint32_t named_read_seconds = 0;
  std::uint32_t large_named_read_seconds = 0;
  std::vector<std::optional<std::uint32_t>> namer_pids;

  friend bool operator==(const X11ScreenReader&, const X11ScreenReader&) = default;
};

// The latest facts of the X server's recorded screen reads, or why there are none.
struct ScreenReadSnapshot {
  bool recording = false;
  std::string reason;  // why nothing is seen; empty while recording
  std::vector<X11ScreenReader> readers;
  std::uint64_t generation = 0;
};

}  // namespace sidecar
