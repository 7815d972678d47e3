// The service's settings, read once at start from environment variables: the fourteen of the
// service, five opt-in policies for unattended sites, a metrics file, and how deliveries reach
// receivers (framing and signatures).
//
// Only presence, numbers and ranges are checked here; the form of URLs, camera ids and stream
// names is the router's to check before every poll.
// Thread safety: the functions are pure apart from reading the environment through `env`; the
// default (getenv) must not race with setenv.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pelvane/cmd/pelvane/settings.hpp"
#include "platform/error.hpp"
#include "platform/webhook_signature.hpp"

namespace service {

// The settings record. Value-initialised it is all empty and zero; configFromEnv fills in the
// defaults.
struct config {
  std::string zanthBaseURL;
  std::string zanthToken;
  std::string destinationURL;
  std::string destinationToken;
  std::string cameraID;
  std::string stream;
  std::string source;
  std::vector<std::string> labels;  // lower case, distinct, in first-seen order; empty: any label
  double minimumConfidence = 0;
  std::chrono::nanoseconds preRoll{0};
  std::chrono::nanoseconds postRoll{0};
  std::chrono::nanoseconds pollInterval{0};
  std::chrono::nanoseconds lookback{0};
  std::string cursorPath;  // the state directory joined with "cursor.json"

  // Policies for unattended sites; at their defaults the forwarding is the plain one.
  std::int64_t maxClipBytes = 0;   // MAX_CLIP_BYTES: the largest clip fetched and forwarded
  bool omitOversizeClips = false;  // OVERSIZE_CLIP=metadata: such an incident goes without it
  std::int64_t giveUpAfter = 0;    // GIVE_UP_AFTER: refused attempts before setting aside; 0 never
  std::chrono::nanoseconds cooldown{0};                    // COOLDOWN_SECONDS; 0 none
  std::optional<std::chrono::nanoseconds> clipReadyDelay;  // CLIP_READY_DELAY_SECONDS; unset

  // Monitoring; empty: off.
  std::string metricsFile;  // METRICS_FILE: the Prometheus text file

  // Delivery to receivers; at their defaults a delivery is streamed chunked and unsigned.
  bool declareLength = false;  // DELIVERY_BODY=length
  // SIGNING_SECRETS, parsed; the text itself is not kept.
  std::optional<platform::SigningKeys> signingKeys;

  bool operator==(const config&) const = default;
};

// Looks up one environment variable: its value, or "" when it is unset (the two count alike).
using EnvLookup = std::function<std::string(std::string_view name)>;

// The process environment, through getenv.
std::string ProcessEnv(std::string_view name);

// Reads, defaults and checks every setting by the table of settings.hpp. Fails with the first
// broken rule's fixed sentence (ErrorSentence of its setting, or kBothRollsZero), in this order:
// MINIMUM_CONFIDENCE, the four durations, both rolls zero, the policies, DELIVERY_BODY and
// SIGNING_SECRETS (SigningKeys' sentences, which never quote it), the missing required values,
// SOURCE and LABELS not valid UTF-8, then a METRICS_FILE whose directory is missing or cannot be
// written; the error has no cause. The copy of SIGNING_SECRETS read through `env` is wiped once
// parsed. MINIMUM_CONFIDENCE takes
// decimal notation only (no hexadecimal floats).
platform::Result<config> configFromEnv(const EnvLookup& env = ProcessEnv);

// The settings of `group` as configured in `env`, for --check: "NAME=value" for each, separated by
// spaces, in the table's order; never a secret. An integer shows what 0 means ("0 (never)"), an
// unset optional one "unset (off)".
std::string ShowSettings(SettingGroup group, const EnvLookup& env = ProcessEnv);

// Reads the whole-number variable `name`: nullopt when it is empty after trimming, else an
// optional "+" or "-" and decimal digits with a value from `min` to `max`. Fails with "<name>
// must be an integer between <min> and <max>".
platform::Result<std::optional<std::int64_t>> integerFromEnv(std::string_view name,
                                                             std::int64_t min, std::int64_t max,
                                                             const EnvLookup& env = ProcessEnv);

// Overwrites the value of the process environment's variable `name` in place and removes the
// variable, so that the text no longer sits in the process's memory nor in /proc/<pid>/environ.
// Not thread-safe: call before other threads read the environment.
void DropFromProcessEnvironment(std::string_view name);

// Splits `raw` at commas and keeps each trimmed, lower-cased item that is not empty and not
// already taken, in first-seen order.
std::vector<std::string> parseLabels(std::string_view raw);

}  // namespace service
