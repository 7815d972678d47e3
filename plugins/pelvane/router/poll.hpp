// The poll cycle of one camera: reads the detection feed page by page from a cursor, keeps the
// detections that qualify, delivers each as an incident with its clip, and returns the cursor
// moved past every detection it finished.
//
// Thread safety: PollOnce only reads the Router; it runs on the caller's thread (each delivery
// starts and joins one short-lived writer thread of its own).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "pelvane/router/records.hpp"
#include "pelvane/router/router.hpp"
#include "platform/context.hpp"
#include "platform/error.hpp"

namespace router {

// What one poll cycle gives back. `cursor` is meaningful on every outcome: on success it stands
// past the last detection handled; on failure past the last detection finished before it (the
// given cursor unchanged when validation failed). Bind with `auto [next, status] = PollOnce(...)`.
struct PollResult {
  Cursor cursor;
  platform::Status status;
};

// Runs one poll cycle: validates the settings (no request is sent when they are broken), then
// reads at most MaxPagesPerPoll pages of PageSize detections (see pageBounds) starting from
// `cursor`. A detection that does not match moves the cursor past it; a matching one is fetched as
// a clip and delivered, and moves the cursor past it once delivered. Before the cursor moves to a
// detection, CheckPosition holds it to the cursor store's rules (a matching one after its clip
// window is built, before its clip is fetched). The first failure ends the cycle; its error is
// returned unchanged (validation, feed, clip window, position, clip or delivery error).
// A page shorter than the page size ends the cycle without error. Cancelling `ctx` makes the
// request in flight, or the next one, fail. `progress`, when set, is called on this thread after
// each page is read and after each detection is finished, so a watchdog can tell a long cycle that
// keeps moving from one that is stuck.
PollResult PollOnce(const Router& router, const platform::Context& ctx, Cursor cursor,
                    const std::function<void()>& progress = {});

namespace detail {

// The page size (PageSize when 1 to 200, else 100) and page count (MaxPagesPerPoll when 1 to 100,
// else 10) of a cycle.
std::pair<std::int64_t, std::int64_t> pageBounds(const Router& router);

// True when the detection's confidence reaches MinimumConfidence and its label, trimmed and
// lower-cased, equals one of Labels treated the same way (or Labels is empty).
bool matches(const Router& router, const Detection& detection);

// `matches` for the many detections of a cycle: the allowed labels are trimmed and lower-cased
// once, and a detection's label is compared without allocating while it is ASCII.
class DetectionFilter {
 public:
  explicit DetectionFilter(const Router& router);
  bool operator()(const Detection& detection) const;

 private:
  double minimum_confidence_;
  std::vector<std::string> labels_;  // trimmed and lower-cased
};

// The clip window around the detection: anchored on PlaybackMS when positive, else TimeMS; from
// PreRoll before the anchor (not below 0) to PostRoll after it, in whole milliseconds. Errors:
// "build clip: detection timestamp must be non-negative", "build clip: timestamp overflow",
// "build clip: recording window must be positive".
platform::Result<Clip> clipFor(const Router& router, const Detection& detection);

// `cursor` moved to the detection's TimeMS and ID; Binding unchanged.
Cursor cursorAfter(Cursor cursor, const Detection& detection);

// Whether the cursor may move to the detection by the cursor store's own rules, so that a saved
// cursor never stops the next start: the id a positive integer string, then time_ms not negative.
// Errors: "detection <quoted id>: id must be a positive integer string", "detection <quoted id>:
// time_ms must be non-negative".
platform::Status CheckPosition(const Detection& detection);

}  // namespace detail

}  // namespace router
