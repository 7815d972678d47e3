// The delivery health that the service loop sets after every poll pass, and the heartbeat loop
// that reports it to the Zanth server at once and then on a fixed grid of ticks until shutdown.
//
// Thread safety: a deliveryHealth is written by the main thread and read by the heartbeat thread;
// both fields change together under one writer lock, so every snapshot is a pair that one Set
// stored. runHeartbeatLoop runs on a thread of its own.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include "pelvane/router/router.hpp"
#include "platform/context.hpp"
#include "platform/log.hpp"

namespace service {

// The health texts of the three states the service reports.
inline constexpr std::string_view kHealthWaiting = "waiting for first incident poll";
inline constexpr std::string_view kHealthActive = "incident delivery active";
inline constexpr std::string_view kHealthFailed = "incident delivery failed; check support logs";

// The period of the heartbeat loop in the service.
inline constexpr std::chrono::seconds kHeartbeatInterval{5};
// The limit of each heartbeat request, whatever the interval.
inline constexpr std::chrono::seconds kHeartbeatTimeout{5};

// The readiness flag and one-line health text that each heartbeat carries.
class deliveryHealth {
 public:
  // Ready, kHealthWaiting.
  deliveryHealth() = default;
  deliveryHealth(const deliveryHealth&) = delete;
  deliveryHealth& operator=(const deliveryHealth&) = delete;

  // Stores both under the writer lock.
  void Set(bool ready, std::string_view health);

  // Both, copied under the reader lock.
  std::pair<bool, std::string> snapshot() const;

 private:
  mutable std::shared_mutex mu_;
  // Guarded by mu_.
  bool ready_ = true;
  std::string health_{kHealthWaiting};
};

// A fresh health: ready, "waiting for first incident poll".
std::shared_ptr<deliveryHealth> newDeliveryHealth();

// Posts `health` through worker.Heartbeat at once and then once per tick of a HeartbeatTicker
// with period `interval` (> 0), until `ctx` is cancelled; returns then. Each heartbeat has its own
// deadline of `timeout` (the service keeps kHeartbeatTimeout; tests stretch it) derived from
// `ctx`, so a cancellation aborts one in flight. A failed heartbeat is logged as the WARN record
// "heartbeat" unless `ctx` is cancelled by then; nothing else follows from it. Ticks lie on a fixed
// grid from the loop's start: a tick that fell due during a heartbeat is taken at once, and
// further ticks missed meanwhile are dropped.
// `sent`, when set, hears each heartbeat's result (not one cut short by the cancellation).
void runHeartbeatLoop(const platform::Context& ctx, platform::Logger& log, router::Router worker,
                      std::shared_ptr<const deliveryHealth> health,
                      std::chrono::nanoseconds interval,
                      std::chrono::nanoseconds timeout = kHeartbeatTimeout,
                      const std::function<void(bool sent)>& sent = {});

namespace detail {

// The ticks of a fixed period on the grid start + k * period (k ≥ 1), of which at most one is kept
// pending: the ticks that fell due while the caller was busy count as one, taken at once by the
// next wait, and the rest of them are dropped.
class HeartbeatTicker {
 public:
  using Clock = platform::Context::Clock;

  HeartbeatTicker(Clock::time_point start, Clock::duration period)
      : period_(period), next_(start + period) {}

  // The moment at which a wait that begins at `now` gets its tick: the pending tick (already due,
  // so at once) or the next grid point. Takes that tick; after a pending one, the grid points up
  // to `now` are dropped.
  Clock::time_point Take(Clock::time_point now);

 private:
  Clock::duration period_;
  Clock::time_point next_;  // the earliest tick not yet taken
};

}  // namespace detail
}  // namespace service
