// Incidents set aside: a detection that can never be delivered is kept as one line of the
// dead-letter file in the state directory, instead of holding back every later incident of the
// camera. The poll cycle sets one aside when its policy says so (after Router::GiveUpAfter
// refused attempts, or at the first failure of the operator's --skip-stuck); --redeliver reads
// them back, delivers them and rewrites the file with what stays.
//
// Thread safety: plain functions; the file belongs to the one process that holds the state
// directory's lock.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pelvane/router/records.hpp"
#include "pelvane/router/router.hpp"
#include "platform/context.hpp"
#include "platform/error.hpp"
#include "sidecar/state_file.hpp"

namespace router {

// The dead-letter file's name in the state directory, and its label in error texts.
inline constexpr std::string_view kDeadLetterFile = "dead-letters.jsonl";
inline constexpr std::string_view kDeadLetterLabel = "dead-letters";
// The file holds at most 1000 incidents in 16 MiB: past that, setting aside fails and the feed
// stops at the incident as it would without a dead-letter file.
inline constexpr sidecar::LineLimits kDeadLetterLimits{.lines = 1000, .bytes = 16 << 20};

// Appends `letter` to router.DeadLetterPath as one JSON line, on stable storage (file and
// directory) when this returns. Errors: "set aside <delivery id>: <cause>", the cause
// AppendJSONLine's ("dead-letters file is full (...)", ...), or "no dead-letter file" when the
// Router names none.
platform::Status setAside(const Router& router, const DeadLetter& letter);

// The lines of router.DeadLetterPath, in order; a line cut short by a crash and ended by a later
// append reads as an empty line. No file: none. Errors: "read dead-letters: <cause>".
platform::Result<std::vector<std::string>> readDeadLetters(const Router& router);

// Replaces the file's lines with `lines` atomically. Errors: "replace dead-letters: <cause>".
platform::Status replaceDeadLetters(const Router& router, const std::vector<std::string>& lines);

}  // namespace router
