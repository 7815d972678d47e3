#include "pelvane/cmd/pelvane/notify.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

namespace service::detail {
namespace {

using namespace std::chrono_literals;
using Clock = WatchdogGate::Clock;

TEST(NotifyAddressTest, TakesAbsolutePathsAndAbstractNamesOnly) {
  const std::string longest(sizeof(sockaddr_un::sun_path) - 1, '/');
  const std::string tooLong = longest + "x";
  const std::size_t base = offsetof(sockaddr_un, sun_path);
  struct Case {
    const char* name;
    std::optional<std::size_t> length;  // of the address, none when refused
  } cases[] = {
      {"/run/systemd/notify", base + 20},
      {"@pelvane", base + 8},  // no terminating zero: it would be part of the abstract name
      {longest.c_str(), base + longest.size() + 1},
      {tooLong.c_str(), std::nullopt},
      {nullptr, std::nullopt},
      {"", std::nullopt},
      {"@", std::nullopt},
      {"run/notify", std::nullopt},
      {"vsock:2:1234", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name == nullptr ? "(unset)" : c.name);
    sockaddr_un addr{};
    const std::optional<socklen_t> length = NotifyAddress(c.name, addr);
    ASSERT_EQ(c.length.has_value(), length.has_value());
    if (!length) continue;
    EXPECT_EQ(*c.length, *length);
    EXPECT_EQ(AF_UNIX, addr.sun_family);
    if (c.name[0] == '@') {
      EXPECT_EQ('\0', addr.sun_path[0]);
      EXPECT_EQ(0, std::memcmp(addr.sun_path + 1, c.name + 1, std::strlen(c.name) - 1));
    } else {
      EXPECT_STREQ(c.name, addr.sun_path);
    }
  }
}

TEST(WatchdogPeriodTest, AsksForAPositivePeriodMeantForThisProcess) {
  struct Case {
    const char* usec;
    const char* pid;
    std::optional<std::chrono::microseconds> want;
  } cases[] = {
      {"200000", nullptr, 200ms},
      {"200000", "4242", 200ms},
      {"200000", "4243", std::nullopt},  // inherited from the parent
      {"200000", "42x", std::nullopt},
      {nullptr, nullptr, std::nullopt},
      {"0", nullptr, std::nullopt},
      {"", nullptr, std::nullopt},
      {"-5", nullptr, std::nullopt},
      {"20s", nullptr, std::nullopt},
      {"18446744073709551615", nullptr, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.usec ? c.usec : "(unset)") + " pid " + (c.pid ? c.pid : "(unset)"));
    EXPECT_EQ(c.want, WatchdogPeriod(c.usec, c.pid, 4242));
  }
}

// The whole road of a message to an abstract socket, whose address length is easy to get wrong:
// a stray zero byte would name another socket and the message would be lost.
TEST(SupervisorNotifierTest, SendsReadinessToAnAbstractSocket) {
  const std::string name = "pelvane-notify-test-" + std::to_string(getpid());
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  ASSERT_EQ(0, bind(fd, reinterpret_cast<const sockaddr*>(&addr),
                    static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size())));
  ASSERT_EQ(0, setenv("NOTIFY_SOCKET", ("@" + name).c_str(), 1));
  SupervisorNotifier(5min)->Ready("waiting");
  unsetenv("NOTIFY_SOCKET");

  pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
  ASSERT_EQ(1, poll(&p, 1, 60'000));
  char buf[256];
  const ssize_t n = recv(fd, buf, sizeof buf, 0);
  close(fd);
  ASSERT_GT(n, 0);
  EXPECT_EQ("READY=1\nSTATUS=waiting", std::string(buf, static_cast<std::size_t>(n)));
}

TEST(WatchdogGateTest, FeedsASlowButMovingLoopAndStarvesAStuckOne) {
  const Clock::time_point t0{1h};
  WatchdogGate gate(300s, t0);

  // Nothing reported since the start: alive up to the limit, not a moment later.
  EXPECT_TRUE(gate.Alive(t0 + 300s));
  EXPECT_FALSE(gate.Alive(t0 + 300s + 1ns));

  // A long pass that reports every four minutes stays alive throughout, well past the limit.
  for (Clock::time_point at = t0 + 240s; at < t0 + 1h; at += 240s) {
    gate.Progress(at);
    EXPECT_TRUE(gate.Alive(at + 299s));
  }

  // Once reports stop, the gate closes and stays closed until the next one.
  gate.Progress(t0 + 2h);
  EXPECT_TRUE(gate.Alive(t0 + 2h + 1s));
  EXPECT_FALSE(gate.Alive(t0 + 2h + 301s));
  EXPECT_FALSE(gate.Alive(t0 + 3h));
  gate.Progress(t0 + 3h);
  EXPECT_TRUE(gate.Alive(t0 + 3h));
}

}  // namespace
}  // namespace service::detail
