// Incidents set aside: a detection that can never be delivered is kept as one line of the
// dead-letter file in the state directory, instead of holding back every later incident of the
// camera. The poll cycle sets one aside after Router::GiveUpAfter refused attempts; an operator
// sets aside the one that stops the feed (SkipStuck) and delivers them all again (Redeliver), each
// with its own delivery id.
//
// Thread safety: plain functions; the file belongs to the one process that holds the state
// directory's lock.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pelvane/router/poll.hpp"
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

// What an operator's command did to one incident.
struct Redelivery {
  std::string delivery_id;  // or "line <n>" for a line that does not decode
  platform::Status status;
};

// Runs one poll cycle from `cursor` as PollOnce does (without giving up on its own). When it
// stops at a detection whose position the cursor can hold, that detection is set aside whatever
// the failure (memory.set_aside holds it), the cursor moves past it and the status is success.
// Otherwise the result is the cycle's: success when nothing is stuck, or its error when the feed
// itself fails or the stuck row cannot be passed.
PollResult SkipStuck(const Router& router, const platform::Context& ctx, Cursor cursor,
                     PollMemory& memory);

// Delivers every incident of router.DeadLetterPath again, in order: its clip fetched afresh, with
// its own delivery id and the Router's clip policies. Each delivered incident leaves the file
// (every line of its delivery id); what fails stays, as does a line that does not decode or
// belongs to another camera. Stops early when `ctx` ends. Returns one outcome per line acted on.
// Errors: reading or rewriting the file ("read dead-letters: ...", "replace dead-letters: ...").
platform::Result<std::vector<Redelivery>> Redeliver(const Router& router,
                                                    const platform::Context& ctx);

}  // namespace router
