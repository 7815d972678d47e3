/*
 * Walks a camera's detection feed from a cursor and carries each qualifying detection through to
 * an outcome. PollOnce fetches a page, filters its rows and hands matches to MatchHandler, which
 * builds the clip window, asks IncidentPolicy what to do, makes the attempt and reports the result
 * to the observer. The working cursor is shared along this path: the policy reads and writes its
 * cooldown during handling, and its position moves only after a row is finished, so a failing row
 * is met again by the next cycle. redeliver enters the same handler with a dead letter in place of
 * a feed row.
 */
#include "pelvane/router/poll.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <string_view>
#include <utility>
#include <vector>

#include "pelvane/router/clip.hpp"
#include "pelvane/router/cursor.hpp"
#include "pelvane/router/dead_letters.hpp"
#include "pelvane/router/delivery.hpp"
#include "pelvane/router/feed.hpp"
#include "platform/http.hpp"
#include "platform/text.hpp"

namespace router {

namespace {

// Wall-clock time, because the policy compares it with detection times and clip windows. It can
// jump when the host's clock is set, which is why Deliver measures durations with steady_clock
// instead.
std::int64_t NowMS() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The kRefused kind is what makes isRefusal count the error towards GiveUpAfter.
platform::Error Refused(std::string message) {
  return platform::Error(std::move(message), platform::ErrorKind::kRefused);
}

}  // namespace

namespace detail {

std::pair<std::int64_t, std::int64_t> pageBounds(const Router& router) {
  // A value out of range falls back to the default and is not clamped to the nearest limit: 201
  // gives defaultPageSize, not 200.
  const std::int64_t page_size =
      router.PageSize >= 1 && router.PageSize <= 200 ? router.PageSize : defaultPageSize;
  const std::int64_t max_pages = router.MaxPagesPerPoll >= 1 && router.MaxPagesPerPoll <= 100
                                     ? router.MaxPagesPerPoll
                                     : defaultMaxPagesPerPoll;
  return {page_size, max_pages};
}

// An allowed label of blanks becomes an empty string but still counts as an entry, so such a list
// is not taken for the empty one that admits every label.
DetectionFilter::DetectionFilter(const Router& router)
    : minimum_confidence_(router.MinimumConfidence) {
  labels_.reserve(router.Labels.size());
  for (const std::string& allowed : router.Labels) {
    labels_.push_back(platform::ToLower(platform::TrimSpace(allowed)));
  }
}

bool DetectionFilter::operator()(const Detection& detection) const {
  // The minimum itself qualifies: with 0.6 configured, a confidence of exactly 0.6 passes.
  if (detection.Confidence < minimum_confidence_) return false;
  if (labels_.empty()) return true;
  const std::string_view label = platform::TrimSpace(detection.Label);
  return std::ranges::any_of(
      labels_, [&](const std::string& allowed) { return platform::LowerEquals(label, allowed); });
}

platform::Result<Clip> clipFor(const Router& router, const Detection& detection) {
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  // This is the same choice as detail::anchorOf, which dates the cooldown. Changing one alone
  // would place the window and the cooldown at different moments.
  const std::int64_t anchor = detection.PlaybackMS > 0 ? detection.PlaybackMS : detection.TimeMS;
  if (anchor < 0) return platform::Fail(Refused("build clip: detection timestamp must be non-negative"));
  // duration_cast truncates toward zero: 1.999999 ms counts as 1 ms.
  const std::int64_t pre_ms = duration_cast<milliseconds>(router.PreRoll).count();
  const std::int64_t post_ms = duration_cast<milliseconds>(router.PostRoll).count();
  // With a pre-roll of 5000 ms, an anchor at 12000 starts the window at 7000, and one at 3000
  // starts it at 0.
  const std::int64_t from_ms = anchor > pre_ms ? anchor - pre_ms : 0;
  // Tested by subtraction so that the check itself cannot overflow; the anchor is known to be
  // non-negative here.
  if (post_ms > std::numeric_limits<std::int64_t>::max() - anchor) {
    return platform::Fail(Refused("build clip: timestamp overflow"));
  }
  const std::int64_t to_ms = anchor + post_ms;
  // Reached, for example, when both rolls come to 0 ms, which leaves the window without length.
  if (from_ms >= to_ms) return platform::Fail(Refused("build clip: recording window must be positive"));
  return Clip{.Stream = router.Stream, .FromMS = from_ms, .ToMS = to_ms, .Omitted = {}};
}

// The position is taken as the row gives it, without comparing it to the old one, so the feed's
// order decides how the cursor advances.
Cursor cursorAfter(Cursor cursor, const Detection& detection) {
  cursor.FromMS = detection.TimeMS;
  cursor.AfterID = detection.ID;
  return cursor;
}

// The delivery id depends only on the camera and the detection, so repeated attempts and a dead
// letter carry the same one: camera "porch" and detection "42" give "porch:incident:42".
Incident incidentFor(const Router& router, const Detection& detection, Clip clip) {
  Incident incident{.PluginID = std::string(pluginID),
                    .CameraID = router.CameraID,
                    .DeliveryID = router.CameraID + ":incident:" + detection.ID,
                    .Detection = detection,
                    .Clip = std::move(clip)};
  incident.Detection.SnapshotURL.clear();
  return incident;
}

platform::Status CheckPosition(const Detection& detection) {
  if (!IsValidCursorID(detection.ID)) {
    return platform::Fail("detection " + platform::Quote(detection.ID) +
                          ": id must be a positive integer string");
  }
  if (!IsValidCursorTime(detection.TimeMS)) {
    return platform::Fail("detection " + platform::Quote(detection.ID) +
                          ": time_ms must be non-negative");
  }
  return {};
}

}  // namespace detail

namespace {

// One matching detection through the policy. Success: the detection is finished (delivered,
// passed over or set aside) and the cursor may pass it, or the cycle ends without error before it
// (a clip not yet recorded) or after it (the operator's pass, once it has set one aside), as
// Ending() tells.
class MatchHandler {
 public:
  // Keeps references only, so the router, context, policy and observer must outlive the handler.
  MatchHandler(const Router& router, const platform::Context& ctx, IncidentPolicy& policy,
               const PollObserver& observer)
      : router_(router), ctx_(ctx), policy_(policy), observer_(observer) {}

  // Where the cycle ends, when a detection ends it without error.
  enum class Ending { kNone, kBefore, kAfter };

  platform::Status Handle(const Detection& detection, Cursor& next) {
    // One handler serves a whole cycle, so the ending left by the previous detection has to be
    // cleared first.
    ending_ = Ending::kNone;
    platform::Result<Clip> window = detail::clipFor(router_, detection);
    if (!window) {
      // A detection without a window may still be set aside (without one) once the cursor can
      // pass it.
      if (!detail::CheckPosition(detection)) return platform::Fail(std::move(window).error());
      // A missing window goes to the policy as a failed attempt with nothing posted, so it counts
      // like a refused delivery. In service mode with GiveUpAfter at 3, two such refusals in a row
      // end their cycles with the error and the third sets the detection aside.
      Attempt attempt{.status = platform::Fail(std::move(window).error())};
      const Verdict verdict = policy_.Failed(detection, attempt);
      // The empty Clip leaves the letter without a stream, which is how redeliver recognises that
      // a window has still to be built.
      return AfterFailure(detection, Clip{}, std::move(attempt), verdict);
    }
    // Checked before anything is sent: an incident delivered from a row the cursor cannot pass
    // would be met and delivered again in the next cycle.
    PLATFORM_RETURN_IF_ERROR(detail::CheckPosition(detection));
    return Attempts(detection, *window, next);
  }

  // The policy's decisions and the attempts they ask for, from the detection's window on.
  platform::Status Attempts(const Detection& detection, const Clip& window, Cursor& next) {
    // `next` already holds the cooldowns of deliveries made earlier in this cycle. With a 60 s
    // cooldown, two detections of one label 10 s apart on the same page give one delivery and one
    // passed over.
    Decision decision = policy_.Before(detection, window, next, NowMS());
    // Runs at most twice: a second kRetryNow is treated as a plain failure, so an incident that
    // stays too large cannot loop.
    for (bool retried = false;; retried = true) {
      Attempt attempt;
      switch (decision.verdict) {
        case Verdict::kPassOver:
          Tell({.what = PollEvent::What::kPassedOver,
                .detection = detection,
                .reason = decision.reason});
          return {};
        case Verdict::kWait:
          ending_ = Ending::kBefore;
          return {};
        case Verdict::kRefuse:
          // No request is made, so the observer gets no kFailed event, but the refusal still goes
          // through Failed below and counts as one.
          attempt.status = platform::Fail(*std::move(decision.error));
          break;
        default:
          attempt = Deliver(detection, window, decision.omitted);
          if (attempt.status) {
            policy_.Delivered(detection, next, NowMS());
            return {};
          }
          break;
      }
      // A stop cut the attempt short: it says nothing about the detection.
      if (ctx_.Err()) return attempt.status;
      const Verdict verdict = policy_.Failed(detection, attempt);
      if (verdict != Verdict::kRetryNow || retried) {
        return AfterFailure(detection, window, std::move(attempt), verdict);
      }
      // Failed has just marked this detection's clip as over the cap, so asking again lets the
      // policy answer kDeliverWithoutClip, with the omission text for the second attempt.
      decision = policy_.Before(detection, window, next, NowMS());
    }
  }

  // One attempt at the incident, told to the observer.
  Attempt Deliver(const Detection& detection, const Clip& window, const std::string& omitted) {
    Incident incident = detail::incidentFor(router_, detection, window);
    // Set on the incident's own copy; `window` stays unmarked for a retry or a dead letter.
    incident.Clip.Omitted = omitted;
    const auto start = std::chrono::steady_clock::now();
    Attempt attempt = detail::deliverIncident(router_, ctx_, incident);
    const auto took = std::chrono::steady_clock::now() - start;
    if (attempt.status) {
      Tell({.what = PollEvent::What::kDelivered,
            .detection = detection,
            .took = took,
            .posted = true,
            .bytes = attempt.body_bytes});
    } else {
      Tell({.what = PollEvent::What::kFailed,
            .detection = detection,
            .error = &attempt.status.error(),
            .took = took,
            .posted = attempt.posted});
    }
    return attempt;
  }

  // Does what the policy answered to a failed attempt: sets the incident aside, or ends the cycle
  // with the attempt's error.
  platform::Status AfterFailure(const Detection& detection, Clip window, Attempt attempt,
                                Verdict verdict) {
    // A kRetryNow left over from the second round also ends here, as the attempt's error.
    if (verdict != Verdict::kSetAside) return std::move(attempt.status);
    const platform::Error& err = attempt.status.error();
    Incident incident = detail::incidentFor(router_, detection, std::move(window));
    const DeadLetter letter{.CameraID = std::move(incident.CameraID),
                            .DeliveryID = std::move(incident.DeliveryID),
                            .Detection = std::move(incident.Detection),
                            .Clip = std::move(incident.Clip),
                            .Error = err.Message(),
                            .Attempts = policy_.attempts(),
                            .SetAsideMS = NowMS()};
    // The letter must be stored before success is reported, since success lets the cursor pass the
    // detection. If storing fails, the detection stays ahead of the cursor and the error carries
    // both messages.
    if (platform::Status kept = setAside(router_, letter); !kept) {
      std::string text = err.Message() + "; " + kept.error().Message();
      return platform::Fail(platform::Error(std::move(text), std::move(kept).error()));
    }
    Tell({.what = PollEvent::What::kSetAside, .detection = detection, .letter = &letter});
    if (policy_.StopsAfterSetAside()) ending_ = Ending::kAfter;
    return {};
  }

  Ending ending() const { return ending_; }

 private:
  // Events borrow the detection, error and letter, so an observer that wants them after the call
  // must copy them.
  void Tell(const PollEvent& event) const {
    if (observer_.event) observer_.event(event);
  }

  const Router& router_;
  const platform::Context& ctx_;
  IncidentPolicy& policy_;
  const PollObserver& observer_;
  Ending ending_ = Ending::kNone;
};

}  // namespace

platform::Status redeliver(const Router& router, const platform::Context& ctx,
                           IncidentPolicy& policy, const DeadLetter& letter,
                           const PollObserver& observer) {
  PLATFORM_RETURN_IF_ERROR(router.validate());
  Clip window = letter.Clip;
  // An omission recorded earlier is dropped, so that the clip is tried again.
  window.Omitted.clear();
  if (window.Stream.empty()) {
    // Set aside before it had a window: build it now, or deliver what there is.
    platform::Result<Clip> built = detail::clipFor(router, letter.Detection);
    window = built ? *std::move(built)
                   : Clip{.Stream = router.Stream, .FromMS = 0, .ToMS = 0,
                          .Omitted = built.error().Message()};
  }
  MatchHandler handler(router, ctx, policy, observer);
  // Stays untouched under a kRedeliver policy: its cooldown is zero, so Before does not look at
  // the cursor and Delivered returns before writing to it.
  Cursor unused;
  // Without a window there is nothing for Before to judge and no clip to drop on a retry, so a
  // single attempt is made directly and the policy's counts stay as they were.
  return window.Omitted.empty() ? handler.Attempts(letter.Detection, window, unused)
                                : handler.Deliver(letter.Detection, window, window.Omitted).status;
}

PollResult PollOnce(const Router& router, const platform::Context& ctx, Cursor cursor,
                    const PollObserver& observer, IncidentPolicy* policy) {
  std::optional<IncidentPolicy> scratch;
  // The scratch policy is dropped on return, so refusals counted with it do not add up across
  // cycles; a caller that relies on GiveUpAfter above 1 has to pass its own policy.
  IncidentPolicy& decide = policy != nullptr ? *policy : scratch.emplace(router);
  if (platform::Status valid = router.validate(); !valid) {
    return {.cursor = std::move(cursor), .status = std::move(valid)};
  }
  const auto progress = [&observer] {
    if (observer.progress) observer.progress();
  };
  Cursor next = std::move(cursor);
  const auto [page_size, max_pages] = detail::pageBounds(router);
  const detail::DetectionFilter matches(router);
  MatchHandler handler(router, ctx, decide, observer);
  for (std::int64_t page = 0; page < max_pages; ++page) {
    platform::Result<DetectionPage> detections =
        detail::fetchDetections(router, ctx, next, page_size);
    if (!detections) {
      decide.FeedFailed();
      // Rows finished on earlier pages stay finished: the cursor returned already stands past
      // them.
      return {.cursor = std::move(next), .status = platform::Fail(detections.error())};
    }
    progress();
    // Rows are decoded one at a time, so the cursor takes each finished row's position as it
    // goes; its id reuses the cursor's buffer.
    platform::Status handled;
    MatchHandler::Ending ending = MatchHandler::Ending::kNone;
    detections->ForEach([&](const Detection& detection) {
      if (matches(detection)) {
        handled = handler.Handle(detection, next);
        ending = handler.ending();
      } else {
        // Rows that do not match move the cursor too, so their position has to meet the same
        // rules.
        handled = detail::CheckPosition(detection);
      }
      // A failure or kBefore stops with the cursor still in front of this row; kAfter first moves
      // past it and then stops at the return below.
      if (!handled || ending == MatchHandler::Ending::kBefore) return false;
      next = detail::cursorAfter(std::move(next), detection);
      progress();
      return ending == MatchHandler::Ending::kNone;
    });
    if (!handled) return {.cursor = std::move(next), .status = std::move(handled)};
    // With a page size of 100, 40 rows end the cycle, while exactly 100 lead to another fetch from
    // the moved cursor if the page limit allows, even when nothing is left to read.
    if (ending != MatchHandler::Ending::kNone || std::cmp_less(detections->Size(), page_size)) {
      break;
    }
  }
  return {.cursor = std::move(next), .status = {}};
}

}  // namespace router
