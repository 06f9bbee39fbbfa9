#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "host/loop/latest_facts.h"
#include "host/loop/served_source.h"
#include "host/pulse/pulse_facts.h"

namespace sidecar {

class PulseSession;

// Where the session's pulse server listens: PULSE_SERVER (a path, with or without "unix:"),
// else XDG_RUNTIME_DIR's pulse/native; empty, with the reason, when neither names one here.
struct PulseEndpoint {
  std::string socket;
  std::string reason;
};
PulseEndpoint choose_pulse_endpoint(const std::optional<std::string>& server,
                                    const std::optional<std::string>& runtime_dir);

// Stays connected to the session's PulseAudio daemon and publishes its listing, listed again when
// the daemon says something changed, at most once a second. It never blocks; it connects again a
// few seconds after a refusal or a loss, asks for an answer after 5 s of quiet, and after 5 s
// without one its snapshot says the daemon does not answer. A server that is PipeWire's is left
// to the PipeWire source: the snapshot says so, and the connection is closed.
class PulseSource final : public ServedSource {
 public:
  // How many connections each process holds to the socket at a path; nothing when it cannot be
  // told (socket diagnostics).
  using ConnectionCounter =
      std::function<std::optional<std::map<std::uint32_t, std::uint32_t>>(const std::string& path)>;

  // Without `counter`, no client's connection is paired with its process.
  PulseSource(std::optional<std::string> server, std::optional<std::string> runtime_dir,
              ConnectionCounter counter = {});
  ~PulseSource() override;
  PulseSource(const PulseSource&) = delete;
  PulseSource& operator=(const PulseSource&) = delete;

  int wait_fd() const override;
  short wait_events() const override;
  std::int64_t deadline_ns() const override;
  void serve(short revents, std::int64_t now_ns) override;

  std::shared_ptr<const PulseSnapshot> snapshot() const;

  // A round trip after 5 s of quiet: a stopped daemon is noticed within 10 s, and an idle one is
  // woken a dozen times a minute.
  static constexpr std::int64_t quiet_ns = 5'000'000'000;
  static constexpr std::int64_t silent_daemon_ns = 5'000'000'000;
  static constexpr std::int64_t reconnect_ns = 3'000'000'000;
  // A server that is PipeWire's is asked again this much later: the desktop may change.
  static constexpr std::int64_t pipewire_recheck_ns = 60'000'000'000;
  static constexpr std::int64_t list_spacing_ns = 1'000'000'000;
  static constexpr std::int64_t pairing_spacing_ns = 250'000'000;

 private:
  void connect_now(std::int64_t now);
  void disconnect(std::string reason, std::int64_t now, std::int64_t retry_after);
  bool read_all(std::int64_t now);
  bool flush(std::int64_t now);
  // Closes the connection, to connect again `retry_after` from `now`.
  void close_connection(std::int64_t now, std::int64_t retry_after);
  // Pairs clients the daemon has just announced with the process whose connections grew; at most
  // once in `pairing_spacing_ns`, so that clients connecting in a loop cost one look in four a
  // second (those in between are not paired).
  void pair_new_clients(std::int64_t now);

  const PulseEndpoint endpoint;
  const ConnectionCounter counter;
  std::optional<std::map<std::uint32_t, std::uint32_t>> last_counts;
  std::map<std::uint32_t, std::uint32_t> paired;  // client index -> pid
  std::int64_t last_pairing = 0;
  int fd = -1;
  std::unique_ptr<PulseSession> session;
  std::vector<std::uint8_t> unsent;
  std::int64_t retry_at = 0;
  std::int64_t last_heard = 0;
  std::int64_t ping_sent = 0;
  std::int64_t last_listed = 0;

  mutable std::mutex mutex;
  // What other threads read, and since when the server has been awaited.
  LatestFacts<PulseSnapshot> facts{"the PulseAudio daemon has not been reached yet"};
};

}  // namespace sidecar
