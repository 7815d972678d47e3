// The poll cycle of one camera: reads the detection feed page by page from a cursor, keeps the
// detections that qualify, delivers each as an incident with its clip, and returns the cursor
// moved past every detection it finished.
//
// Thread safety: PollOnce only reads the Router; it runs on the caller's thread (each delivery
// starts and joins one short-lived writer thread of its own) and uses the caller's policy there.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pelvane/router/policy.hpp"
#include "pelvane/router/records.hpp"
#include "pelvane/router/router.hpp"
#include "platform/context.hpp"
#include "platform/error.hpp"

namespace router {

// What became of one matching detection, or of one attempt at it, told as it happens.
struct PollEvent {
  enum class What {
    kDelivered,   // an attempt delivered the incident
    kFailed,      // an attempt failed with `error`
    kPassedOver,  // passed over for `reason`
    kSetAside,    // set aside as `letter`, now in the dead-letter file
  };
  What what;
  const Detection& detection;
  const platform::Error* error = nullptr;
  PassOverReason reason = PassOverReason::kCooldown;
  const DeadLetter* letter = nullptr;
  std::chrono::nanoseconds took{0};  // kDelivered, kFailed: how long the attempt took
  bool posted = false;               // kDelivered, kFailed: whether the POST was tried
  std::int64_t bytes = 0;            // kDelivered: the request body's bytes
};

// Who is told what a cycle does, on the cycle's thread.
struct PollObserver {
  // After each page is read and after each detection is finished, so that a watchdog can tell a
  // long cycle that keeps moving from one that is stuck.
  std::function<void()> progress = {};
  std::function<void(const PollEvent&)> event = {};
};

// What one poll cycle gives back. `cursor` is meaningful on every outcome: on success it stands
// past the last detection handled; on failure past the last detection finished before it (the
// given cursor unchanged when validation failed). Bind with `auto [next, status] = PollOnce(...)`.
struct PollResult {
  Cursor cursor;
  platform::Status status;
};

// Runs one poll cycle: validates the settings (no request is sent when they are broken), then
// reads at most MaxPagesPerPoll pages of PageSize detections (see pageBounds) starting from
// `cursor`. A detection that does not match moves the cursor past it. For a matching one its clip
// window is built and CheckPosition holds it to the cursor store's rules; then `policy` decides
// (see IncidentPolicy): the incident is delivered with or without its clip, passed over, waited
// for (the cycle ends before it without error), or refused; after a failed attempt it is tried
// again at once, left for the next cycle (the cycle ends with the attempt's error), or set aside
// (setAside) and passed. A detection moves the cursor once delivered, passed over or set aside. An
// attempt cut short by the cancellation of `ctx` ends the cycle with its error and counts nothing.
// A page shorter than the page size ends the cycle without error. The first failure ends the
// cycle; its error is returned unchanged (validation, feed, clip window, position, clip, delivery,
// or the policy's refusal; a set-aside that could not be written adds "; <its error>"). Without a
// `policy`, one made of the Router's settings serves this cycle alone.
PollResult PollOnce(const Router& router, const platform::Context& ctx, Cursor cursor,
                    const PollObserver& observer = {}, IncidentPolicy* policy = nullptr);

// Delivers a set-aside incident once more, as a cycle attempts a detection, under `policy`
// (made with IncidentPolicy::Mode::kRedeliver: the clip cap and OVERSIZE_CLIP apply, the cooldown
// and the ready delay do not): its clip fetched afresh for the letter's window, its delivery id
// its own. A letter set aside without a window gets one built from its detection now; when none
// can be built, the incident goes without its clip and its Clip::Omitted says why. Validates the
// settings first (their error unchanged, nothing sent). Returns the last attempt's status.
platform::Status redeliver(const Router& router, const platform::Context& ctx,
                           IncidentPolicy& policy, const DeadLetter& letter,
                           const PollObserver& observer = {});

namespace detail {

// The page size (PageSize when 1 to 200, else 100) and page count (MaxPagesPerPoll when 1 to 100,
// else 10) of a cycle.
std::pair<std::int64_t, std::int64_t> pageBounds(const Router& router);

// Whether a detection qualifies: its confidence reaches MinimumConfidence and its label, trimmed
// and lower-cased, equals one of Labels treated the same way (or Labels is empty). The allowed
// labels are prepared once, and a detection's label is compared without allocating while it is
// ASCII.
class DetectionFilter {
 public:
  explicit DetectionFilter(const Router& router);
  bool operator()(const Detection& detection) const;

 private:
  double minimum_confidence_;
  std::vector<std::string> labels_;  // trimmed and lower-cased
};

// The clip window around the detection: anchored on PlaybackMS when positive, else TimeMS; from
// PreRoll before the anchor (not below 0) to PostRoll after it, in whole milliseconds. Errors, of
// kind kRefused (the same detection never gets a window): "build clip: detection timestamp must
// be non-negative", "build clip: timestamp overflow", "build clip: recording window must be
// positive".
platform::Result<Clip> clipFor(const Router& router, const Detection& detection);

// `cursor` moved to the detection's TimeMS and ID; Binding and Cooldown unchanged.
Cursor cursorAfter(Cursor cursor, const Detection& detection);

// The incident of a matching detection, as delivered and as set aside: the Router's camera, the
// delivery id "<camera>:incident:<id>", the detection without its snapshot URL, and `clip`.
Incident incidentFor(const Router& router, const Detection& detection, Clip clip);

// Whether the cursor may move to the detection by the cursor store's own rules, so that a saved
// cursor never stops the next start: the id a positive integer string, then time_ms not negative.
// Errors: "detection <quoted id>: id must be a positive integer string", "detection <quoted id>:
// time_ms must be non-negative".
platform::Status CheckPosition(const Detection& detection);

}  // namespace detail

}  // namespace router
