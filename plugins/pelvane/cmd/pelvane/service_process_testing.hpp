// Test support for process-level tests: start the built pelvane executable with an explicit
// environment against in-process fakes of the Zanth server and the webhook destination on
// 127.0.0.1, read its standard error and exit status, and send it signals.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.hpp"
#include "pelvane/router/cursor.hpp"
#include "pelvane/router/records.hpp"
#include "platform/child_testing.hpp"
#include "platform/http_testing.hpp"
#include "platform/json.hpp"
#include "platform/testing.hpp"
#include "zanth-feed/feed.hpp"

namespace service::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kCamera = "cam1";
constexpr const char* kFailedBody =
    R"({"ready":false,"health":"incident delivery failed; check support logs"})";
constexpr const char* kActiveBody = R"({"ready":true,"health":"incident delivery active"})";

using platform::testing::Eventually;

using tools::NowMS;

// Answers a page request from `feed` as the server does: the page that its query asks for, or 400
// with the reason.
inline void AnswerPage(const zanth_feed::DetectionFeed& feed, const httplib::Request& req,
                       httplib::Response& res) {
  const std::string_view target = req.target;
  const std::size_t mark = target.find('?');
  const platform::Result<zanth_feed::PageQuery> q = zanth_feed::ParsePageQuery(
      mark == std::string_view::npos ? std::string_view() : target.substr(mark + 1));
  if (!q) {
    res.status = 400;
    res.set_content(zanth_feed::ErrorBody(q.error().Message()), "application/json");
    return;
  }
  res.set_content(platform::json::Marshal(feed.Page(*q)).value(), "application/json");
}

// The Zanth server's plugin API: a detection feed paged by the feed model, which keeps the rows in
// (time_ms, id) order; a small clip for any window (or one of a chosen size, framing or status);
// heartbeats noted. The next feed requests can be answered with a failure status.
class FakeZanth {
 public:
  // How clips are answered: `status` other than 200 with a short error body; otherwise `bytes`
  // bytes of video/mp4 (0: the small default clip), with a Content-Length or, `chunked`, without.
  struct ClipAnswer {
    int status = 200;
    std::size_t bytes = 0;
    bool chunked = false;
  };

  struct FeedRequest {
    Clock::time_point at;
    std::string from;
    std::string after_id;
    std::string limit;
    std::string authorization;
  };

  FakeZanth() {
    server_.Get(R"(/api/plugin/detections/([^/]+))",
                [this](const httplib::Request& req, httplib::Response& res) { Feed(req, res); });
    server_.Get(R"(/api/plugin/recordings/[^/]+/[^/]+/clip\.mp4)",
                [this](const httplib::Request& req, httplib::Response& res) { Clip(req, res); });
    server_.Post("/api/plugin/heartbeat",
                 [this](const httplib::Request& req, httplib::Response& res) {
                   std::lock_guard lock(mu_);
                   ++requests_;
                   NoteUserAgent("heartbeat", req);
                   heartbeats_.push_back(req.body);
                   res.status = 204;
                 });
    // Longer than the heartbeat period, so that an idle connection is never closed just as the
    // next heartbeat reuses it.
    server_.set_keep_alive_timeout(60);
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("cannot listen on 127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~FakeZanth() {
    server_.stop();
    thread_.join();
  }

  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  void Add(std::string id, std::int64_t time_ms, std::string label = "person") {
    std::lock_guard lock(mu_);
    router::Detection d;
    d.ID = std::move(id);
    d.TimeMS = time_ms;
    d.Label = std::move(label);
    d.Confidence = 0.9;
    d.SnapshotURL = "http://snapshots.invalid/x.jpg";
    feed_.Add(std::move(d));
  }

  // Adds `d` to the feed as it is.
  void AddDetection(router::Detection d) {
    std::lock_guard lock(mu_);
    feed_.Add(std::move(d));
  }

  // The next `times` feed requests are answered with `status`.
  void FailFeed(int status, int times) {
    std::lock_guard lock(mu_);
    fail_status_ = status;
    fail_times_ = times;
  }

  // While set, each clip declares twice `bytes` bytes, sends `bytes` of them and ends its
  // connection: the server goes away in the middle of the clip.
  void CutClipsAfter(std::optional<std::size_t> bytes) {
    std::lock_guard lock(mu_);
    cut_clips_after_ = bytes;
  }
  int ClipRequests() {
    std::lock_guard lock(mu_);
    return clip_requests_;
  }
  // From now on clips are answered as `answer` says.
  void AnswerClips(ClipAnswer answer) {
    std::lock_guard lock(mu_);
    clip_answer_ = answer;
  }
  // "<from>-<to>" of every clip request in order of arrival.
  std::vector<std::string> ClipWindows() {
    std::lock_guard lock(mu_);
    return clip_windows_;
  }
  // When each clip request arrived, by the wall clock in milliseconds.
  std::vector<std::int64_t> ClipTimesMS() {
    std::lock_guard lock(mu_);
    return clip_times_ms_;
  }

  std::vector<FeedRequest> FeedRequests() {
    std::lock_guard lock(mu_);
    return feed_requests_;
  }
  std::vector<std::string> Heartbeats() {
    std::lock_guard lock(mu_);
    return heartbeats_;
  }
  int Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // "<kind> <User-Agent>" of every request in order of arrival; kind is detections, clip or
  // heartbeat, and the User-Agent "-" when there was none.
  std::vector<std::string> UserAgents() {
    std::lock_guard lock(mu_);
    return user_agents_;
  }

 private:
  // Called with mu_ held.
  void NoteUserAgent(const char* kind, const httplib::Request& req) {
    const std::string agent = req.get_header_value("User-Agent");
    user_agents_.push_back(std::string(kind) + " " + (agent.empty() ? "-" : agent));
  }

  void Clip(const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu_);
    ++requests_;
    ++clip_requests_;
    NoteUserAgent("clip", req);
    clip_windows_.push_back(req.get_param_value("from") + "-" + req.get_param_value("to"));
    clip_times_ms_.push_back(NowMS());
    if (clip_answer_.status != 200) {
      res.status = clip_answer_.status;
      res.set_content(R"({"error":"injected"})", "application/json");
      return;
    }
    if (!cut_clips_after_ && clip_answer_.bytes > 0) {
      const std::size_t size = clip_answer_.bytes;
      const auto provide = [size](std::size_t offset, httplib::DataSink& sink) {
        if (offset >= size) {
          sink.done();
          return true;
        }
        const std::string part(std::min<std::size_t>(size - offset, 64 * 1024), 'v');
        return sink.write(part.data(), part.size());
      };
      if (clip_answer_.chunked) {
        res.set_chunked_content_provider("video/mp4",
                                         [provide](std::size_t offset, httplib::DataSink& sink) {
                                           return provide(offset, sink);
                                         });
      } else {
        res.set_content_provider(
            size, "video/mp4", [provide](std::size_t offset, std::size_t, httplib::DataSink& sink) {
              return provide(offset, sink);
            });
      }
      return;
    }
    if (!cut_clips_after_) {
      res.set_content("not really an mp4", "video/mp4");
      return;
    }
    const std::size_t sent = *cut_clips_after_;
    res.set_content_provider(2 * sent, "video/mp4",
                             [sent](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               if (offset >= sent) return false;  // ends the connection
                               const std::string part(sent - offset, 'v');
                               return sink.write(part.data(), part.size());
                             });
  }

  void Feed(const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu_);
    ++requests_;
    NoteUserAgent("detections", req);
    feed_requests_.push_back({Clock::now(), req.get_param_value("from"),
                              req.get_param_value("after_id"), req.get_param_value("limit"),
                              req.get_header_value("Authorization")});
    if (fail_times_ > 0) {
      --fail_times_;
      res.status = fail_status_;
      res.set_content(R"({"error":"injected"})", "application/json");
      return;
    }
    AnswerPage(feed_, req, res);
  }

  std::mutex mu_;
  // Guarded by mu_.
  zanth_feed::DetectionFeed feed_;
  std::vector<FeedRequest> feed_requests_;
  std::vector<std::string> heartbeats_;
  std::vector<std::string> user_agents_;
  int requests_ = 0;
  int clip_requests_ = 0;
  std::vector<std::string> clip_windows_;
  std::vector<std::int64_t> clip_times_ms_;
  ClipAnswer clip_answer_;
  std::optional<std::size_t> cut_clips_after_;
  int fail_status_ = 0;
  int fail_times_ = 0;

  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

// The webhook destination: notes the delivery id of each form with a metadata and a clip part once
// its body is read and answers 200 (400 to anything else; a form without its clip part is good when
// its metadata says why the clip was omitted), except that the deliveries of one id can be held
// unanswered and those of chosen ids answered as a script says.
class FakeDestination {
 public:
  // One accepted form: its delivery id, the metadata part as sent, the clip part's size (nullopt
  // when it had none).
  struct Form {
    std::string id;
    std::string metadata;
    std::optional<std::size_t> clip_bytes;
  };

  FakeDestination() : server_([this](platform::httptest::Connection& conn) { Serve(conn); }) {}
  ~FakeDestination() {
    std::lock_guard lock(mu_);
    stopping_ = true;
    cv_.notify_all();
  }

  std::string HookUrl() const { return server_.Url("/hook"); }

  // Deliveries of `delivery_id` are held unanswered until Release.
  void Hold(std::string delivery_id) {
    std::lock_guard lock(mu_);
    hold_ = std::move(delivery_id);
  }
  void Release() {
    std::lock_guard lock(mu_);
    hold_.clear();
    cv_.notify_all();
  }

  // The next attempts at `delivery_id` whose body arrives whole are answered with `statuses` in
  // turn, the last one for every attempt after; 0 closes the connection without an answer.
  void Answer(std::string delivery_id, std::vector<int> statuses) {
    std::lock_guard lock(mu_);
    scripts_[std::move(delivery_id)] = std::move(statuses);
  }

  // The delivery ids of the forms answered 2xx, in order.
  std::vector<std::string> Deliveries() {
    std::lock_guard lock(mu_);
    return deliveries_;
  }
  std::vector<Form> Forms() {
    std::lock_guard lock(mu_);
    return forms_;
  }
  // The X-Zanth-Delivery-ID of every request whose head arrived, whole body or not, in order.
  std::vector<std::string> Attempts() {
    std::lock_guard lock(mu_);
    return attempts_;
  }
  // Every request that arrived, a delivery or not.
  int Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // The User-Agent of every request in order of arrival, "-" when there was none.
  std::vector<std::string> UserAgents() {
    std::lock_guard lock(mu_);
    return user_agents_;
  }

 private:
  // The parts of a multipart body by name: the bytes between a part's head and the next delimiter.
  static std::map<std::string, std::string> Parts(const platform::httptest::RawRequest& req) {
    std::map<std::string, std::string> parts;
    const std::string type = req.Header("Content-Type").value_or("");
    const std::size_t at = type.find("boundary=");
    if (at == std::string::npos) return parts;
    std::string boundary = type.substr(at + 9);
    if (boundary.size() >= 2 && boundary.front() == '"')
      boundary = boundary.substr(1, boundary.size() - 2);
    const std::string delimiter = "--" + boundary;
    std::size_t pos = req.body.find(delimiter);
    while (pos != std::string::npos) {
      const std::size_t head = pos + delimiter.size() + 2;  // past the CR LF
      const std::size_t head_end = req.body.find("\r\n\r\n", head);
      if (head_end == std::string::npos) break;
      const std::size_t next = req.body.find("\r\n" + delimiter, head_end);
      if (next == std::string::npos) break;
      const std::string fields = req.body.substr(head, head_end - head);
      std::smatch m;
      if (std::regex_search(fields, m, std::regex(R"re((?:^|[; ])name="?([a-z]+)"?)re"))) {
        parts[m[1]] = req.body.substr(head_end + 4, next - head_end - 4);
      }
      pos = next + 2;
    }
    return parts;
  }

  void Serve(platform::httptest::Connection& conn) {
    while (std::optional<platform::httptest::RawRequest> req = conn.ReadHead()) {
      const std::string id = req->Header("X-Zanth-Delivery-ID").value_or("");
      {
        std::lock_guard lock(mu_);
        ++requests_;
        user_agents_.push_back(req->Header("User-Agent").value_or("-"));
        attempts_.push_back(id);
      }
      if (!conn.ReadBody(*req)) return;
      const std::optional<std::string> answer = Respond(*req, id);
      if (!answer || !conn.Write(*answer)) return;
    }
  }

  // The answer to a request whose body arrived whole; nullopt closes the connection unanswered.
  std::optional<std::string> Respond(const platform::httptest::RawRequest& req,
                                     const std::string& id) {
    const std::map<std::string, std::string> parts = Parts(req);
    const auto metadata = parts.find("metadata");
    const auto clip = parts.find("clip");
    const bool says_omitted =
        metadata != parts.end() && metadata->second.find(R"("omitted":)") != std::string::npos;
    if (req.method != "POST" || req.target != "/hook" || metadata == parts.end() ||
        (clip == parts.end() && !says_omitted)) {
      return platform::httptest::Reply(400);
    }
    std::unique_lock lock(mu_);
    if (auto script = scripts_.find(id); script != scripts_.end() && !script->second.empty()) {
      const int status = script->second.front();
      if (script->second.size() > 1) script->second.erase(script->second.begin());
      if (status == 0) return std::nullopt;
      if (status < 200 || status > 299) return platform::httptest::Reply(status);
    }
    deliveries_.push_back(id);
    forms_.push_back(
        {id, metadata->second,
         clip == parts.end() ? std::nullopt : std::optional<std::size_t>(clip->second.size())});
    if (id == hold_) cv_.wait(lock, [&] { return stopping_ || id != hold_; });
    return platform::httptest::Reply(200);
  }

  std::mutex mu_;
  std::condition_variable cv_;
  // Guarded by mu_.
  std::vector<std::string> deliveries_;
  std::vector<Form> forms_;
  std::vector<std::string> attempts_;
  std::vector<std::string> user_agents_;
  std::map<std::string, std::vector<int>> scripts_;
  int requests_ = 0;
  std::string hold_;
  bool stopping_ = false;

  // Last: its destructor joins the connection threads, which the flag above releases.
  platform::httptest::TestServer server_;
};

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
        {"DESTINATION_URL", destination_.HookUrl()},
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
