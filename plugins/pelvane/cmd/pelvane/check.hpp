// The preflight behind `pelvane --check`: reads the configuration as the service does, then
// checks, without delivering anything, what a first poll needs: a writable state directory, a
// loadable cursor file, settings of the right form, one authorised detection page from the Zanth
// server and a connection to the destination (its TLS handshake verified). No request reaches the
// destination and no heartbeat is sent.
//
// Thread safety: RunCheck is meant to be called once, from main.
#pragma once

#include <chrono>
#include <cstdio>

#include "pelvane/cmd/pelvane/session.hpp"
#include "platform/log.hpp"

namespace service {

struct CheckOptions {
  EnvLookup env = ProcessEnv;
  // Where the "config" record goes; null means a logger on standard error at level INFO.
  platform::Logger* log = nullptr;
  // Where the result lines go.
  std::FILE* out = stdout;
  // The source of the check's context (SIGINT and SIGTERM end it).
  SignalSource signals = WatchSignals;
  // The longest each check that talks to a peer may take.
  std::chrono::milliseconds peer_timeout = std::chrono::seconds(30);
};

// Runs every check and writes one line per check to `out`, "<check>: ok" with a detail or
// "<check>: FAIL: <reason>"; no line holds a token, a URL password or a signing secret ("signing"
// tells only how many secrets SIGNING_SECRETS holds). Settings of a form the
// service refuses contact neither peer. Returns kExitUnusable after the "config" record when the
// configuration is unusable (nothing is checked then), kExitCommandFailed when a check failed,
// else kExitCommandDone.
int RunCheck(const CheckOptions& options = {});

}  // namespace service
