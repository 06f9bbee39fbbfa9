#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include "host/x11/screen_reads.h"

namespace sidecar {

class XRequest;

// What the screen-read recording needs to know of the server.
struct RecordedServer {
  std::uint32_t resource_id_mask = 0;  // the bits of an id that a client chooses
  std::vector<std::uint32_t> roots;    // every screen's root window
  std::uint32_t screen_width = 0;      // of the first screen
  std::uint32_t screen_height = 0;
  // The major opcodes of the extensions whose requests are recorded; 0 when the server has none.
  std::uint8_t shm = 0;
  std::uint8_t composite = 0;
  std::uint8_t damage = 0;
  std::uint8_t xfixes = 0;
};

// Keeps, per X client, what its recorded requests show of reading the screen, and which clients
// are suspects whose copies are to be recorded too. The clients there are when the recording
// starts have their copies recorded from the start (a share begun before may have made its
// suspect requests already); a copy from a client the ledger does not know is one of them. It reads
// the RECORD extension's data and nothing else: every byte of it is the client's, and a request
// that does not parse ends the reading of that element, never more.
class ReadLedger {
 public:
  explicit ReadLedger(RecordedServer server);

  // The data of one recorded element (the RECORD extension's category and reply fields).
  static constexpr std::uint8_t from_client = 1;
  static constexpr std::uint8_t client_died = 3;
  void read_element(std::uint8_t category, bool swapped, std::uint32_t client,
                    std::span<const std::uint8_t> data, std::int64_t now_ns);

  // A change to make in what is recorded of a client: record its copies too, or stop.
  struct Registration {
    std::uint32_t client = 0;
    bool copies = false;
    friend bool operator==(const Registration&, const Registration&) = default;
  };
  // The changes due since the last call.
  std::vector<Registration> take_registrations(std::int64_t now_ns);

  // Clients whose pid has not been asked yet; each is named once.
  std::vector<std::uint32_t> take_pid_questions();
  void set_pid(std::uint32_t client, std::optional<std::uint32_t> pid);

  // The readers as of `now_ns`, after forgetting clients that read nothing for long and those
  // gone and already shown so.
  std::vector<X11ScreenReader> readers(std::int64_t now_ns);
  bool empty() const { return clients.empty(); }

  // The most copies a suspect's second may hold before its copies stop being recorded for a
  // while: a client flooding the server with copies must not flood the recording too.
  static constexpr unsigned copies_per_second = 300;
  static constexpr std::int64_t copies_pause_ns = 5'000'000'000;
  // The most clients followed at once, and suspects whose copies are recorded.
  static constexpr std::size_t max_clients = 2048;  // the most an X server admits
  static constexpr std::size_t max_copy_suspects = 64;
  // The most named pixmaps followed, and clients whose named pixmaps one client is said to read.
  static constexpr std::size_t max_named_pixmaps = 4096;
  static constexpr std::size_t max_namers = 8;

 private:
  struct Client {
    std::int64_t second = 0;  // the second bit 0 of the masks stands for
    std::uint32_t read_seconds = 0;
    std::uint32_t large_read_seconds = 0;
    std::uint32_t named_read_seconds = 0;
    std::uint32_t large_named_read_seconds = 0;
    std::set<std::uint32_t> namers;  // whose named pixmaps it has read
    bool names_pixmaps = false;
    std::set<std::uint32_t> root_damages;
    std::optional<std::uint32_t> pid;
    bool pid_asked = false;
    bool suspect = false;
    bool copies_recorded = false;
    bool gone = false;
    bool gone_shown = false;
    std::int64_t copies_second = 0;
    unsigned copies = 0;
    std::int64_t paused_until = 0;  // copies not recorded until then; 0 when they are
    bool paused_large = false;      // the reads assumed while paused
  };
  Client* client_at(std::uint32_t client, std::int64_t now_ns);
  void advance(Client& entry, std::int64_t second) const;
  void read(Client& entry, std::uint64_t area, std::int64_t now_ns,
            std::optional<std::uint32_t> namer = std::nullopt);
  void request(std::uint32_t id_base, const std::uint8_t* bytes, std::size_t size, bool big,
               bool swapped, std::int64_t now_ns);
  void make_suspect(std::uint32_t id, Client& entry);
  void suspect(std::uint32_t id_base, std::int64_t now_ns);
  // The screen area of a read `width` by `height`.
  std::uint64_t area(std::uint32_t width, std::uint32_t height) const;
  // A read of `drawable`, counted when it is another client's.
  void read_of(std::uint32_t id_base, std::uint32_t drawable, std::uint32_t width,
               std::uint32_t height, std::int64_t now_ns);
  // A copy by the client: counted against its flood limit; false when it is not known.
  bool count_copy(std::uint32_t id_base, std::int64_t now_ns);
  void composite_request(std::uint32_t id_base, const XRequest& r, std::int64_t now_ns);
  void damage_request(std::uint32_t id_base, const XRequest& r, std::int64_t now_ns);
  bool belongs_to_another(std::uint32_t id_base, std::uint32_t drawable) const;
  bool is_root(std::uint32_t window) const;

  RecordedServer server;
  std::uint64_t quarter_area = 0;
  std::map<std::uint32_t, Client> clients;
  // Pixmaps named from windows, by pixmap: the client that named each.
  std::map<std::uint32_t, std::uint32_t> named_pixmaps;
  std::vector<Registration> pending;
  std::size_t copy_suspects = 0;
};

}  // namespace sidecar
