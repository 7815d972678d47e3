// The poll cycle of one camera: reads the detection feed page by page from a cursor, keeps the
// detections that qualify, delivers each as an incident with its clip, and returns the cursor
// moved past every detection it finished.
//
// Thread safety: PollOnce only reads the Router; it runs on the caller's thread (each delivery
// starts and joins one short-lived writer thread of its own).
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

#include "pelvane/router/records.hpp"
#include "pelvane/router/router.hpp"
#include "platform/context.hpp"
#include "platform/error.hpp"

namespace router {

// What the caller keeps from one poll cycle to the next, beside the cursor, and what the last cycle
// did besides moving it. Memory only: a restart begins with an empty one, as does a caller that
// passes none.
struct PollMemory {
  // Kept across cycles: the detection whose last attempt failed and how many attempts at it in a
  // row were refused for good (Router::GiveUpAfter counts them), and the detection whose clip was
  // found over the cap while it streamed (with OversizeClip::kMetadata it goes without its clip
  // next time).
  std::string failing_id;
  std::int64_t refusals = 0;
  std::string oversize_id;

  // Of the last cycle: the incidents it set aside, in order, and the incident at which it stopped
  // on a failure, as it would be set aside (none when the failure was not at a detection, or at one
  // whose position the cursor cannot hold).
  std::vector<DeadLetter> set_aside;
  std::optional<DeadLetter> stopped_at;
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
// `cursor`. A detection that does not match moves the cursor past it; a matching one is fetched as
// a clip and delivered, and moves the cursor past it once delivered. Before the cursor moves to a
// detection, CheckPosition holds it to the cursor store's rules (a matching one after its clip
// window is built, before its clip is fetched). The first failure ends the cycle; its error is
// returned unchanged (validation, feed, clip window, position, clip or delivery error).
// A page shorter than the page size ends the cycle without error. Cancelling `ctx` makes the
// request in flight, or the next one, fail. `progress`, when set, is called on this thread after
// each page is read and after each detection is finished, so a watchdog can tell a long cycle that
// keeps moving from one that is stuck.
//
// The Router's policies, each off at its zero value: a matching detection of a label delivered
// less than Cooldown before it is passed over (Cursor::Cooldown keeps the deliveries); with
// ClipReadyDelay the cycle ends, without error, before a matching detection whose clip window has
// not ended that long ago; a clip over the cap fails the delivery, or with OversizeClip::kMetadata
// goes without its clip (at once when its length is declared, else at the next attempt); after
// GiveUpAfter refused attempts in a row a detection is set aside (setAside) and the cycle goes on
// past it. Refused: kinds kRefused and kTooLarge; any other failure starts the count again.
// `memory` carries the attempts from cycle to cycle; without it nothing is remembered.
PollResult PollOnce(const Router& router, const platform::Context& ctx, Cursor cursor,
                    const std::function<void()>& progress = {}, PollMemory* memory = nullptr);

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
// PreRoll before the anchor (not below 0) to PostRoll after it, in whole milliseconds. Errors:
// "build clip: detection timestamp must be non-negative", "build clip: timestamp overflow",
// "build clip: recording window must be positive".
platform::Result<Clip> clipFor(const Router& router, const Detection& detection);

// `cursor` moved to the detection's TimeMS and ID; Binding and Cooldown unchanged.
Cursor cursorAfter(Cursor cursor, const Detection& detection);

// The clip window's anchor: PlaybackMS when positive, else TimeMS.
std::int64_t anchorOf(const Detection& detection);

// Whether a delivery of the detection's label (trimmed and lower-cased) is in `cursor`'s Cooldown
// less than `cooldown` before the detection's anchor.
bool coolingDown(const Cursor& cursor, const Detection& detection,
                 std::chrono::nanoseconds cooldown);

// Notes in `cursor` the delivery of the detection's label at its anchor. Keeps the list small:
// deliveries that can no longer hold a detection back are dropped, at most kMaxCooldownLabels are
// kept (the oldest go first), and a label longer than kMaxCooldownLabelBytes is not noted.
void noteDelivery(Cursor& cursor, const Detection& detection, std::chrono::nanoseconds cooldown);
inline constexpr std::size_t kMaxCooldownLabels = 32;
inline constexpr std::size_t kMaxCooldownLabelBytes = 128;

// The incident of a matching detection, as delivered and as set aside: the Router's camera, the
// delivery id "<camera>:incident:<id>", the detection without its snapshot URL, and `clip`.
Incident incidentFor(const Router& router, const Detection& detection, Clip clip);

// Fetches the incident's clip and delivers the incident; the clip response is closed before this
// returns, whatever the outcome. With OversizeClip::kMetadata, a clip whose declared length is
// over the cap, or an incident whose id is `without_clip_id`, goes without its clip (its Clip
// says why). Errors: fetchClip's and postIncident's, unchanged.
platform::Status deliverIncident(const Router& router, const platform::Context& ctx,
                                 Incident incident, std::string_view without_clip_id = {});

// Whether `err` is a failure that repeating the request cannot mend (kinds kRefused, kTooLarge).
bool isRefusal(const platform::Error& err);

// Whether the cursor may move to the detection by the cursor store's own rules, so that a saved
// cursor never stops the next start: the id a positive integer string, then time_ms not negative.
// Errors: "detection <quoted id>: id must be a positive integer string", "detection <quoted id>:
// time_ms must be non-negative".
platform::Status CheckPosition(const Detection& detection);

}  // namespace detail

}  // namespace router
