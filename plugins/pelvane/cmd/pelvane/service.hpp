// The pelvane executable's main task: reads the configuration, watches for SIGINT and SIGTERM,
// builds the Router, loads the cursor, starts the heartbeat thread and runs the poll loop (poll,
// save a moved cursor, set the delivery health, wait with back-off) until the first signal.
//
// It writes these records to its logger: ERROR "config" and ERROR "load cursor" (each followed by
// exit status 2; the latter also when another process holds the state directory), WARN "save
// cursor", WARN "poll" and WARN "heartbeat", and with GIVE_UP_AFTER set, ERROR "set aside" with
// the delivery id of each incident that a poll set aside.
//
// Thread safety: Run is meant to be called once, from main, before any other thread starts (the
// signal watch blocks the two signals in the calling thread so that every later thread inherits
// the block).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "pelvane/cmd/pelvane/config.hpp"
#include "pelvane/cmd/pelvane/health.hpp"
#include "pelvane/cmd/pelvane/notify.hpp"
#include "pelvane/cmd/pelvane/session.hpp"
#include "pelvane/router/router.hpp"
#include "platform/context.hpp"
#include "platform/error.hpp"
#include "platform/log.hpp"

namespace service {

// What Run takes from its surroundings; the defaults are the process's own.
struct RunOptions {
  // The environment to read the configuration from.
  EnvLookup env = ProcessEnv;
  // Where records go; null means a logger on standard error at level INFO.
  platform::Logger* log = nullptr;
  // The source of the service context.
  SignalSource signals = WatchSignals;
  // The period of the heartbeat loop.
  std::chrono::nanoseconds heartbeat_interval = kHeartbeatInterval;
  // Where readiness, health and progress go; null means the process's supervisor
  // (SupervisorNotifier), which does nothing unless NOTIFY_SOCKET is set.
  Notifier* notifier = nullptr;
};

// Runs the service and returns the exit status: kExitUnusable after the record "config" or
// "load cursor", kExitStopped once the service context was cancelled, the loop has ended, the
// watch has stopped and the heartbeat thread has ended. Also prepares the HTTP library and makes
// the process ignore SIGPIPE.
int Run(const RunOptions& options = {});

// The wait after a pass: `base` after a success; after a failure twice the larger of `current`
// (the last wait) and `base`, or 60 s once that larger value has reached 30 s.
std::chrono::nanoseconds nextPollDelay(std::chrono::nanoseconds current,
                                       std::chrono::nanoseconds base,
                                       const std::optional<platform::Error>& pollErr);

// The error of a pass whose cursor save failed: `secondary` (the save error) unchanged when there
// is no `primary`; else "<primary's text>; save cursor: <secondary's text>", with `secondary` as
// its cause.
platform::Error errorsJoin(const std::optional<platform::Error>& primary,
                           platform::Error secondary);

}  // namespace service
