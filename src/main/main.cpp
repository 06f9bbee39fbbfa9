/*
 * Sets up the sidecar process: it shields the process from inspection, ties its life to its parent
 * and to termination signals, restores missing standard descriptors and ignores SIGPIPE. It then
 * runs the Linux watchdog's event loop, which writes its lines to stdout. Any exception ends the
 * process with status 101 after a line on stderr.
 */
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>
#include <system_error>

#include "host/clock.h"
#include "host/process_control.h"
#include "watchdog/event_loop.h"
#include "watchdog/linux/linux_watchdog.h"

namespace {

constexpr int fatal_status = 101;
constexpr int stdout_fd = 1;
constexpr int stderr_fd = 2;

[[noreturn]] void die(std::string_view message) {
  sidecar::write_all(stderr_fd, std::string(message) + "\n");
  // _Exit skips destructors and atexit handlers, so the process ends at once, even with the
  // watchdog running.
  std::_Exit(fatal_status);
}

void announce(std::string_view prefix, std::string_view message) {
  // If the line cannot be written, the process ends with status 101.
  if (!sidecar::write_all(stderr_fd, std::string(prefix) + std::string(message) + "\n")) {
    const std::string reason = std::error_code(errno, std::system_category()).message();
    die("failed printing to stderr: " + reason);
  }
}

}  // namespace

int main() {
  // Before anything else: nobody of the same user may attach to the sidecar, nor read or write
  // its memory or its descriptors.
  sidecar::refuse_inspection();
  // Read before end_with_parent, which takes it.
  const std::int32_t parent = sidecar::read_parent_pid();
  sidecar::end_on_termination_signals();
  sidecar::end_with_parent(parent);
  // Done before the first write to descriptors 1 and 2.
  sidecar::reopen_missing_standard_descriptors();
  sidecar::ignore_sigpipe();
  try {
    announce("[sidecar] ", "Starting Watchdog Sidecar...");
    sidecar::LinuxWatchdog watchdog;
    announce("[linux-watchdog] ", "LinuxWatchdog started monitoring.");
    sidecar::EventLoop loop(
        watchdog, [](std::string_view line) { sidecar::write_all(stdout_fd, line); },
        {sidecar::read_monotonic_clock, sidecar::sleep_until_monotonic, sidecar::read_random_bits});
    loop.run();
  } catch (const std::exception& error) {
    die(std::string("fatal error: ") + error.what());
  } catch (...) {
    die("fatal error");
  }
}
