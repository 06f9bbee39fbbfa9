#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/loop/latest_facts.h"
#include "host/loop/served_source.h"
#include "host/x11/read_ledger.h"
#include "host/x11/screen_reads.h"
#include "host/x11/x11_display.h"
#include "host/x11/x_connection_life.h"

struct xcb_connection_t;

namespace sidecar {

// Follows who reads the screen of the X server named by DISPLAY, through the server's RECORD
// extension: a context that records, from every client, the few requests that read the screen or
// prepare to (never replies or events), and the copies of the clients those make suspects. It
// speaks over three connections of its own: one to set the recording up and ask about clients, one
// that the recorded data comes on, and one that says at once when a client connects, to ask its
// pid while it lives; and never waits for the server: a server that stops
// answering is seen by a round trip on the first after 5 s of quiet, as the window source does.
class ScreenReadSource final : public ServedSource {
 public:
  explicit ScreenReadSource(std::optional<std::string> display, XAccess access = {});
  ~ScreenReadSource() override;
  ScreenReadSource(const ScreenReadSource&) = delete;
  ScreenReadSource& operator=(const ScreenReadSource&) = delete;

  int wait_fd() const override;
  short wait_events() const override;
  int second_wait_fd() const override;
  int third_wait_fd() const override;
  std::int64_t deadline_ns() const override;
  void serve(short revents, std::int64_t now_ns) override;
  void interrupt() override;
  void cancel() override;

  // The latest facts; callable from any thread, never waits on the server.
  std::shared_ptr<const ScreenReadSnapshot> snapshot() const;

  static constexpr std::int64_t silent_server_ns = XConnectionLife::silent_server_ns;

 private:
  // Once connected.
  enum class Phase {
    setting_up,  // asked for the extensions on both connections
    recording,
  };

  // Once both connections are made: the extensions asked for.
  void connected(std::int64_t now);
  bool recording() const {
    return link.state() == XConnectionLife::State::connected && phase == Phase::recording;
  }
  // Once the server has said which extensions it has: the context made and enabled.
  void start_recording(std::int64_t now);
  // Reads what the recording has brought, and sends what it makes due.
  void read_starts(std::int64_t now);
  void read_records(std::int64_t now);
  void read_answers(std::int64_t now);
  void send_due(std::int64_t now);
  // Asks which pixmaps the root's background is drawn from.
  void ask_wallpapers();
  // Looks up the program of each client that has read a lot, before it can be gone.
  void name_readers();
  void name_client(std::uint32_t client, std::uint32_t pid);
  // How long the server may be quiet before a round trip asks whether it still answers.
  std::int64_t quiet_limit() const;
  void lose_connection(std::string reason, std::int64_t now, std::int64_t retry_after);
  // Whether the server may be frozen, or has just come back from standing still.
  bool publishing_held(std::int64_t now) const;
  void publish_readers(std::int64_t now);

  // Three connections: `control` sets the recording up and asks about clients, `data` brings the
  // recording, `starts` the clients' starts.
  XConnectionLife link;
  Phase phase = Phase::setting_up;
  xcb_connection_t* control = nullptr;  // the link's, while connected
  xcb_connection_t* data = nullptr;
  xcb_connection_t* starts = nullptr;
  // Set up: the extensions asked of `control`, and the markers that show both connections'
  // questions answered.
  std::vector<unsigned> extension_questions;
  unsigned control_marker = 0;
  unsigned data_marker = 0;
  unsigned starts_marker = 0;
  bool control_answered = false;
  bool data_answered = false;
  bool starts_answered = false;
  // Recording.
  RecordedServer recorded;
  std::unique_ptr<ReadLedger> ledger;
  std::uint32_t context = 0;
  unsigned created_marker = 0;
  std::optional<unsigned> enable_request;  // sent once the context has been made
  std::uint32_t starts_context = 0;
  std::optional<unsigned> starts_request;
  bool enabled = false;  // the server has started sending the recorded data
  std::vector<std::pair<unsigned, std::uint32_t>> pid_questions;  // request, client
  std::vector<unsigned> wallpaper_atom_questions;
  std::vector<std::uint32_t> wallpaper_properties;             // the atoms
  std::vector<std::pair<unsigned, bool>> wallpaper_questions;  // request, answered
  std::vector<std::uint32_t> wallpapers;                       // as answered so far
  std::string proc_root = "/proc";
  // Clients named as their pids come, a few a second: a flood of connections costs no more.
  static constexpr unsigned names_per_second = 32;
  std::int64_t naming_second = 0;
  unsigned named_this_second = 0;
  std::optional<unsigned> ping;  // an awaited round trip
  std::int64_t last_heard = 0;
  std::int64_t rest_until = 0;  // the recorded data waits in the socket until then
  std::int64_t next_publish = 0;
  std::int64_t hold_publishing_until = 0;
  bool shown_readers = false;

  // What other threads read, and since when the server has been awaited.
  LatestFacts<ScreenReadSnapshot> facts{"the X server has not been reached yet"};
};

}  // namespace sidecar
