#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "host/loop/latest_facts.h"
#include "host/loop/served_source.h"
#include "host/pipewire/pipewire_facts.h"

namespace sidecar {

class PipewireSession;

// Where the session's PipeWire daemon listens, or why it cannot be reached.
struct PipewireEndpoint {
  std::string runtime_dir;      // empty when there is none
  std::string pipewire_socket;  // empty when there is none
  std::string pulse_socket;     // where a pulse server of the session listens
  std::string reason;           // why there is no PipeWire socket
};

// `remote` is PIPEWIRE_REMOTE, `runtime_dir` XDG_RUNTIME_DIR; nothing when unset.
PipewireEndpoint choose_pipewire_endpoint(const std::optional<std::string>& remote,
                                          const std::optional<std::string>& runtime_dir);

// Stays connected to the session's PipeWire daemon and publishes the facts of its graph (audio and
// screen streams). It never blocks: whoever serves it waits on its descriptor. It connects again a
// few seconds after a refusal or a lost connection, asks for an answer after 2 s of quiet, and
// after 5 s without one its snapshot says the daemon does not answer.
class PipewireSource final : public ServedSource {
 public:
  // Which of some processes hold the server socket that listens at a path (socket diagnostics).
  using ListenerFinder = std::function<std::set<std::uint32_t>(
      const std::filesystem::path& proc_root, const std::string& path,
      const std::set<std::uint32_t>& candidates)>;

  // Without `listeners`, no process counts as holding the pulse socket.
  PipewireSource(std::optional<std::string> remote, std::optional<std::string> runtime_dir,
                 std::filesystem::path proc_root = "/proc", ListenerFinder listeners = {});
  ~PipewireSource() override;
  PipewireSource(const PipewireSource&) = delete;
  PipewireSource& operator=(const PipewireSource&) = delete;

  int wait_fd() const override;
  short wait_events() const override;
  std::int64_t deadline_ns() const override;
  void serve(short revents, std::int64_t now_ns) override;

  // The latest facts; callable from any thread.
  std::shared_ptr<const PipewireSnapshot> snapshot() const;

  // A daemon stopped for ten seconds is noticed within seven: a round trip every 2 s of quiet
  // costs nothing measurable.
  static constexpr std::int64_t quiet_ns = 2'000'000'000;
  static constexpr std::int64_t silent_daemon_ns = 5'000'000'000;
  static constexpr std::int64_t reconnect_ns = 3'000'000'000;
  // Longer than any time between two servings while nothing is awaited from the daemon.
  static constexpr std::int64_t held_up_ns = 15'000'000'000;

 private:
  void connect_now(std::int64_t now);
  void disconnect(std::string reason, std::int64_t now);
  bool read_all(std::int64_t now);
  bool flush();
  void publish_graph(std::int64_t now);
  std::vector<std::uint32_t> daemon_pids(const PipewireGraph& graph);

  const PipewireEndpoint endpoint;
  const std::filesystem::path proc_root;
  const ListenerFinder listeners;
  int fd = -1;
  std::unique_ptr<PipewireSession> session;
  std::int64_t retry_at = 0;
  std::int64_t last_heard = 0;  // when the daemon last sent anything
  std::int64_t sync_sent = 0;   // when the unanswered sync went out, 0 when none is
  std::optional<std::uint32_t> daemon_pid;
  // Which client processes are audio daemons, as far as they have been looked at.
  std::map<std::uint32_t, bool> daemon_like;

  // What other threads read; its `waiting_since` mirrors `sync_sent`.
  LatestFacts<PipewireSnapshot> facts{"the PipeWire daemon has not been reached yet"};
  std::atomic<std::int64_t> last_served{0};
};

}  // namespace sidecar
