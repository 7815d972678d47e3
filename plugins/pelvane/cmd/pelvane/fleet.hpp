// The commands for running many cameras: `pelvane --status` tells how one stands, from its state
// directory alone; `pelvane --mute DURATION` and `pelvane --unmute` silence its incidents for a
// while (a household at home, a party, a delivery) and end that. All three run beside the
// service, or without it, and send nothing to either peer.
//
// Thread safety: each Run function is meant to be called once, from main.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pelvane/cmd/pelvane/operator.hpp"

namespace service {

// The shortest and longest mute.
inline constexpr std::chrono::seconds kMinMute = std::chrono::minutes(1);
inline constexpr std::chrono::seconds kMaxMute = std::chrono::days(7);

// Reads a mute's duration: a whole number followed by s, m, h or d ("90s", "30m", "2h", "1d"),
// from kMinMute to kMaxMute; none for anything else.
std::optional<std::chrono::seconds> ParseMuteDuration(std::string_view text);

// `d` as people read a span: "45s", "3m12s", "1h5m", "2d3h" (the two largest units).
std::string HumanDuration(std::chrono::seconds d);

// Prints one line per fact of the state directory, "<fact>: <what>": "service" (whether a
// pelvane process holds the state directory, by a shared lock tried and released at once),
// "cursor" (the detection it continues after, its time and age), "dead letters" (how many wait,
// the oldest), "mute" (until when) and "metrics" (METRICS_FILE's age, when set). Never a token.
// kExitCommandDone when every fact could be read, else kExitCommandFailed (the lines that could
// not be read say why); kExitUnusable after a "config" record.
int RunStatus(const CommandOptions& options = {});

// Mutes the camera until now + `duration`: writes the mute file atomically and prints "muted
// until <time> (<duration>)". kExitCommandFailed, saying why, when the file cannot be written.
int RunMute(std::chrono::seconds duration, const CommandOptions& options = {});

// Ends a mute: removes the mute file and prints "unmuted" (or that none was set).
// kExitCommandFailed, saying why, when the file cannot be removed.
int RunUnmute(const CommandOptions& options = {});

}  // namespace service
