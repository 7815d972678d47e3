// Test support for process-level tests: start the built pelvane executable with an explicit
// environment against the in-process fakes of the Zanth server and the webhook destination on
// 127.0.0.1 (pelvane/router/peers_testing.hpp), read its standard error and exit status, and send
// it signals.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "pelvane/router/cursor.hpp"
#include "pelvane/router/peers_testing.hpp"
#include "pelvane/router/records.hpp"
#include "platform/child_testing.hpp"
#include "platform/http_testing.hpp"
#include "platform/json.hpp"
#include "platform/testing.hpp"

namespace service::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kCamera = "cam1";
constexpr const char* kFailedBody =
    R"({"ready":false,"health":"incident delivery failed; check support logs"})";
constexpr const char* kActiveBody = R"({"ready":true,"health":"incident delivery active"})";

using platform::testing::Eventually;
using platform::testing::NowMS;
using router::testing::FakeDestination;
using router::testing::FakeZanth;

// A supervisor's notify socket: a unix datagram socket bound at `path` that collects every message
// sent to it, read promptly so that a sender never waits on a full queue.
class NotifySocket {
 public:
  explicit NotifySocket(const fs::path& path) : path_(path.string()) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path_.size() >= sizeof addr.sun_path) throw std::runtime_error("socket path too long");
    std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0 || bind(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
      throw std::runtime_error("cannot bind the notify socket");
    }
    reader_ = std::thread([this] {
      pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
      char buf[4096];
      while (!stopping_.load()) {
        if (poll(&p, 1, 50) <= 0) continue;
        const ssize_t n = recv(fd_, buf, sizeof buf, 0);
        if (n < 0) continue;
        std::lock_guard lock(mu_);
        messages_.emplace_back(buf, static_cast<std::size_t>(n));
      }
    });
  }
  ~NotifySocket() {
    stopping_.store(true);
    reader_.join();
    close(fd_);
    unlink(path_.c_str());
  }

  const std::string& Path() const { return path_; }
  std::vector<std::string> Messages() {
    std::lock_guard lock(mu_);
    return messages_;
  }

 private:
  std::string path_;
  int fd_ = -1;
  std::atomic<bool> stopping_ = false;
  std::thread reader_;
  std::mutex mu_;
  std::vector<std::string> messages_;  // guarded by mu_
};

// One record of pelvane's log, split into its keys; `err` and `delivery_id` as written (quoted or
// bare), `delivery_id` empty when the record has none.
struct Record {
  std::string level;
  std::string msg;
  std::string err;
  std::string delivery_id;
};

// A record: the time, the level, the message, the delivery id of a "set aside" record, the error.
inline const std::regex kRecordLine(
    R"re(time=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d) level=(ERROR|WARN) )re"
    R"re(msg=("[^"]*"|[^ "]+)(?: delivery_id=("(?:[^"\\]|\\.)*"|[^ "]+))? )re"
    R"re(err=("(?:[^"\\]|\\.)*"|[^ "]+))re");

// A pelvane process with the given environment and nothing else (but the sanitizers' options),
// started with `args`; standard output and standard error are read through pipes, standard input
// is /dev/null. A `wrapper` command (an absolute path and its arguments) that ends by executing
// its last argument runs pelvane, as nsenter does.
class Pelvane {
 public:
  explicit Pelvane(const std::map<std::string, std::string>& env,
                   std::vector<std::string> wrapper = {},
                   const std::vector<std::string>& args = {})
      : child_(Command(std::move(wrapper), args), Environment(env)) {}

  void Signal(int sig) { ASSERT_TRUE(child_.Signal(sig)); }

  // The exit status (or 128 + the signal that ended it), or nullopt when it is still running
  // after 60 s. Once it has exited, Stderr holds everything it wrote.
  std::optional<int> Wait() {
    if (!Eventually([this] { return Exited(); }, 60s)) return std::nullopt;
    return child_.Status();
  }

  // Whether it has exited; once it has, Wait returns at once.
  bool Exited() {
    if (!child_.Exited()) return false;
    // The pipe may still hold the last lines: read it to its end before anyone looks.
    child_.DrainOutput();
    return true;
  }

  // Whether its main thread blocks SIGINT and SIGTERM, as it does once its signal watch has begun.
  bool Watching() const {
    std::ifstream status("/proc/" + std::to_string(child_.Pid()) + "/status");
    for (std::string line; std::getline(status, line);) {
      if (!line.starts_with("SigBlk:")) continue;
      const std::uint64_t blocked = std::stoull(line.substr(7), nullptr, 16);
      const std::uint64_t watched = 1u << (SIGINT - 1) | 1u << (SIGTERM - 1);
      return (blocked & watched) == watched;
    }
    return false;
  }

  std::string Stderr() { return child_.Stderr(); }
  std::string Stdout() { return child_.Stdout(); }

  // The complete lines of standard error as records; a line that is not a record fails the test.
  std::vector<Record> Records() {
    std::vector<Record> out;
    const std::string text = Stderr();
    for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos;
         start = end + 1) {
      const std::string line = text.substr(start, end - start);
      std::smatch m;
      if (!std::regex_match(line, m, kRecordLine)) {
        ADD_FAILURE() << "not a log record: " << line;
        continue;
      }
      out.push_back({m[2], m[3], m[5], m[4]});
    }
    return out;
  }

 private:
  static std::vector<std::string> Command(std::vector<std::string> wrapper,
                                          const std::vector<std::string>& args) {
    wrapper.push_back(PELVANE_BINARY);
    wrapper.insert(wrapper.end(), args.begin(), args.end());
    return wrapper;
  }

  // Exactly `env`, and the sanitizers' own options (suppressions among them), so that a sanitized
  // pelvane reads them too.
  static std::vector<std::string> Environment(std::map<std::string, std::string> env) {
    for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS", "UBSAN_OPTIONS"}) {
      const char* value = std::getenv(name);
      if (value != nullptr) env.emplace(name, value);
    }
    return platform::testing::Environment(env, /*inherit=*/false);
  }

  platform::testing::ChildProcess child_;
};

// `records` without a last "poll" record of a pass that the stop signal cut short, which a test
// that polls every second may catch.
inline std::vector<Record> WithoutInterruptedPass(std::vector<Record> records) {
  if (!records.empty() && records.back().msg == "poll" &&
      records.back().err.ends_with("context canceled\"")) {
    records.pop_back();
  }
  return records;
}

class PelvaneProcessTest : public ::testing::Test {
 protected:
  // A working configuration against the fakes; `extra` adds or replaces variables.
  std::map<std::string, std::string> Env(std::map<std::string, std::string> extra = {}) {
    std::map<std::string, std::string> env = {
        {"ZANTH_BASE_URL", zanth_.Url()},
        {"ZANTH_API_TOKEN", "zanth-secret"},
        {"DESTINATION_URL", destination_.Url()},
        {"DESTINATION_TOKEN", "destination-secret"},
        {"CAMERA_ID", kCamera},
        {"ZANTH_PLUGIN_STATE_DIR", state_.string()},
        {"PRE_ROLL_SECONDS", "1"},
        {"POST_ROLL_SECONDS", "1"},
    };
    for (auto& [k, v] : extra) env[k] = v;
    return env;
  }

  // The cursor file as the service would load it: "<from_ms>/<after_id>", or the error.
  std::string SavedCursor() {
    platform::Result<router::Cursor> c =
        router::LoadCursor((state_ / "cursor.json").string(), kCamera, "", 0);
    if (!c) return c.error().Message();
    return std::to_string(c->FromMS) + "/" + c->AfterID;
  }

  // A cursor file of this camera's feed at time 0, so that the whole fake feed lies ahead.
  void StartFeedAtZero() {
    fs::remove_all(state_);
    ASSERT_TRUE(
        router::SaveCursor((state_ / "cursor.json").string(), router::NewCursor(kCamera, "", 0)));
  }

  static std::string Delivery(const std::string& id) {
    return std::string(kCamera) + ":incident:" + id;
  }

  platform::testing::TempDir temp_;
  const fs::path dir_ = temp_.Path();
  const fs::path state_ = dir_ / "state";
  FakeZanth zanth_;
  FakeDestination destination_;
};

}  // namespace service::testing
