// The policies for unattended sites in one place: what becomes of a matching detection before it is
// attempted (deliver it, deliver it without its clip, pass it over, wait for its clip, or refuse
// it), and after an attempt at it failed (try again now, try again in a later cycle, or set it
// aside). PollOnce pages the feed and moves the cursor; it asks the policy and does what it
// answers.
//
// The policy owns what lasts from one cycle to the next: the refused attempts in a row at the
// detection that fails, and the detection whose clip was found over the cap. The cooldown's state
// travels in the cursor instead (Cursor::Cooldown), so that a restart keeps it and a cursor that
// could not be saved takes its cooldown back with it.
//
// Thread safety: one policy per caller of PollOnce, used from that thread only.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pelvane/router/records.hpp"
#include "pelvane/router/router.hpp"
#include "platform/error.hpp"

namespace router {

// How far pelvane's clock and the recorder's detection times may disagree before a detection's time
// is taken to be wrong rather than early: a detection anchored further ahead starts no cooldown,
// and, with a clip ready delay, one whose clip window ends further ahead than the post-roll and the
// delay allow is refused instead of waited for.
inline constexpr std::chrono::minutes kClockSkewAllowance{5};

// What the policy answers for a detection, before an attempt or after a failed one.
enum class Verdict {
  kDeliver,             // fetch its clip and deliver the incident
  kDeliverWithoutClip,  // deliver the incident without its clip; Decision::omitted says why
  kPassOver,            // neither clip nor delivery; the cursor moves past it
  kWait,                // its clip is not recorded yet: the cycle ends before it, without error
  kRefuse,              // the cycle fails at it with Decision::error, as a failed attempt would
  kRetryNow,            // after a failed attempt: ask Before again and attempt once more at once
  kRetryLater,          // after a failed attempt: the cycle ends before it with the attempt's error
  kSetAside,            // after a failed attempt: into the dead-letter file; the cursor passes it
};

// Why a detection is passed over.
enum class PassOverReason {
  kCooldown,  // its label was delivered close by in detection time
  kMute,      // the camera is muted
};

struct Decision {
  Verdict verdict = Verdict::kDeliver;
  std::string omitted = {};                   // kDeliverWithoutClip: the clip's Omitted text
  std::optional<platform::Error> error = {};  // kRefuse
  PassOverReason reason = PassOverReason::kCooldown;  // kPassOver
};

// What an attempt at one incident came to, as the policy needs to know it.
struct Attempt {
  platform::Status status = {};
  // Whether a request reached the destination: a failure before it (the clip refused, or over the
  // cap by its declared length) left the receiver untouched.
  bool posted = false;
  // The request body's bytes, once delivered.
  std::int64_t body_bytes = 0;
  // The status of the destination's answer; 0 when none came.
  int answer_status = 0;
};

class IncidentPolicy {
 public:
  // Who runs the cycles, which changes what a failure comes to.
  enum class Mode {
    kService,    // the Router's policies as configured
    kSkipStuck,  // the operator's one pass: the first failure at a detection sets it aside
    kRedeliver,  // incidents already set aside: no cooldown or delay, never set aside again
  };

  // Takes the Router's policy settings (MaxClipBytes, OversizeClips, GiveUpAfter, Cooldown,
  // ClipReadyDelay, PostRoll).
  explicit IncidentPolicy(const Router& router, Mode mode = Mode::kService);

  // Until when matching detections are passed over (pelvane --mute); none: no mute. Set before a
  // cycle; ignored by kRedeliver.
  void SetMutedUntil(std::optional<std::int64_t> until_ms) { muted_until_ms_ = until_ms; }
  std::optional<std::int64_t> MutedUntil() const { return muted_until_ms_; }

  // Before an attempt at a matching detection whose clip window is `window`, with the cycle's
  // cursor `at` (its cooldown) and pelvane's clock `now_ms`, in this order:
  // - kPassOver (kMute): the clock is before the mute's end;
  // - kPassOver (kCooldown): a delivery of its label lies less than Cooldown of detection time
  //   before or after its anchor;
  // - kRefuse: with ClipReadyDelay, its window ends more than PostRoll + the delay +
  //   kClockSkewAllowance ahead of the clock ("detection <quoted id>: its clip window ends <n> s
  //   ahead of this host's clock, more than the <m> s allowed: check the recorder's and this
  //   host's clocks", of kind kRefused);
  // - kWait: with ClipReadyDelay, the clock has not passed the window's end by the delay;
  // - kDeliverWithoutClip: with OversizeClip::kMetadata, its clip was found over the cap before;
  // - else kDeliver.
  Decision Before(const Detection& detection, const Clip& window, const Cursor& at,
                  std::int64_t now_ms) const;

  // The detection was delivered: the count starts again and, with a cooldown, its label's cooldown
  // starts at its anchor in `next` (not for an anchor more than kClockSkewAllowance ahead of
  // `now_ms`, which would silence the label until then).
  void Delivered(const Detection& detection, Cursor& next, std::int64_t now_ms);

  // An attempt at the detection failed (or Before refused it) with `attempt.status`'s error:
  // - a clip over the cap with OversizeClip::kMetadata marks the detection, and gives kRetryNow
  //   when nothing reached the receiver or the mode is not kService, else kRetryLater (the next
  //   cycle delivers it without its clip); it is no refusal;
  // - kSkipStuck: kSetAside; kRedeliver: kRetryLater;
  // - kService: a refusal (kinds kRefused and kTooLarge) counts one more in a row at this
  //   detection, anything else starts the count again; kSetAside once GiveUpAfter refusals are
  //   counted, else kRetryLater.
  Verdict Failed(const Detection& detection, const Attempt& attempt);

  // Whether the cycle ends once it has set a detection aside: the operator's pass sets aside the one
  // that stops the feed and leaves the rest to the service.
  bool StopsAfterSetAside() const { return mode_ == Mode::kSkipStuck; }

  // A failure that was at no detection (the feed): the next refusal starts a new count.
  void FeedFailed() { refusals_ = 0; }

  // The refused attempts in a row at the detection that failed last.
  std::int64_t refusals() const { return refusals_; }
  // The attempts that an incident set aside now records: the refusals in a row, at least 1.
  std::int64_t attempts() const { return std::max<std::int64_t>(refusals_, 1); }

 private:
  Mode mode_;
  std::int64_t clip_cap_;
  bool omit_oversize_;
  std::int64_t give_up_after_;
  std::chrono::milliseconds cooldown_;
  std::optional<std::chrono::milliseconds> ready_delay_;
  std::chrono::milliseconds post_roll_;

  // The detection whose last attempt failed, and how many attempts in a row at it were refused.
  std::string failing_id_;
  std::int64_t refusals_ = 0;
  // The detection whose clip was found over the cap; with kMetadata it goes without it next.
  std::optional<std::string> oversize_id_;
  std::optional<std::int64_t> muted_until_ms_;
};

// Whether `err` is a failure that repeating the request cannot mend (kinds kRefused, kTooLarge).
bool isRefusal(const platform::Error& err);

namespace detail {

// The cooldown's key of a label: trimmed and lower-cased, and past kMaxCooldownLabelBytes its
// SHA-256 ("sha256:<64 hex digits>"), so that a long label is cooled like a short one while the
// cursor file stays small.
std::string cooldownKey(std::string_view label);
inline constexpr std::size_t kMaxCooldownLabelBytes = 128;
// At most this many labels keep a cooldown in the cursor (the oldest delivery goes first).
inline constexpr std::size_t kMaxCooldownLabels = 32;

// The clip window's anchor: PlaybackMS when positive, else TimeMS.
std::int64_t anchorOf(const Detection& detection);

}  // namespace detail

}  // namespace router
