#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/pipewire/pipewire_facts.h"
#include "host/x11/screen_reads.h"

namespace sidecar {

// Whether a program (the file name of a process's program file) publishes the screen as a
// PipeWire stream when someone asks to capture it. Only these make screen nodes: a virtual camera
// or any other client may call its node what it likes, but its program gives it away.
bool is_screen_producer(std::string_view program);

// Whether a program is the desktop portal, which opens the capturer's connection to PipeWire and
// hands it over.
bool is_desktop_portal(std::string_view program);

// The file name of a program file's path, without the " (deleted)" the kernel adds to one
// replaced since it started.
std::string_view program_name(std::string_view exe);

// A link out of a screen node, and who reads it.
struct ScreenCapture {
  std::uint32_t link_id = 0;
  const PipewireNode* screen = nullptr;    // into the graph judged; never null
  const PipewireNode* consumer = nullptr;  // never null
  const PipewireClient* reader = nullptr;  // the consumer's client; null when the daemon's own
  std::string producer;                    // the program that publishes the screen
};

// The program of a client: the file name of its vouched-for process's program file; nothing when
// it has none or it cannot be read.
using ClientProgram = std::function<std::optional<std::string>(const PipewireClient&)>;

// Every capture of the screen in `graph`: a link out of a node of class "Video/Source" or
// "Stream/Output/Video" that carries no device's keys and whose client's program is a screen
// producer, into a node of another process. Judged on ports, links and owners, never on a node's
// name.
std::vector<ScreenCapture> find_screen_captures(const PipewireGraph& graph,
                                                const ClientProgram& program_of);

// Who reads a capture, as far as the sidecar can tell.
struct ScreenReader {
  std::uint32_t pid = 0;
  bool verified = false;
};

// Who is connected to the PipeWire daemon: each process with its number of connections.
using PipewirePeers = std::map<std::uint32_t, std::uint32_t>;

// A reader that opened its own connection is the pid the daemon vouches for. One whose connection
// the portal opened (`via_portal`) is the one process that holds more connections to the daemon
// than its own clients account for, other than the portal and the daemons; failing that, the
// client's own word for its pid, unverified. Nothing is verified without `peers`.
ScreenReader screen_reader(const PipewireClient& reader, bool via_portal,
                           const PipewireGraph& graph, const std::optional<PipewirePeers>& peers,
                           const std::vector<std::uint32_t>& not_readers);

// "reads the screen published by gnome-shell (PipeWire node 57)".
std::string screen_reason(const ScreenCapture& capture);

// The reads of an X client that count: its reads of pixmaps named from windows count with the
// others, unless it is the compositor (`compositor`, the pid of the system program holding the
// compositor's selection) reading pixmaps it named itself, on any of its connections: that is
// how it draws the screen. Its reads of the root always count.
X11ScreenReader counted_reads(const X11ScreenReader& reader,
                              std::optional<std::uint32_t> compositor);

// An X client's reads make a share of the screen from its first large read (a quarter of the
// screen or more, at once or within a second: a screenshot is a capture, even once its client has
// gone), or, holding Damage on
// the root (to read only what changed), once it has read anything in 2 of the last 5 seconds. A
// magnifier, or a screen saver's fade, reads little.
bool x11_share_starts(const X11ScreenReader& reader);
// A share once started lasts while the client is connected and has read in the last 5 seconds.
bool x11_share_lasts(const X11ScreenReader& reader);

// "read the X server's screen once (a quarter of it or more)", or, once it goes on, "reads the X
// server's screen (4 of the last 5 seconds, a quarter of it or more in 3)".
std::string x11_screen_reason(const X11ScreenReader& reader);

}  // namespace sidecar
