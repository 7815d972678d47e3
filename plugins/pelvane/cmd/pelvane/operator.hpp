// The operator's commands for incidents that cannot be delivered, run with the service's
// environment while the service is stopped: `pelvane --skip-stuck` sets aside the detection that
// stops the camera's feed, and `pelvane --redeliver` delivers every set-aside incident again.
// Each takes the state directory's lock for its run, so neither runs beside the service.
//
// Thread safety: each Run function is meant to be called once, from main.
#pragma once

#include <cstdio>

#include "pelvane/cmd/pelvane/config.hpp"
#include "platform/log.hpp"

namespace service {

// Exit statuses besides kExitUnusable (a configuration error, after the "config" record).
inline constexpr int kExitOperatorDone = 0;
inline constexpr int kExitOperatorFailed = 1;

struct OperatorOptions {
  EnvLookup env = ProcessEnv;
  // Where the "config" record goes; null means a logger on standard error at level INFO.
  platform::Logger* log = nullptr;
  // Where the result lines go; errors that end the command go to `err`.
  std::FILE* out = stdout;
  std::FILE* err = stderr;
};

// Runs one poll as the service would, as far as the first detection that fails; sets that one
// aside into the dead-letter file, saves the cursor past it, prints "set aside <delivery id>:
// <error>" and returns kExitOperatorDone. When the poll goes through, saves what it moved the
// cursor by, prints that nothing is stuck and returns kExitOperatorDone. kExitOperatorFailed,
// with the reason on `err`, when the state directory is in use, the cursor does not load, the
// poll fails before any detection (settings, the feed) or at one that cannot be passed, or
// saving fails.
int RunSkipStuck(const OperatorOptions& options = {});

// Delivers every set-aside incident again, in order, each with its clip fetched afresh and its
// own delivery id, and removes each delivered one from the dead-letter file; prints
// "redelivered <delivery id>" or "kept <delivery id>: <error>" per incident and a summary line.
// kExitOperatorDone when every incident was delivered (or none was set aside),
// kExitOperatorFailed when one stays or the state directory is in use.
int RunRedeliver(const OperatorOptions& options = {});

}  // namespace service
