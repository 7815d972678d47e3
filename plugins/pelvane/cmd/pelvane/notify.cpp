#include "pelvane/cmd/pelvane/notify.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <charconv>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "platform/file.hpp"

namespace service {
namespace {

using Clock = detail::WatchdogGate::Clock;

class NullNotifier final : public Notifier {
 public:
  void Ready(std::string_view) override {}
  void Status(std::string_view) override {}
  void Progress() override {}
  void Stopping() override {}
};

// The notify protocol, written here rather than taken from libsystemd, which would load seven
// shared libraries for it: one datagram per message on a unix socket of the supervisor.
class NotifySocket {
 public:
  NotifySocket(const sockaddr_un& addr, socklen_t length)
      : addr_(addr),
        length_(length),
        socket_(platform::File::Adopt(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0), "")) {}

  // Failures to send are ignored: the supervisor's view is a courtesy, never a reason to stop or
  // to write a log record. Safe to call from several threads.
  void Send(const std::string& state) const {
    if (!socket_.IsOpen()) return;
    (void)sendto(socket_.Descriptor(), state.data(), state.size(), MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr*>(&addr_), length_);
  }

 private:
  const sockaddr_un addr_;
  const socklen_t length_;
  const platform::File socket_;  // none when no socket could be made
};

class SystemdNotifier final : public Notifier {
 public:
  SystemdNotifier(const sockaddr_un& addr, socklen_t length,
                  std::optional<Clock::duration> watchdog, Clock::duration stall_limit)
      : socket_(addr, length), watchdog_(watchdog), gate_(stall_limit, Clock::now()) {}

  ~SystemdNotifier() override { StopFeeding(); }

  // The supervisor arms its watchdog once start-up is complete, so feeding starts here.
  void Ready(std::string_view health) override {
    Send("READY=1\nSTATUS=" + std::string(health));
    if (watchdog_ && !feeder_.joinable()) {
      gate_.Progress(Clock::now());
      feeder_ = std::jthread(
          [this, period = *watchdog_ / 2](std::stop_token stop) { Feed(stop, period); });
    }
  }
  void Status(std::string_view health) override { Send("STATUS=" + std::string(health)); }
  void Progress() override { gate_.Progress(Clock::now()); }
  void Stopping() override {
    StopFeeding();
    Send("STOPPING=1");
  }

 private:
  void Feed(const std::stop_token& stop, Clock::duration period) {
    std::mutex mu;
    std::condition_variable_any wake;
    std::unique_lock lock(mu);
    while (!stop.stop_requested()) {
      if (gate_.Alive(Clock::now())) Send("WATCHDOG=1");
      // Returns early only when a stop is requested.
      wake.wait_for(lock, stop, period, [] { return false; });
    }
  }

  void StopFeeding() {
    if (!feeder_.joinable()) return;
    feeder_.request_stop();
    feeder_.join();
  }

  void Send(const std::string& state) const { socket_.Send(state); }

  const NotifySocket socket_;
  const std::optional<Clock::duration> watchdog_;
  detail::WatchdogGate gate_;
  std::jthread feeder_;  // last: it reads gate_
};

}  // namespace

std::unique_ptr<Notifier> SupervisorNotifier(std::chrono::nanoseconds stall_limit) {
  sockaddr_un addr{};
  const std::optional<socklen_t> length = detail::NotifyAddress(std::getenv("NOTIFY_SOCKET"), addr);
  if (!length) return std::make_unique<NullNotifier>();
  return std::make_unique<SystemdNotifier>(
      addr, *length,
      detail::WatchdogPeriod(std::getenv("WATCHDOG_USEC"), std::getenv("WATCHDOG_PID"), getpid()),
      std::chrono::duration_cast<Clock::duration>(stall_limit));
}

namespace detail {

std::optional<socklen_t> NotifyAddress(const char* name, sockaddr_un& addr) {
  if (name == nullptr) return std::nullopt;
  const std::size_t size = std::strlen(name);
  // An absolute path, or an abstract name written with "@" for its leading zero byte; other forms
  // (relative paths, vsock addresses) are not spoken here.
  const bool abstract = size > 1 && name[0] == '@';
  if (!abstract && (size == 0 || name[0] != '/')) return std::nullopt;
  // A path needs room for its terminating zero; an abstract name fills the address exactly.
  if (size + (abstract ? 0 : 1) > sizeof addr.sun_path) return std::nullopt;
  addr = {};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, name, size);
  if (abstract) addr.sun_path[0] = '\0';
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + size + (abstract ? 0 : 1));
}

std::optional<std::chrono::microseconds> WatchdogPeriod(const char* usec, const char* pid,
                                                        pid_t self) {
  const auto number = [](const char* text) -> std::optional<std::uint64_t> {
    if (text == nullptr) return std::nullopt;
    const char* end = text + std::strlen(text);
    std::uint64_t value = 0;
    const auto [at, ec] = std::from_chars(text, end, value);
    if (ec != std::errc() || at != end || at == text) return std::nullopt;
    return value;
  };
  const std::optional<std::uint64_t> period = number(usec);
  if (!period || *period == 0 || *period > std::uint64_t{INT64_MAX}) return std::nullopt;
  // A watchdog meant for another process (the variables were inherited) is not ours to feed.
  if (pid != nullptr) {
    const std::optional<std::uint64_t> owner = number(pid);
    if (!owner || *owner != static_cast<std::uint64_t>(self)) return std::nullopt;
  }
  return std::chrono::microseconds(static_cast<std::int64_t>(*period));
}

}  // namespace detail
}  // namespace service
