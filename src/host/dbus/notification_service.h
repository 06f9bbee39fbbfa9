#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "host/dbus/bus_messages.h"
#include "host/loop/latest_facts.h"
#include "host/loop/served_source.h"

namespace sidecar {

// Who owns the notification service, as the session bus last answered.
struct NotificationServiceSnapshot {
  std::optional<std::uint32_t> pid;
  std::string reason;  // why it is not known; empty once the bus has answered
  std::uint64_t generation = 0;
};

// Asks the user's session bus, at start and then every half minute, which process owns
// org.freedesktop.Notifications. It never waits for the bus: the question goes out at once and
// the answer is read when it comes; one not come within 2 s is given up.
class NotificationServiceSource final : public ServedSource {
 public:
  // `address` is the value of DBUS_SESSION_BUS_ADDRESS, `runtime_dir` XDG_RUNTIME_DIR's (whose
  // `bus` is the bus when no address is given).
  NotificationServiceSource(std::optional<std::string> address,
                            std::optional<std::string> runtime_dir, std::uint32_t uid);
  ~NotificationServiceSource() override;
  NotificationServiceSource(const NotificationServiceSource&) = delete;
  NotificationServiceSource& operator=(const NotificationServiceSource&) = delete;

  int wait_fd() const override { return fd; }
  short wait_events() const override;
  std::int64_t deadline_ns() const override;
  void serve(short revents, std::int64_t now_ns) override;

  std::shared_ptr<const NotificationServiceSnapshot> snapshot() const { return facts.current(); }

  static constexpr std::int64_t ask_every_ns = 30'000'000'000;
  static constexpr std::int64_t answer_within_ns = 2'000'000'000;

 private:
  void ask(std::int64_t now);
  void finish(std::optional<std::uint32_t> pid, std::string reason, std::int64_t now);

  const std::optional<BusAddress> bus;
  const std::uint32_t uid;
  int fd = -1;
  std::string unsent;
  OwnerPidReply reply;
  std::int64_t next_ask = 0;
  std::int64_t give_up_at = 0;
  LatestFacts<NotificationServiceSnapshot> facts{"the session bus has not been asked yet"};
};

}  // namespace sidecar
