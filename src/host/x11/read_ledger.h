#pragma once

#include <bitset>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "host/x11/recorded_requests.h"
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
  std::uint8_t render = 0;
};

// Keeps, per X client, what its recorded requests show of reading the screen, and which clients
// are suspects whose copies are to be recorded too. A read counts by the screen area it covers:
// one of a quarter of the screen or more is large, and so are a client's reads that together
// cover a quarter of it within a second (strips, tiles); the same small square read again and
// again is not. A client that reads back a quarter of the screen's area of its own drawables in a
// second is a suspect too: its copies from the screen, and its RENDER compositing from pictures of
// the screen, are then reads of the screen. The clients there are when the recording starts have
// their copies recorded from the start (a share begun before may have made its suspect requests
// already); a copy from a client the ledger does not know is one of them. It reads the RECORD
// extension's data and nothing else: every byte of it is the client's, and a request that does not
// parse ends the reading of that element, never more.
class ReadLedger {
 public:
  explicit ReadLedger(RecordedServer server);

  // The data of one recorded element (the RECORD extension's category and reply fields).
  static constexpr std::uint8_t from_client = 1;
  static constexpr std::uint8_t client_started = 2;
  static constexpr std::uint8_t client_died = 3;
  void read_element(std::uint8_t category, bool swapped, std::uint32_t client,
                    std::span<const std::uint8_t> data, std::int64_t now_ns);

  // A change to make in what is recorded of a client.
  struct Registration {
    std::uint32_t client = 0;
    Watch watch = Watch::reads;
    friend bool operator==(const Registration&, const Registration&) = default;
  };
  // The changes due since the last call.
  std::vector<Registration> take_registrations(std::int64_t now_ns);

  // Clients whose pid has not been asked yet; each is named once. A client is asked as soon as it
  // connects: a screenshot's program may be gone a moment after its read.
  std::vector<std::uint32_t> take_pid_questions();
  void set_pid(std::uint32_t client, std::optional<std::uint32_t> pid);
  // Readers that have read a lot whose pid is known and whose program has not been looked up;
  // each is named once. Any client asked about as it connected may be named as soon as its pid is
  // known.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> take_unnamed();  // client, pid
  void set_program(std::uint32_t client, std::string name, std::optional<std::string> exe);

  // The pixmaps the root's background is drawn from (the wallpaper): reading them is no read of
  // the screen, as pseudo-transparent programs do.
  void set_wallpapers(std::vector<std::uint32_t> pixmaps);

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
  // The most pictures of the screen (of the root, or of another client's drawable) followed.
  static constexpr std::size_t max_screen_pictures = 4096;
  // The screen is cut into this many cells a side to add up the area a client's reads cover.
  static constexpr std::size_t grid = 32;

 private:
  // Which of a client's masks a second of its reads set.
  enum Kind : std::uint8_t { any_read = 1, large_read = 2, named_read = 4, large_named_read = 8 };
  struct Client {
    std::int64_t second = 0;  // the second bit 0 of the masks stands for
    std::uint32_t read_seconds = 0;
    std::uint32_t large_read_seconds = 0;
    std::uint32_t named_read_seconds = 0;
    std::uint32_t large_named_read_seconds = 0;
    std::set<std::uint32_t> namers;  // whose named pixmaps it has read
    bool names_pixmaps = false;
    // It redirects the root's windows to draw them itself: its reads of others' windows are
    // compositing, as its reads of pixmaps it named are.
    bool composites = false;
    std::set<std::uint32_t> root_damages;
    std::optional<std::uint32_t> pid;
    bool pid_asked = false;
    std::string name;  // its program's, looked up when it read
    std::optional<std::string> exe;
    bool named = false;
    bool suspect = false;
    Watch watch = Watch::reads;  // what is recorded of it
    bool gone = false;
    bool gone_shown = false;
    // The cells of the screen its reads have covered in `covered_second`, and the area of its own
    // drawables it has read back then.
    std::bitset<grid * grid> covered;
    std::int64_t covered_second = -1;
    std::uint64_t own_area = 0;
    std::int64_t copies_second = 0;
    unsigned copies = 0;
    std::int64_t paused_until = 0;  // copies not recorded until then; 0 when they are
    std::uint8_t paused_kinds = 0;  // the reads assumed while paused
  };
  // A read of `width` by `height` at `x`, `y` of a drawable.
  struct Area {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
  };
  Client new_client(std::uint32_t client, std::int64_t now_ns) const;
  Client* client_at(std::uint32_t client, std::int64_t now_ns);
  void advance(Client& entry, std::int64_t second) const;
  void read(Client& entry, const Area& area, std::int64_t now_ns,
            std::optional<std::uint32_t> namer = std::nullopt);
  static void start_second(Client& entry, std::int64_t second);
  // Whether the client's reads this second, with `area`, cover a quarter of the screen.
  bool covers_quarter(Client& entry, const Area& area, std::int64_t second) const;
  void own_read(std::uint32_t id_base, const Area& area, std::int64_t now_ns);
  void request(std::uint32_t id_base, const std::uint8_t* bytes, std::size_t size, bool big,
               bool swapped, std::int64_t now_ns);
  void make_suspect(std::uint32_t id, Client& entry);
  void suspect(std::uint32_t id_base, std::int64_t now_ns);
  // The screen area of a read `width` by `height`.
  std::uint64_t area(std::uint32_t width, std::uint32_t height) const;
  // A read of `drawable`, counted when it is another client's.
  void read_of(std::uint32_t id_base, std::uint32_t drawable, const Area& area,
               std::int64_t now_ns);
  void watch(std::uint32_t id, Client& entry, Watch level);
  // A copy by the client: counted against its flood limit; false when it is not known.
  bool count_copy(std::uint32_t id_base, std::int64_t now_ns);
  void composite_request(std::uint32_t id_base, const XRequest& r, std::int64_t now_ns);
  void damage_request(std::uint32_t id_base, const XRequest& r, std::int64_t now_ns);
  void render_request(std::uint32_t id_base, const XRequest& r, std::int64_t now_ns);
  bool belongs_to_another(std::uint32_t id_base, std::uint32_t drawable) const;
  bool is_root(std::uint32_t window) const;

  RecordedServer server;
  std::uint64_t quarter_area = 0;
  std::map<std::uint32_t, Client> clients;
  // Pixmaps named from windows, by pixmap: the client that named each.
  std::map<std::uint32_t, std::uint32_t> named_pixmaps;
  // Pictures of the root or of another client's drawable, by picture: the drawable.
  std::map<std::uint32_t, std::uint32_t> screen_pictures;
  std::vector<std::uint32_t> wallpapers;
  // The clients that have gone, until another takes their ids.
  std::set<std::uint32_t> closed;
  // The clients asked about as they connected, until they disconnect: their pids (nothing until
  // answered) and programs.
  struct Early {
    std::optional<std::uint32_t> pid;
    std::string name;
    std::optional<std::string> exe;
    bool named = false;
  };
  std::map<std::uint32_t, Early> early_pids;
  std::vector<std::uint32_t> early_questions;
  std::vector<Registration> pending;
  std::size_t copy_suspects = 0;
};

}  // namespace sidecar
