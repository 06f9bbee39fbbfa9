/*
 * Parses recorded X requests, client by client, into a ledger of who reads the screen.
 * read_element splits each recorded element into requests, and request() sends each one by opcode
 * to the read, copy, Composite, Damage, XFixes and Render handlers. Each client's entry holds
 * 32-bit masks whose bit k marks a read k seconds ago, in four kinds: any, large, named and large
 * named. Advance shifts these masks and readers() reports them. The owner drains queued work
 * through the take_ methods: watch levels to register, pids to ask for and programs to name, then
 * answers with set_pid and set_program.
 */
#include "host/x11/read_ledger.h"

#include <algorithm>
#include <utility>

#include "host/x11/recorded_requests.h"

namespace sidecar {
namespace {

constexpr std::int64_t nanoseconds_per_second = 1'000'000'000;
// The most Damage objects on the root followed for one client.
constexpr std::size_t max_root_damages = 64;

using namespace x_request;

// Whole seconds: one bit of each read mask stands for one of these.
std::int64_t second_of(std::int64_t now_ns) { return now_ns / nanoseconds_per_second; }

}  // namespace

// One recorded request, read in the byte order of the client that sent it. A BIG-REQUESTS
// request has four bytes more in its header; fields are named by their place in a plain one.
class XRequest {
 public:
  // Holds only the pointer: the recorded bytes must outlive it, and callers check holds() before
  // reading any field.
  XRequest(const std::uint8_t* bytes_in, std::size_t size_in, bool big_in, bool swapped_in)
      : bytes(bytes_in), size(size_in), big(big_in), swapped(swapped_in) {}

  std::uint8_t major() const { return bytes[0]; }
  std::uint8_t minor() const { return bytes[1]; }
  // Whether the plain request's fields reach `end`.
  bool holds(std::size_t end) const { return end + (big ? 4 : 0) <= size; }
  std::uint8_t u8(std::size_t at) const { return bytes[at + (big ? 4 : 0)]; }
  std::uint16_t u16(std::size_t at) const {
    const std::uint8_t* p = bytes + at + (big ? 4 : 0);
    // Example: bytes 0x01 0x02 read as 0x0102 when swapped and as 0x0201 when not.
    return swapped ? static_cast<std::uint16_t>(p[0] << 8U | p[1])
                   : static_cast<std::uint16_t>(p[1] << 8U | p[0]);
  }
  std::uint32_t u32(std::size_t at) const {
    const std::uint8_t* p = bytes + at + (big ? 4 : 0);
    const std::uint32_t b0 = p[0], b1 = p[1], b2 = p[2], b3 = p[3];
    return swapped ? (b0 << 24U | b1 << 16U | b2 << 8U | b3)
                   : (b3 << 24U | b2 << 16U | b1 << 8U | b0);
  }

 private:
  const std::uint8_t* bytes;
  std::size_t size;
  bool big;
  bool swapped;
};

ReadLedger::ReadLedger(RecordedServer server_in) : server(std::move(server_in)) {
  // Example: a 1920×1080 screen gives 518400. A screen with no size gives 0, which turns off every
  // large-read test.
  quarter_area = std::uint64_t{server.screen_width} * server.screen_height / 4;
}

bool ReadLedger::is_root(std::uint32_t window) const {
  return std::find(server.roots.begin(), server.roots.end(), window) != server.roots.end();
}

// Example: with a mask of 0x001FFFFF, drawable 0x04200005 has the base 0x04200000.
bool ReadLedger::belongs_to_another(std::uint32_t id_base, std::uint32_t drawable) const {
  // The root belongs to the server, whose ids have a base of 0.
  return (drawable & ~server.resource_id_mask) != id_base;
}

// Takes the pid and name already learned while the client was starting, so they are not asked for
// again.
ReadLedger::Client ReadLedger::new_client(std::uint32_t client, std::int64_t now_ns) const {
  Client entry;
  entry.second = second_of(now_ns);
  const auto early = early_pids.find(client);
  if (early != early_pids.end()) {
    entry.pid_asked = true;
    entry.pid = early->second.pid;
    entry.name = early->second.name;
    entry.exe = early->second.exe;
    entry.named = early->second.named;
  }
  return entry;
}

// Returns null only for a new client when the table holds max_clients entries; callers then drop
// what they were recording.
ReadLedger::Client* ReadLedger::client_at(std::uint32_t client, std::int64_t now_ns) {
  auto found = clients.find(client);
  if (found != clients.end()) {
    // The server gives a new client the ids of one that has gone.
    if (found->second.gone) found->second = new_client(client, now_ns);
    return &found->second;
  }
  if (clients.size() >= max_clients) return nullptr;
  return &clients.emplace(client, new_client(client, now_ns)).first->second;
}

// Shifts each mask so that bit 0 is `second`. Example: 0b101 at second 10, advanced to 12, becomes
// 0b10100. A shift of 32 or more clears the mask instead, since shifting a 32-bit value that far
// is undefined.
void ReadLedger::advance(Client& entry, std::int64_t second) const {
  if (second <= entry.second) return;
  const std::int64_t shift = second - entry.second;
  std::uint32_t* const masks[] = {&entry.read_seconds, &entry.large_read_seconds,
                                  &entry.named_read_seconds, &entry.large_named_read_seconds};
  for (std::uint32_t* mask : masks) {
    *mask = shift >= 32 ? 0 : *mask << static_cast<unsigned>(shift);
  }
  // While its copies are not recorded, a client caught flooding is taken to read as it did.
  if (entry.paused_until != 0) {
    // Fills in the seconds that were shifted in and lie at or before the pause's end. Example:
    // paused to second 15 and advanced from 12 to 17 gives k = 2, 3 and 4 (seconds 15, 14 and 13)
    // set, while 16 and 17 are left clear.
    const std::int64_t paused_second = second_of(entry.paused_until);
    for (std::int64_t k = 0; k < std::min<std::int64_t>(shift, 32); ++k) {
      if (second - k > paused_second) continue;
      const std::uint32_t bit = 1U << static_cast<unsigned>(k);
      for (unsigned kind = 0; kind < 4; ++kind) {
        if ((entry.paused_kinds & (1U << kind)) != 0) *masks[kind] |= bit;
      }
    }
  }
  entry.second = second;
}

// Coverage and own area are counted per second: the first call in a new second clears both.
void ReadLedger::start_second(Client& entry, std::int64_t second) {
  if (entry.covered_second == second) return;
  entry.covered.reset();
  entry.covered_second = second;
  entry.own_area = 0;
}

// Marks the grid cells whose middles the area covers, accumulated over one second. Small reads
// that tile the screen between them therefore count as a large read once a quarter of the cells
// are set.
bool ReadLedger::covers_quarter(Client& entry, const Area& area, std::int64_t second) const {
  start_second(entry, second);
  // A cell is covered when its middle is: a column's middle is at (2i + 1) / 2g of the width.
  const auto span = [](std::int64_t from, std::uint32_t length, std::uint32_t whole) {
    std::pair<std::size_t, std::size_t> cells{0, 0};
    if (whole == 0) return cells;
    const std::int64_t to = from + length;
    // Middles inside [from, to): (2i + 1) * whole >= 2g * from and (2i + 1) * whole < 2g * to.
    const std::int64_t g2 = 2 * static_cast<std::int64_t>(grid);
    // Smallest i with (2i + 1) · whole ≥ 2g · at, which is i = ceil((2g · at − whole) / 2 ·
    // whole), or 0 when that is not positive. It is clamped to the grid; the end `to` is
    // exclusive.
    const auto first_at_or_after = [&](std::int64_t at) {
      const std::int64_t scaled = g2 * at - whole;  // 2i * whole >= scaled
      if (scaled <= 0) return std::int64_t{0};
      return (scaled + 2 * whole - 1) / (2 * whole);
    };
    const std::int64_t lo = std::clamp<std::int64_t>(first_at_or_after(from), 0, grid);
    const std::int64_t hi = std::clamp<std::int64_t>(first_at_or_after(to), 0, grid);
    cells = {static_cast<std::size_t>(lo), static_cast<std::size_t>(std::max(lo, hi))};
    return cells;
  };
  const auto [x0, x1] = span(area.x, area.width, server.screen_width);
  const auto [y0, y1] = span(area.y, area.height, server.screen_height);
  for (std::size_t y = y0; y < y1; ++y) {
    for (std::size_t x = x0; x < x1; ++x) entry.covered.set(y * grid + x);
  }
  return entry.covered.count() >= grid * grid / 4;
}

// Reads of a named pixmap go to the named masks and record who named it. They count as large only
// by their own area, never by accumulated coverage.
void ReadLedger::read(Client& entry, const Area& area, std::int64_t now_ns,
                      std::optional<std::uint32_t> namer) {
  const std::int64_t second = second_of(now_ns);
  advance(entry, second);
  const std::uint64_t covered = this->area(area.width, area.height);
  const bool large = quarter_area != 0 && covered >= quarter_area;
  if (namer) {
    entry.named_read_seconds |= 1U;
    if (large) entry.large_named_read_seconds |= 1U;
    if (entry.namers.size() < max_namers) entry.namers.insert(*namer);
    return;
  }
  entry.read_seconds |= 1U;
  if (quarter_area != 0 && (large || covers_quarter(entry, area, second))) {
    entry.large_read_seconds |= 1U;
  }
}

// Watch levels only rise here. Leaving `reads` takes a place among at most max_copy_suspects, and
// with none left the client stays at `reads`.
void ReadLedger::watch(std::uint32_t id, Client& entry, Watch level) {
  if (entry.watch >= level) return;
  if (entry.watch == Watch::reads) {
    if (copy_suspects >= max_copy_suspects) return;
    ++copy_suspects;
  }
  entry.watch = level;
  // Paused: the level is registered when the pause ends.
  if (entry.paused_until == 0) pending.push_back({id, level});
}

void ReadLedger::make_suspect(std::uint32_t id, Client& entry) {
  if (entry.suspect) return;
  entry.suspect = true;
  watch(id, entry, Watch::suspect);
}

// client_started and client_died keep the closed set, the early pids and the entries in step with
// ids the server reuses. Only from_client elements carry requests.
void ReadLedger::read_element(std::uint8_t category, bool swapped, std::uint32_t client,
                              std::span<const std::uint8_t> data, std::int64_t now_ns) {
  if (category == client_started) {
    // The ids are live again, so reads of them are no longer a gone client's leftovers.
    closed.erase(client);
    if (early_pids.size() < max_clients && early_pids.emplace(client, Early{}).second) {
      early_questions.push_back(client);
    }
    return;
  }
  if (category == client_died) {
    if (closed.size() < max_clients) closed.insert(client);
    early_pids.erase(client);
    std::erase(early_questions, client);
    const auto found = clients.find(client);
    // The server frees what the client made: its ids will be another's.
    const auto its_own = [this, client](const auto& resource) {
      return (resource.first & ~server.resource_id_mask) == client;
    };
    std::erase_if(named_pixmaps, its_own);
    std::erase_if(screen_pictures, its_own);
    if (found == clients.end()) return;
    found->second.gone = true;
    // copy_suspects counts the entries above `reads`, so it drops when this one returns to
    // `reads`.
    if (found->second.watch != Watch::reads) --copy_suspects;
    found->second.watch = Watch::reads;
    found->second.paused_until = 0;
    return;
  }
  if (category != from_client) return;
  std::size_t at = 0;
  // Each request gives its length in 4-byte words at bytes 2–3; a length of 0 is a BIG-REQUESTS
  // one with a 32-bit length at bytes 4–7. Example: 4 words are 16 bytes. A request cut short ends
  // the element.
  while (data.size() - at >= 4) {
    const std::uint8_t* bytes = data.data() + at;
    const std::size_t left = data.size() - at;
    const std::uint16_t words = swapped ? static_cast<std::uint16_t>(bytes[2] << 8U | bytes[3])
                                        : static_cast<std::uint16_t>(bytes[3] << 8U | bytes[2]);
    std::size_t size = std::size_t{words} * 4;
    bool big = false;
    if (words == 0) {
      if (left < 8) return;
      const std::uint32_t b4 = bytes[4], b5 = bytes[5], b6 = bytes[6], b7 = bytes[7];
      const std::uint32_t big_words = swapped ? (b4 << 24U | b5 << 16U | b6 << 8U | b7)
                                              : (b7 << 24U | b6 << 16U | b5 << 8U | b4);
      size = std::size_t{big_words} * 4;
      big = true;
      // The length must at least cover the 8-byte big header; a length of 0 would never move `at`
      // forward.
      if (size < 8) return;
    }
    if (size > left) return;
    request(client, bytes, size, big, swapped, now_ns);
    at += size;
  }
}

// Example: 4000×100 on a 1920-wide screen counts 1920×100 = 192000.
std::uint64_t ReadLedger::area(std::uint32_t width, std::uint32_t height) const {
  // Clipped to the screen: a request for more is no larger a read.
  return std::uint64_t{std::min(width, server.screen_width)} *
         std::min(height, server.screen_height);
}

// Reads of a client's own drawables add up per second, and reaching a quarter of the screen makes
// it a suspect. Example: with a quarter of 518400, a 60000-pixel read (480000 once multiplied by
// 8) is skipped unless the client's entry already holds own area.
void ReadLedger::own_read(std::uint32_t id_base, const Area& area, std::int64_t now_ns) {
  if (quarter_area == 0) return;
  const std::uint64_t covered = this->area(area.width, area.height);
  // Most reads of a client's own drawables are small: no entry is made for them.
  const auto found = clients.find(id_base);
  if (covered * 8 < quarter_area && (found == clients.end() || found->second.own_area == 0)) {
    return;
  }
  Client* entry = client_at(id_base, now_ns);
  if (entry == nullptr || entry->suspect) return;
  start_second(*entry, second_of(now_ns));
  entry->own_area += covered;
  if (entry->own_area >= quarter_area) make_suspect(id_base, *entry);
}

void ReadLedger::read_of(std::uint32_t id_base, std::uint32_t drawable, const Area& area,
                         std::int64_t now_ns) {
  if (!belongs_to_another(id_base, drawable)) {
    own_read(id_base, area, now_ns);
    return;
  }
  // Reads of a wallpaper pixmap are not counted.
  if (std::find(wallpapers.begin(), wallpapers.end(), drawable) != wallpapers.end()) return;
  // What a client that has gone left behind (a wallpaper setter's pixmap, kept for the root's
  // background) is no other client's window: read before the root says it is the wallpaper.
  if (closed.contains(drawable & ~server.resource_id_mask)) return;
  Client* entry = client_at(id_base, now_ns);
  if (entry == nullptr) return;
  // A pixmap named from a window counts as a named read, charged to its namer. A compositing
  // client's reads of other clients' windows, other than the root, count as named by itself.
  const auto named = named_pixmaps.find(drawable);
  std::optional<std::uint32_t> namer;
  if (named != named_pixmaps.end()) {
    namer = named->second;
  } else if (entry->composites && !is_root(drawable)) {
    namer = id_base;
  }
  read(*entry, area, now_ns, namer);
}

void ReadLedger::suspect(std::uint32_t id_base, std::int64_t now_ns) {
  if (Client* entry = client_at(id_base, now_ns)) make_suspect(id_base, *entry);
}

// The first counted copy raises the client from `reads` to `copies`. Returns false only when no
// entry can be made, and the caller then drops the read.
bool ReadLedger::count_copy(std::uint32_t id_base, std::int64_t now_ns) {
  // Copies come only of the clients whose copies are recorded: the suspects, and every client
  // there was when the recording started.
  Client* const known = client_at(id_base, now_ns);
  if (known == nullptr) return false;
  Client& entry = *known;
  if (entry.watch == Watch::reads && entry.paused_until == 0) {
    entry.watch = Watch::copies;
    ++copy_suspects;
  }
  const std::int64_t second = second_of(now_ns);
  if (entry.copies_second != second) {
    entry.copies_second = second;
    entry.copies = 0;
  }
  // A flood of copies pauses their recording for a while.
  if (++entry.copies > copies_per_second && entry.paused_until == 0) {
    advance(entry, second);
    entry.paused_until = now_ns + copies_pause_ns;
    entry.paused_kinds = static_cast<std::uint8_t>(
        ((entry.read_seconds & 1U) != 0 ? any_read : 0) |
        ((entry.large_read_seconds & 1U) != 0 ? large_read : 0) |
        ((entry.named_read_seconds & 1U) != 0 ? named_read : 0) |
        ((entry.large_named_read_seconds & 1U) != 0 ? large_named_read : 0));
    pending.push_back({id_base, Watch::reads});
  }
  return true;
}

void ReadLedger::request(std::uint32_t id_base, const std::uint8_t* bytes, std::size_t size,
                         bool big, bool swapped, std::int64_t now_ns) {
  const XRequest r(bytes, size, big, swapped);
  const std::uint8_t major = r.major();
  // Signed x and y at `x` and `x + 2`, unsigned width and height at `width` and `width + 2`.
  const auto area_at = [&r](std::size_t x, std::size_t width) {
    return Area{static_cast<std::int16_t>(r.u16(x)), static_cast<std::int16_t>(r.u16(x + 2)),
                r.u16(width), r.u16(width + 2)};
  };
  if (major == get_image) {
    // GetImage: the drawable at 4, x and y at 8, width and height at 12.
    if (r.holds(16)) read_of(id_base, r.u32(4), area_at(8, 12), now_ns);
  } else if (major == copy_area || major == copy_plane) {
    if (r.holds(28) && count_copy(id_base, now_ns)) {
      // CopyArea and CopyPlane: the source drawable at 4, source x and y at 16, width and height
      // at 24.
      read_of(id_base, r.u32(4), area_at(16, 24), now_ns);
    }
  } else if (major != 0 && major == server.shm) {
    if (r.minor() == shm_get_image && r.holds(16)) {
      read_of(id_base, r.u32(4), area_at(8, 12), now_ns);
    } else if (r.minor() == shm_create_pixmap && r.holds(16)) {
      // A shared-memory pixmap of a quarter of the screen or more makes the client a suspect.
      if (quarter_area != 0 && area(r.u16(12), r.u16(14)) >= quarter_area) suspect(id_base, now_ns);
    }
  } else if (major != 0 && major == server.composite) {
    composite_request(id_base, r, now_ns);
  } else if (major != 0 && major == server.damage) {
    damage_request(id_base, r, now_ns);
  } else if (major != 0 && major == server.xfixes) {
    if (r.minor() == xfixes_get_cursor_image || r.minor() == xfixes_get_cursor_image_and_name) {
      suspect(id_base, now_ns);
    }
  } else if (major != 0 && major == server.render) {
    render_request(id_base, r, now_ns);
  }
}

void ReadLedger::composite_request(std::uint32_t id_base, const XRequest& r, std::int64_t now_ns) {
  const std::uint8_t minor = r.minor();
  // Redirecting or naming another client's window makes the client a suspect. The window is at 4,
  // and for a subwindow redirect the update mode is at 8.
  if ((minor == composite_redirect_window || minor == composite_redirect_subwindows ||
       minor == composite_name_window_pixmap) &&
      r.holds(8) && belongs_to_another(id_base, r.u32(4))) {
    suspect(id_base, now_ns);
    // Redirecting every window of the root by hand: the client draws the screen.
    constexpr std::uint8_t manual = 1;
    if (minor == composite_redirect_subwindows && r.holds(9) && is_root(r.u32(4)) &&
        r.u8(8) == manual) {
      if (Client* entry = client_at(id_base, now_ns)) entry->composites = true;
    }
  }
  // A pixmap named from a window holds only that window: reading it is compositing when the
  // one who named it draws the screen.
  if (minor == composite_name_window_pixmap && r.holds(12) &&
      !belongs_to_another(id_base, r.u32(8)) && named_pixmaps.size() < max_named_pixmaps) {
    named_pixmaps.insert_or_assign(r.u32(8), id_base);
    if (Client* entry = client_at(id_base, now_ns)) entry->names_pixmaps = true;
  }
}

void ReadLedger::damage_request(std::uint32_t id_base, const XRequest& r, std::int64_t now_ns) {
  // DamageCreate: the damage id at 4 and the drawable at 8. The root's damage ids are kept so that
  // DamageDestroy can drop them.
  if (r.minor() == damage_create && r.holds(12) && is_root(r.u32(8))) {
    if (Client* entry = client_at(id_base, now_ns)) {
      make_suspect(id_base, *entry);
      if (entry->root_damages.size() < max_root_damages) entry->root_damages.insert(r.u32(4));
    }
  } else if (r.minor() == damage_destroy && r.holds(8)) {
    const auto found = clients.find(id_base);
    if (found != clients.end()) found->second.root_damages.erase(r.u32(4));
  }
}

void ReadLedger::render_request(std::uint32_t id_base, const XRequest& r, std::int64_t now_ns) {
  if (r.minor() == render_create_picture && r.holds(12)) {
    // A picture's id is made anew by its client; one seen again shows what it now shows.
    const std::uint32_t picture = r.u32(4), drawable = r.u32(8);
    if (belongs_to_another(id_base, drawable)) {
      // At the cap, only pictures already known are updated.
      if (screen_pictures.size() < max_screen_pictures || screen_pictures.contains(picture)) {
        screen_pictures.insert_or_assign(picture, drawable);
      }
    } else {
      screen_pictures.erase(picture);
    }
  } else if (r.minor() == render_composite && r.holds(36)) {
    if (!count_copy(id_base, now_ns)) return;
    const auto source = screen_pictures.find(r.u32(8));
    if (source == screen_pictures.end()) return;
    read_of(id_base, source->second,
            Area{static_cast<std::int16_t>(r.u16(20)), static_cast<std::int16_t>(r.u16(22)),
                 r.u16(32), r.u16(34)},
            now_ns);
  }
}

// Ends each pause that is over and queues the client's current level again, after filling in the
// paused seconds. Returns the queued registrations and leaves none queued.
std::vector<ReadLedger::Registration> ReadLedger::take_registrations(std::int64_t now_ns) {
  for (auto& [id, entry] : clients) {
    if (entry.paused_until != 0 && now_ns >= entry.paused_until && !entry.gone) {
      advance(entry, second_of(now_ns));
      entry.paused_until = 0;
      pending.push_back({id, entry.watch});
    }
  }
  return std::exchange(pending, {});
}

// Asks for starting clients and for entries that read, damage the root or name pixmaps, each entry
// once.
std::vector<std::uint32_t> ReadLedger::take_pid_questions() {
  std::vector<std::uint32_t> asked = std::exchange(early_questions, {});
  for (auto& [id, entry] : clients) {
    if (entry.pid_asked || entry.gone) continue;
    if (entry.read_seconds == 0 && entry.named_read_seconds == 0 && entry.root_damages.empty() &&
        !entry.names_pixmaps) {
      continue;
    }
    entry.pid_asked = true;
    asked.push_back(id);
  }
  return asked;
}

// An early pid is kept for the entry that new_client may make later.
void ReadLedger::set_pid(std::uint32_t client, std::optional<std::uint32_t> pid) {
  const auto early = early_pids.find(client);
  if (early != early_pids.end()) early->second.pid = pid;
  // A gone client's entry is an earlier client's with the same ids.
  const auto found = clients.find(client);
  if (found != clients.end() && !found->second.gone) found->second.pid = pid;
}

// Hands out, once each, the clients with a pid and a large read in the last 32 seconds.
std::vector<std::pair<std::uint32_t, std::uint32_t>> ReadLedger::take_unnamed() {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> unnamed;
  for (auto& [id, entry] : clients) {
    if (entry.named || !entry.pid || entry.large_read_seconds == 0) continue;
    entry.named = true;
    unnamed.emplace_back(id, *entry.pid);
  }
  return unnamed;
}

void ReadLedger::set_program(std::uint32_t client, std::string name,
                             std::optional<std::string> exe) {
  const auto early = early_pids.find(client);
  if (early != early_pids.end()) {
    early->second.name = name;
    early->second.exe = exe;
    early->second.named = true;
  }
  const auto found = clients.find(client);
  if (found == clients.end() || found->second.gone) return;
  found->second.name = std::move(name);
  found->second.exe = std::move(exe);
  found->second.named = true;
}

void ReadLedger::set_wallpapers(std::vector<std::uint32_t> pixmaps) {
  wallpapers = std::move(pixmaps);
}

// Ages every entry to `second`, forgets gone or idle ones, and reports the rest with the pids of
// those who named what they read.
std::vector<X11ScreenReader> ReadLedger::readers(std::int64_t now_ns) {
  std::vector<X11ScreenReader> found;
  const std::int64_t second = second_of(now_ns);
  for (auto it = clients.begin(); it != clients.end();) {
    Client& entry = it->second;
    advance(entry, second);
    // A client gone is shown as long as it read a lot in the last 5 seconds (a screenshot's
    // client is gone a moment after its read), and at least once.
    if (entry.gone && entry.gone_shown && (entry.large_read_seconds & 0x1FU) == 0) {
      it = clients.erase(it);
      continue;
    }
    const bool quiet =
        entry.read_seconds == 0 && entry.named_read_seconds == 0 && entry.root_damages.empty();
    if (quiet) entry.namers.clear();
    // An idle entry is kept for one second after coverage was last counted.
    if (!entry.gone && quiet && !entry.suspect && !entry.names_pixmaps && !entry.composites &&
        entry.covered_second < second - 1) {
      // Bits only cover 32 s: a client quiet for all of them is forgotten.
      if (entry.watch != Watch::reads) --copy_suspects;
      it = clients.erase(it);
      continue;
    }
    if (!quiet || entry.gone) {
      X11ScreenReader reader;
      reader.client = it->first;
      reader.pid = entry.pid;
      reader.root_damage = !entry.root_damages.empty();
      reader.gone = entry.gone;
      reader.read_seconds = entry.read_seconds;
      reader.large_read_seconds = entry.large_read_seconds;
      reader.named_read_seconds = entry.named_read_seconds;
      reader.large_named_read_seconds = entry.large_named_read_seconds;
      reader.name = entry.name;
      reader.exe = entry.exe;
      for (const std::uint32_t namer : entry.namers) {
        const auto named_by = clients.find(namer);
        // A namer with no entry in the ledger gives no pid.
        reader.namer_pids.push_back(named_by != clients.end() ? named_by->second.pid
                                                              : std::nullopt);
      }
      found.push_back(reader);
      if (entry.gone) entry.gone_shown = true;
    }
    ++it;
  }
  return found;
}

}  // namespace sidecar
