#include "pelvane/router/policy.hpp"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>

#include "pelvane/router/clip.hpp"
#include "platform/digest.hpp"
#include "platform/text.hpp"

namespace router {

namespace {

using std::chrono::duration_cast;
using std::chrono::milliseconds;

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

std::int64_t Distance(std::int64_t a, std::int64_t b) {
  const std::int64_t d = Difference(a, b);
  return d == std::numeric_limits<std::int64_t>::min() ? std::numeric_limits<std::int64_t>::max()
                                                       : (d < 0 ? -d : d);
}

constexpr std::int64_t kSkewMS = duration_cast<milliseconds>(kClockSkewAllowance).count();

}  // namespace

namespace detail {

std::string cooldownKey(std::string_view label) {
  std::string key = platform::ToLower(platform::TrimSpace(label));
  if (key.size() > kMaxCooldownLabelBytes) key = "sha256:" + platform::Sha256Hex(key);
  return key;
}

std::int64_t anchorOf(const Detection& detection) {
  return detection.PlaybackMS > 0 ? detection.PlaybackMS : detection.TimeMS;
}

}  // namespace detail

bool isRefusal(const platform::Error& err) {
  return platform::Is(err, platform::ErrorKind::kRefused) ||
         platform::Is(err, platform::ErrorKind::kTooLarge);
}

IncidentPolicy::IncidentPolicy(const Router& router, Mode mode)
    : mode_(mode),
      clip_cap_(router.clipCap()),
      omit_oversize_(router.OversizeClips == OversizeClip::kMetadata),
      give_up_after_(router.GiveUpAfter),
      cooldown_(mode == Mode::kRedeliver ? milliseconds(0)
                                         : duration_cast<milliseconds>(router.Cooldown)),
      post_roll_(duration_cast<milliseconds>(router.PostRoll)) {
  if (router.ClipReadyDelay && mode != Mode::kRedeliver) {
    ready_delay_ = duration_cast<milliseconds>(*router.ClipReadyDelay);
  }
}

Decision IncidentPolicy::Before(const Detection& detection, const Clip& window, const Cursor& at,
                                std::int64_t now_ms) const {
  const std::int64_t anchor = detail::anchorOf(detection);

  // The household's mute: nothing reaches the receiver until it ends.
  if (mode_ != Mode::kRedeliver && muted_until_ms_ && now_ms < *muted_until_ms_) {
    return {.verdict = Verdict::kPassOver, .reason = PassOverReason::kMute};
  }

  // One incident per object: a delivery of the same label close by in detection time, before or
  // after, stands for this one.
  if (cooldown_.count() > 0) {
    const std::string key = detail::cooldownKey(detection.Label);
    const auto last = std::ranges::find(at.Cooldown, key, &LabelDelivery::Label);
    if (last != at.Cooldown.end() && Distance(anchor, last->AtMS) < cooldown_.count()) {
      return {.verdict = Verdict::kPassOver, .reason = PassOverReason::kCooldown};
    }
  }

  // Clips taken once recorded; a window that ends further ahead than any live detection's could
  // comes from a wrong clock and would hold the camera without a word.
  if (ready_delay_) {
    const std::int64_t ahead = Difference(window.ToMS, now_ms);
    const std::int64_t allowed = post_roll_.count() + ready_delay_->count() + kSkewMS;
    if (ahead > allowed) {
      return {.verdict = Verdict::kRefuse,
              .error = platform::Error(
                  "detection " + platform::Quote(detection.ID) + ": its clip window ends " +
                      std::to_string(ahead / 1000) + " s ahead of this host's clock, more than the " +
                      std::to_string(allowed / 1000) +
                      " s allowed: check the recorder's and this host's clocks",
                  platform::ErrorKind::kRefused)};
    }
    if (now_ms < Sum(window.ToMS, ready_delay_->count())) return {.verdict = Verdict::kWait};
  }

  // Delivering what fits: a clip found over the cap before goes without it this time.
  if (omit_oversize_ && oversize_id_ == detection.ID) {
    return {.verdict = Verdict::kDeliverWithoutClip,
            .omitted = detail::clipExceeds(clip_cap_).Message()};
  }
  return {.verdict = Verdict::kDeliver};
}

void IncidentPolicy::Delivered(const Detection& detection, Cursor& next, std::int64_t now_ms) {
  failing_id_.clear();
  refusals_ = 0;
  oversize_id_.reset();
  if (cooldown_.count() <= 0) return;

  const std::int64_t at = detail::anchorOf(detection);
  // A delivery anchored beyond the clock's allowance would silence its label until then.
  if (at > Sum(now_ms, kSkewMS)) return;
  // Deliveries a whole cooldown away from this one hold nothing back any more, nor do those that a
  // wrong clock placed beyond the allowance.
  std::erase_if(next.Cooldown, [&](const LabelDelivery& d) {
    return Difference(at, d.AtMS) >= cooldown_.count() || d.AtMS > Sum(now_ms, kSkewMS);
  });
  std::string key = detail::cooldownKey(detection.Label);
  std::erase_if(next.Cooldown, [&](const LabelDelivery& d) { return d.Label == key; });
  if (next.Cooldown.size() >= detail::kMaxCooldownLabels) {
    next.Cooldown.erase(std::ranges::min_element(next.Cooldown, {}, &LabelDelivery::AtMS));
  }
  next.Cooldown.push_back({.Label = std::move(key), .AtMS = at});
}

Verdict IncidentPolicy::Failed(const Detection& detection, const Attempt& attempt) {
  const platform::Error& err = attempt.status.error();

  // Delivering what fits: the clip goes, the incident does not wait for a refusal count. Found
  // while streaming, the service's next cycle delivers it without the clip.
  if (omit_oversize_ && platform::Is(err, platform::ErrorKind::kTooLarge)) {
    oversize_id_ = detection.ID;
    return attempt.posted && mode_ == Mode::kService ? Verdict::kRetryLater : Verdict::kRetryNow;
  }

  switch (mode_) {
    case Mode::kSkipStuck:
      return Verdict::kSetAside;
    case Mode::kRedeliver:
      return Verdict::kRetryLater;
    case Mode::kService:
      break;
  }

  // Giving up on a detection: only refusals in a row at the same detection count.
  if (failing_id_ != detection.ID) refusals_ = 0;
  failing_id_ = detection.ID;
  refusals_ = isRefusal(err) ? refusals_ + 1 : 0;
  return give_up_after_ > 0 && refusals_ >= give_up_after_ ? Verdict::kSetAside
                                                           : Verdict::kRetryLater;
}

}  // namespace router
