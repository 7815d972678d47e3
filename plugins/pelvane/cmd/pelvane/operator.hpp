// The operator's commands for incidents that cannot be delivered, run with the service's
// environment while the service is stopped: `pelvane --skip-stuck` sets aside the detection that
// stops the camera's feed, and `pelvane --redeliver` delivers every set-aside incident again.
// Each opens a session as the service does, holding the state directory's lock for its run (so
// neither runs beside the service), and validates the settings before its first request.
//
// Thread safety: each Run function is meant to be called once, from main.
#pragma once

#include <cstdio>

#include "pelvane/cmd/pelvane/session.hpp"

namespace service {

struct CommandOptions {
  EnvLookup env = ProcessEnv;
  // Where the "config" record goes; null means a logger on standard error at level INFO.
  platform::Logger* log = nullptr;
  // Where the result lines go; errors that end the command go to `err`.
  std::FILE* out = stdout;
  std::FILE* err = stderr;
  // The source of the command's context (SIGINT and SIGTERM cancel it).
  SignalSource signals = WatchSignals;
};

// Runs one poll as the service would, as far as the first detection that fails; sets that one
// aside into the dead-letter file, saves the cursor past it, prints "set aside <delivery id>:
// <error>" and returns kExitCommandDone. When the poll goes through, saves what it moved the
// cursor by, prints that nothing is stuck and returns kExitCommandDone. kExitCommandFailed, with
// the reason on `err`, when the state directory is in use, the settings have a form the service
// refuses, the cursor does not load, the poll fails before any detection (the feed) or at one
// that cannot be passed, a signal interrupted it (nothing is set aside then), or saving fails.
int RunSkipStuck(const CommandOptions& options = {});

// Delivers every set-aside incident again, in order, each with its clip fetched afresh and its
// own delivery id, and removes each delivered one from the dead-letter file; prints
// "redelivered <delivery id>" or "kept <delivery id>: <error>" per incident and a summary line.
// kExitCommandDone when every incident was delivered (or none was set aside),
// kExitCommandFailed when one stays, the state directory is in use or the settings have a form
// the service refuses.
int RunRedeliver(const CommandOptions& options = {});

}  // namespace service
