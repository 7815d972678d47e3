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

std::int64_t Milliseconds(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

std::int64_t NowMS() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// `a` - `b` and `a` + `b`, saturated to the int64 range: feed times are whatever the server sent.
std::int64_t Difference(std::int64_t a, std::int64_t b) {
  std::int64_t d = 0;
  if (!__builtin_sub_overflow(a, b, &d)) return d;
  return b < 0 ? std::numeric_limits<std::int64_t>::max()
               : std::numeric_limits<std::int64_t>::min();
}
std::int64_t Sum(std::int64_t a, std::int64_t b) {
  std::int64_t s = 0;
  if (!__builtin_add_overflow(a, b, &s)) return s;
  return b > 0 ? std::numeric_limits<std::int64_t>::max()
               : std::numeric_limits<std::int64_t>::min();
}

}  // namespace

namespace detail {

std::pair<std::int64_t, std::int64_t> pageBounds(const Router& router) {
  const std::int64_t page_size =
      router.PageSize >= 1 && router.PageSize <= 200 ? router.PageSize : defaultPageSize;
  const std::int64_t max_pages = router.MaxPagesPerPoll >= 1 && router.MaxPagesPerPoll <= 100
                                     ? router.MaxPagesPerPoll
                                     : defaultMaxPagesPerPoll;
  return {page_size, max_pages};
}

DetectionFilter::DetectionFilter(const Router& router)
    : minimum_confidence_(router.MinimumConfidence) {
  labels_.reserve(router.Labels.size());
  for (const std::string& allowed : router.Labels) {
    labels_.push_back(platform::ToLower(platform::TrimSpace(allowed)));
  }
}

bool DetectionFilter::operator()(const Detection& detection) const {
  if (detection.Confidence < minimum_confidence_) return false;
  if (labels_.empty()) return true;
  const std::string_view label = platform::TrimSpace(detection.Label);
  return std::ranges::any_of(
      labels_, [&](const std::string& allowed) { return platform::LowerEquals(label, allowed); });
}

platform::Result<Clip> clipFor(const Router& router, const Detection& detection) {
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  const std::int64_t anchor = detection.PlaybackMS > 0 ? detection.PlaybackMS : detection.TimeMS;
  if (anchor < 0) return platform::Fail("build clip: detection timestamp must be non-negative");
  // duration_cast truncates toward zero: 1.999999 ms counts as 1 ms.
  const std::int64_t pre_ms = duration_cast<milliseconds>(router.PreRoll).count();
  const std::int64_t post_ms = duration_cast<milliseconds>(router.PostRoll).count();
  const std::int64_t from_ms = anchor > pre_ms ? anchor - pre_ms : 0;
  if (post_ms > std::numeric_limits<std::int64_t>::max() - anchor) {
    return platform::Fail("build clip: timestamp overflow");
  }
  const std::int64_t to_ms = anchor + post_ms;
  if (from_ms >= to_ms) return platform::Fail("build clip: recording window must be positive");
  return Clip{.Stream = router.Stream, .FromMS = from_ms, .ToMS = to_ms, .Omitted = {}};
}

Cursor cursorAfter(Cursor cursor, const Detection& detection) {
  cursor.FromMS = detection.TimeMS;
  cursor.AfterID = detection.ID;
  return cursor;
}

std::int64_t anchorOf(const Detection& detection) {
  return detection.PlaybackMS > 0 ? detection.PlaybackMS : detection.TimeMS;
}

bool coolingDown(const Cursor& cursor, const Detection& detection,
                 std::chrono::nanoseconds cooldown) {
  if (cooldown <= std::chrono::nanoseconds::zero()) return false;
  const std::string label = platform::ToLower(platform::TrimSpace(detection.Label));
  const auto last = std::ranges::find(cursor.Cooldown, label, &LabelDelivery::Label);
  return last != cursor.Cooldown.end() &&
         Difference(anchorOf(detection), last->AtMS) < Milliseconds(cooldown);
}

void noteDelivery(Cursor& cursor, const Detection& detection, std::chrono::nanoseconds cooldown) {
  if (cooldown <= std::chrono::nanoseconds::zero()) return;
  const std::int64_t at = anchorOf(detection);
  // A delivery that lies a whole cooldown or more before this one holds nothing back any more.
  std::erase_if(cursor.Cooldown, [&](const LabelDelivery& d) {
    return Difference(at, d.AtMS) >= Milliseconds(cooldown);
  });
  std::string label = platform::ToLower(platform::TrimSpace(detection.Label));
  if (label.size() > kMaxCooldownLabelBytes) return;
  std::erase_if(cursor.Cooldown, [&](const LabelDelivery& d) { return d.Label == label; });
  if (cursor.Cooldown.size() == kMaxCooldownLabels) {
    cursor.Cooldown.erase(std::ranges::min_element(cursor.Cooldown, {}, &LabelDelivery::AtMS));
  }
  cursor.Cooldown.push_back({.Label = std::move(label), .AtMS = at});
}

Incident incidentFor(const Router& router, const Detection& detection, Clip clip) {
  Incident incident{.PluginID = std::string(pluginID),
                    .CameraID = router.CameraID,
                    .DeliveryID = router.CameraID + ":incident:" + detection.ID,
                    .Detection = detection,
                    .Clip = std::move(clip)};
  incident.Detection.SnapshotURL.clear();
  return incident;
}

bool isRefusal(const platform::Error& err) {
  return platform::Is(err, platform::ErrorKind::kRefused) ||
         platform::Is(err, platform::ErrorKind::kTooLarge);
}

platform::Status deliverIncident(const Router& router, const platform::Context& ctx,
                                 Incident incident, std::string_view without_clip_id) {
  const bool may_omit = router.OversizeClips == OversizeClip::kMetadata;
  const auto without_clip = [&] {
    incident.Clip.Omitted = clipExceeds(router.clipCap()).Message();
    return postIncidentWithoutClip(router, ctx, incident);
  };
  if (may_omit && !without_clip_id.empty() && incident.Detection.ID == without_clip_id) {
    return without_clip();
  }
  platform::Result<platform::http::Response> response = fetchClip(router, ctx, incident.Clip);
  if (!response) {
    if (may_omit && platform::Is(response.error(), platform::ErrorKind::kTooLarge)) {
      return without_clip();
    }
    return platform::Fail(std::move(response).error());
  }
  platform::Status delivered = postIncident(router, ctx, incident, response->Body());
  response->Close();
  return delivered;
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

// The incident set aside for `detection`, after `attempts` failed attempts ending in `err`.
DeadLetter LetterFor(const Router& router, const Detection& detection, Clip clip,
                     const platform::Error& err, std::int64_t attempts) {
  Incident incident = detail::incidentFor(router, detection, std::move(clip));
  return DeadLetter{.CameraID = std::move(incident.CameraID),
                    .DeliveryID = std::move(incident.DeliveryID),
                    .Detection = std::move(incident.Detection),
                    .Clip = std::move(incident.Clip),
                    .Error = err.Message(),
                    .Attempts = attempts,
                    .SetAsideMS = NowMS()};
}

// What one matching detection comes to in a cycle.
enum class Outcome {
  kFinished,  // delivered, or passed over by the cooldown: the cursor moves past it
  kSetAside,  // set aside after its last refused attempt: the cursor moves past it
  kNotYet,    // its clip is not yet recorded: the cycle ends before it, without error
  kFailed,    // the cycle ends before it with the error
};

// A matching detection: its clip window, its position, the cooldown and readiness, then the
// delivery, counted against GiveUpAfter in `memory`.
Outcome HandleMatch(const Router& router, const platform::Context& ctx, const Detection& detection,
                    Cursor& next, PollMemory& memory, platform::Status& failure) {
  platform::Result<Clip> clip = detail::clipFor(router, detection);
  if (!clip) {
    failure = platform::Fail(std::move(clip).error());
    // An operator may still set it aside, without a window.
    if (detail::CheckPosition(detection)) {
      memory.stopped_at = LetterFor(router, detection, Clip{}, failure.error(), 1);
    }
    return Outcome::kFailed;
  }
  if (platform::Status st = detail::CheckPosition(detection); !st) {
    failure = std::move(st);
    return Outcome::kFailed;
  }
  if (detail::coolingDown(next, detection, router.Cooldown)) return Outcome::kFinished;
  if (router.ClipReadyDelay && NowMS() < Sum(clip->ToMS, Milliseconds(*router.ClipReadyDelay))) {
    return Outcome::kNotYet;
  }

  platform::Status delivered = detail::deliverIncident(
      router, ctx, detail::incidentFor(router, detection, *clip), memory.oversize_id);
  if (delivered) {
    memory.failing_id.clear();
    memory.refusals = 0;
    memory.oversize_id.clear();
    detail::noteDelivery(next, detection, router.Cooldown);
    return Outcome::kFinished;
  }

  const platform::Error& err = delivered.error();
  if (memory.failing_id != detection.ID) memory.refusals = 0;
  memory.failing_id = detection.ID;
  memory.refusals = detail::isRefusal(err) ? memory.refusals + 1 : 0;
  if (platform::Is(err, platform::ErrorKind::kTooLarge)) memory.oversize_id = detection.ID;
  DeadLetter letter = LetterFor(router, detection, *std::move(clip), err, memory.refusals);
  if (router.GiveUpAfter > 0 && memory.refusals >= router.GiveUpAfter) {
    if (platform::Status kept = setAside(router, letter); !kept) {
      std::string text = err.Message() + "; " + kept.error().Message();
      failure = platform::Fail(platform::Error(std::move(text), std::move(kept).error()));
      memory.stopped_at = std::move(letter);
      return Outcome::kFailed;
    }
    memory.failing_id.clear();
    memory.refusals = 0;
    memory.oversize_id.clear();
    memory.set_aside.push_back(std::move(letter));
    return Outcome::kSetAside;
  }
  failure = std::move(delivered);
  memory.stopped_at = std::move(letter);
  return Outcome::kFailed;
}

}  // namespace

PollResult PollOnce(const Router& router, const platform::Context& ctx, Cursor cursor,
                    const std::function<void()>& progress, PollMemory* memory) {
  PollMemory scratch;
  PollMemory& mem = memory != nullptr ? *memory : scratch;
  mem.set_aside.clear();
  mem.stopped_at.reset();
  if (platform::Status valid = router.validate(); !valid) {
    return {.cursor = std::move(cursor), .status = std::move(valid)};
  }
  Cursor next = std::move(cursor);
  const auto [page_size, max_pages] = detail::pageBounds(router);
  const detail::DetectionFilter matches(router);
  for (std::int64_t page = 0; page < max_pages; ++page) {
    platform::Result<DetectionPage> detections =
        detail::fetchDetections(router, ctx, next, page_size);
    if (!detections) {
      mem.refusals = 0;  // a page error may pass: the next refusal starts a new count
      return {.cursor = std::move(next), .status = platform::Fail(detections.error())};
    }
    if (progress) progress();
    // Rows are decoded one at a time, so the cursor takes each finished row's position as it
    // goes; its id reuses the cursor's buffer.
    platform::Status handled;
    bool not_yet = false;
    detections->ForEach([&](const Detection& detection) {
      if (!matches(detection)) {
        handled = detail::CheckPosition(detection);
      } else {
        handled = {};
        switch (HandleMatch(router, ctx, detection, next, mem, handled)) {
          case Outcome::kFinished:
          case Outcome::kSetAside:
            break;
          case Outcome::kNotYet:
            not_yet = true;
            return false;
          case Outcome::kFailed:
            return false;
        }
      }
      if (!handled) return false;
      next = detail::cursorAfter(std::move(next), detection);
      if (progress) progress();
      return true;
    });
    if (!handled) return {.cursor = std::move(next), .status = std::move(handled)};
    if (not_yet || std::cmp_less(detections->Size(), page_size)) break;
  }
  return {.cursor = std::move(next), .status = {}};
}

}  // namespace router
