/*
 * Runs the Linux checks as one poll. `refresh` updates the process table, the host tree, the
 * sidecar's own status and the server checks. `run_poll_cycle` then runs the named rows from
 * `make_rows`, with `emit_gate` and `turns`, and returns at most one event. Several offers carry
 * callbacks that update their check's state: stop, screen, coverage and heartbeat. `line_written`
 * passes the loop's write time to the heartbeat clock.
 */
#include "watchdog/linux/linux_watchdog.h"

#include <utility>

#include "host/files.h"
#include "watchdog/detection/detection_utils.h"
#include "watchdog/linux/tracer.h"
#include "watchdog/linux/vm_check.h"

namespace sidecar {

LinuxWatchdog::LinuxWatchdog() : LinuxWatchdog(Platform{}) {}

LinuxWatchdog::LinuxWatchdog(Platform platform_in)
    : platform(std::move(platform_in)),
      system(System::new_all(platform.proc_root, &DetectionUtils::judge())),
      host_tree(platform.own_pid()),
      view_check(platform),
      stop_check(platform.monotonic_now()),
      server_checks(platform),
      heartbeat_clock(platform.monotonic_now()),
      rows(make_rows()) {}

std::optional<WatchdogEvent> LinuxWatchdog::poll() {
  refresh();
  auto event = run_poll_cycle(rows, emit_gate, turns, platform.monotonic_now());
  // Tells the heartbeat clock whether this poll's event was a heartbeat, so only a heartbeat line
  // moves its interval.
  heartbeat_clock.poll_made(event && std::holds_alternative<Heartbeat>(*event));
  // Together with `poll_started` in `refresh`, this brackets every poll for the stop check.
  stop_check.poll_ended(platform.monotonic_now());
  return event;
}

void LinuxWatchdog::refresh() {
  stop_check.poll_started(platform.monotonic_now());
  system.refresh_all();
  host_tree.refresh(system);
  const auto status = read_whole_file((platform.proc_root / "self" / "status").string());
  // Status is read afresh each poll; an unreadable file gives nothing to the tracer and view
  // checks.
  own_status = status ? std::optional<StatusRecord>(parse_status(*status)) : std::nullopt;
  server_checks.refresh(platform.servers());
}

namespace {

// Each of `matches` as its step's offer.
template <typename Match, typename MakeOffer>
std::vector<Offer> offers_of(std::vector<Match> matches, MakeOffer make) {
  std::vector<Offer> offers;
  offers.reserve(matches.size());
  // Each match is moved into its offer, so `matches` is left emptied.
  for (Match& match : matches) offers.push_back(make(std::move(match)));
  return offers;
}

// Gives zero or one offer, the form every row returns.
std::vector<Offer> offer_if(std::optional<Offer> offer) {
  if (!offer) return {};
  std::vector<Offer> offers;
  offers.push_back(std::move(*offer));
  return offers;
}

}  // namespace

std::vector<PollRow> LinuxWatchdog::make_rows() {
  // The own pid is read through the platform each time a row runs.
  const auto own = [this] { return platform.own_pid(); };
  return {
      {"tracer",
       [this, own] {
         const bool traced = is_traced(system.process(static_cast<Pid>(own())), own_status);
         return offer_if(traced ? std::optional(tracer_offer(own())) : std::nullopt);
       }},
      {"view",
       [this, own] {
         const auto reason = view_check.check(system, own(), own_status);
         return offer_if(reason ? std::optional(blind_offer(own(), *reason)) : std::nullopt);
       }},
      {"stop",
       [this, own] {
         const auto gap = stop_check.stopped_for();
         return offer_if(
             gap ? std::optional(stop_offer(own(), *gap, [this] { stop_check.reported(); }))
                 : std::nullopt);
       }},
      {"vm",
       [this] {
         // VM indicators are gathered each poll; none gives no offer.
         auto indicators = vm_indicators(platform);
         return offer_if(indicators.empty() ? std::nullopt
                                            : std::optional(vm_offer(std::move(indicators))));
       }},
      {"processes",
       [this] {
         return offers_of(DetectionUtils::check_suspicious_processes(system.entries()),
                          process_offer);
       }},
      {"assistants",
       [this] {
         return offers_of(DetectionUtils::check_ai_assistants(system.entries()), assistant_offer);
       }},
      {"windows",
       [this] {
         return offers_of(
             server_checks.overlay_windows(system, host_tree, platform.monotonic_now()),
             [this](OverlayWindowMatch match) {
               // Each finding carries the text naming its server.
               const std::string where = server_checks.where(match.server);
               return window_offer(std::move(match), where);
             });
       }},
      {"audio",
       [this] {
         return offers_of(server_checks.audio_captures(system, host_tree),
                          [this](AudioCaptureMatch match) {
                            const std::string where = server_checks.where(match.server);
                            return audio_offer(std::move(match), where);
                          });
       }},
      {"screen",
       [this] {
         return offers_of(server_checks.screen_shares(system, host_tree),
                          [this](ScreenShareMatch match) {
                            const std::string where = server_checks.where(match.server);
                            return screen_offer(std::move(match), where,
                                                [this](const ScreenShareMatch& written) {
                                                  // The screen check is told which match was written.
                                                  server_checks.screen_reported(written);
                                                });
                          });
       }},
      {"coverage",
       [this] {
         auto coverage = coverage_check.change(server_checks.coverage(), platform.monotonic_now());
         if (!coverage) return std::vector<Offer>{};
         // The callback records the exact payload offered, timed when the callback runs.
         return offer_if(coverage_offer(*coverage, [this, reported = *coverage] {
           coverage_check.reported(reported, platform.monotonic_now());
         }));
       }},
      {"heartbeat",
       [this] {
         // `beat` runs only inside the offer's callback; `heartbeat_step` checks again and moves
         // the interval only then.
         if (!heartbeat_clock.due(platform.monotonic_now())) return std::vector<Offer>{};
         return offer_if(heartbeat_offer(
             [this] { return heartbeat_clock.beat(platform.monotonic_now, platform.wall_now); }));
       }},
  };
}

std::vector<std::string_view> LinuxWatchdog::step_names() const {
  std::vector<std::string_view> names;
  // Names come in the rows' order, the order the cycle runs them.
  for (const PollRow& row : rows) names.push_back(row.name);
  return names;
}

void LinuxWatchdog::line_written(Instant monotonic) { heartbeat_clock.line_written(monotonic); }

}  // namespace sidecar
