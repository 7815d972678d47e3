/*
 * Keeps the readiness pair behind a shared mutex and posts it in heartbeats until the context is
 * done. Each pass of the loop copies the pair, sends it, reports the outcome and then waits for
 * the moment that the ticker hands out. The lock is held only for the copy, so a slow heartbeat
 * never holds up a Set.
 */
#include "pelvane/cmd/pelvane/health.hpp"

#include <mutex>

namespace service {

void deliveryHealth::Set(bool ready, std::string_view health) {
  std::unique_lock lock(mu_);
  ready_ = ready;
  health_.assign(health);
}

std::pair<bool, std::string> deliveryHealth::snapshot() const {
  std::shared_lock lock(mu_);
  return {ready_, health_};
}

std::shared_ptr<deliveryHealth> newDeliveryHealth() { return std::make_shared<deliveryHealth>(); }

namespace detail {

HeartbeatTicker::Clock::time_point HeartbeatTicker::Take(Clock::time_point now) {
  const Clock::time_point tick = next_;
  // With a period of 100 ms, a tick pending at 300 and now at 470, the division gives 1, so next_
  // moves two periods to 500 and 300 is returned. A tick due exactly now moves next_ by one
  // period.
  if (tick <= now) {
    // Due already: take it now and drop the ticks that fell due up to this moment.
    next_ += period_ * ((now - next_) / period_ + 1);
  } else {
    next_ += period_;
  }
  return tick;
}

}  // namespace detail

void runHeartbeatLoop(const platform::Context& ctx, platform::Logger& log, router::Router worker,
                      std::shared_ptr<const deliveryHealth> health,
                      std::chrono::nanoseconds interval, std::chrono::nanoseconds timeout,
                      const std::function<void(bool sent)>& sent) {
  using Clock = platform::Context::Clock;
  detail::HeartbeatTicker ticker(Clock::now(),
                                 std::chrono::duration_cast<Clock::duration>(interval));
  for (;;) {
    const auto [ready, text] = health->snapshot();
    const platform::Status result =
        worker.Heartbeat(platform::WithTimeout(ctx, timeout).first, ready, text);
    if (!ctx.Done()) {
      if (!result) log.Warn("heartbeat", {{"err", result.error()}});
      if (sent) sent(result.has_value());
    }
    // The clock is read after the heartbeat, so the time it took counts towards the ticks that are
    // dropped.
    if (ctx.WaitUntil(ticker.Take(Clock::now()))) return;
  }
}

}  // namespace service
