#include "pelvane/cmd/pelvane/notify.hpp"

#include <systemd/sd-daemon.h>

#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

namespace service {
namespace {

using Clock = detail::watchdogGate::Clock;

class nullNotifier final : public Notifier {
 public:
  void Ready(std::string_view) override {}
  void Status(std::string_view) override {}
  void Progress() override {}
  void Stopping() override {}
};

// Failures to send are ignored: the supervisor's view is a courtesy, never a reason to stop or to
// write a log record.
void send(const std::string& state) { (void)sd_notify(0, state.c_str()); }

class systemdNotifier final : public Notifier {
 public:
  systemdNotifier(std::optional<Clock::duration> watchdog, Clock::duration stallLimit)
      : watchdog_(watchdog), gate_(stallLimit, Clock::now()) {}

  ~systemdNotifier() override { stopFeeding(); }

  // The supervisor arms its watchdog once start-up is complete, so feeding starts here.
  void Ready(std::string_view health) override {
    send("READY=1\nSTATUS=" + std::string(health));
    if (watchdog_ && !feeder_.joinable()) {
      gate_.Progress(Clock::now());
      feeder_ = std::jthread(
          [this, period = *watchdog_ / 2](std::stop_token stop) { feed(stop, period); });
    }
  }
  void Status(std::string_view health) override { send("STATUS=" + std::string(health)); }
  void Progress() override { gate_.Progress(Clock::now()); }
  void Stopping() override {
    stopFeeding();
    send("STOPPING=1");
  }

 private:
  void feed(const std::stop_token& stop, Clock::duration period) {
    std::mutex mu;
    std::condition_variable_any wake;
    std::unique_lock lock(mu);
    while (!stop.stop_requested()) {
      if (gate_.Alive(Clock::now())) send("WATCHDOG=1");
      // Returns early only when a stop is requested.
      wake.wait_for(lock, stop, period, [] { return false; });
    }
  }

  void stopFeeding() {
    if (!feeder_.joinable()) return;
    feeder_.request_stop();
    feeder_.join();
  }

  const std::optional<Clock::duration> watchdog_;
  detail::watchdogGate gate_;
  std::jthread feeder_;  // last: it reads gate_
};

}  // namespace

std::unique_ptr<Notifier> SupervisorNotifier(std::chrono::nanoseconds stallLimit) {
  const char* socket = std::getenv("NOTIFY_SOCKET");
  if (socket == nullptr || *socket == '\0') return std::make_unique<nullNotifier>();
  std::optional<Clock::duration> watchdog;
  std::uint64_t usec = 0;
  if (sd_watchdog_enabled(0, &usec) > 0 && usec > 0) {
    watchdog = std::chrono::microseconds(static_cast<std::int64_t>(usec));
  }
  return std::make_unique<systemdNotifier>(watchdog,
                                           std::chrono::duration_cast<Clock::duration>(stallLimit));
}

}  // namespace service
