// Test support for the router: a loopback stand-in for the Zanth server's detection feed and clips,
// a loopback webhook destination that records what it receives, small readers and writers, and
// routers and detections to start a test from.
//
// Thread safety: the fakes' accessors may be called from any thread; each server handles every
// connection on a thread of its own.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pelvane/router/records.hpp"
#include "pelvane/router/router.hpp"
#include "platform/http.hpp"
#include "platform/http_testing.hpp"
#include "platform/io.hpp"
#include "platform/json.hpp"
#include "platform/testing.hpp"
#include "platform/url.hpp"
#include "zanth-feed/feed.hpp"

namespace router::testing {

using platform::httptest::Connection;
using platform::httptest::RawRequest;
using platform::httptest::Reply;
using platform::httptest::TestServer;

// The Zanth server: serves its rows as a detection feed paged by the feed model (from, after_id,
// limit and source), and a clip for every window. Each request is logged as "<path>?<query>".
class FakeZanth {
 public:
  FakeZanth() : server_([this](Connection& conn) { Handle(conn); }) {}

  std::string Url() const { return server_.Url(""); }

  // The feed holds `rows` in the order given, also when that is out of time and id order.
  void SetRows(std::vector<Detection> rows) {
    std::lock_guard lock(mu_);
    feed_ = {};
    for (Detection& d : rows) feed_.Append(std::move(d));
  }
  // When set, every clip is an endless chunked stream, and the end of its connection is logged as
  // "clip connection closed"; otherwise a clip is ClipBytes(query).
  void SetEndlessClips(bool endless) {
    std::lock_guard lock(mu_);
    endless_clips_ = endless;
  }

  // When set, the whole answer (status line, head and body) to a clip request with the query
  // `query`, in place of ClipBytes(query).
  void SetClipAnswer(std::function<std::string(const std::string& query)> answer) {
    std::lock_guard lock(mu_);
    clip_answer_ = std::move(answer);
  }

  std::vector<std::string> Log() {
    std::lock_guard lock(mu_);
    return log_;
  }
  // Waits (30 s at most) until `event` is in the log.
  bool WaitFor(std::string_view event) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30),
                        [&] { return std::ranges::find(log_, event) != log_.end(); });
  }

  // The body of a clip whose request had the query `query`.
  static std::string ClipBytes(std::string_view query) { return "MP4 " + std::string(query); }

 private:
  void Handle(Connection& conn) {
    while (std::optional<RawRequest> req = conn.ReadHead()) {
      if (!conn.ReadBody(*req)) return;
      const std::string_view target = req->target;
      const std::size_t q = target.find('?');
      const std::string path(target.substr(0, q));
      const std::string query(q == std::string_view::npos ? "" : target.substr(q + 1));
      bool endless;
      std::function<std::string(const std::string&)> clip_answer;
      {
        std::lock_guard lock(mu_);
        log_.push_back(req->target);
        cv_.notify_all();
        endless = endless_clips_;
        clip_answer = clip_answer_;
      }
      if (path.starts_with("/api/plugin/detections/")) {
        if (!conn.Write(PageAnswer(query))) return;
      } else if (path.starts_with("/api/plugin/recordings/") && endless) {
        StreamEndlessClip(conn);
        return;
      } else if (path.starts_with("/api/plugin/recordings/") && clip_answer) {
        if (!conn.Write(clip_answer(query))) return;
      } else if (path.starts_with("/api/plugin/recordings/")) {
        if (!conn.Write(Reply(200, ClipBytes(query), {{"Content-Type", "video/mp4"}}))) return;
      } else if (!conn.Write(Reply(404))) {
        return;
      }
    }
  }

  // The page that `query` asks for, or 400 with the reason, as the server answers.
  std::string PageAnswer(const std::string& query) {
    const platform::Result<zanth_feed::PageQuery> q = zanth_feed::ParsePageQuery(query);
    if (!q) {
      return Reply(400, zanth_feed::ErrorBody(q.error().Message()),
                   {{"Content-Type", "application/json"}});
    }
    std::lock_guard lock(mu_);
    return Reply(200, platform::json::Marshal(feed_.Page(*q)).value(),
                 {{"Content-Type", "application/json"}});
  }

  void StreamEndlessClip(Connection& conn) {
    const std::string chunk = "10000\r\n" + std::string(0x10000, 'v') + "\r\n";
    bool ok = conn.Write(
        "HTTP/1.1 200 OK\r\nContent-Type: video/mp4\r\n"
        "Transfer-Encoding: chunked\r\n\r\n");
    while (ok) ok = conn.Write(chunk);
    std::lock_guard lock(mu_);
    log_.push_back("clip connection closed");
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  // Guarded by mu_.
  zanth_feed::DetectionFeed feed_;
  bool endless_clips_ = false;
  std::function<std::string(const std::string&)> clip_answer_;
  std::vector<std::string> log_;

  TestServer server_;  // last: its threads stop before the state above goes
};

// A webhook destination that reads each request whole and answers with the status that `status`
// gives for it (200 by default), recording every request.
class FakeDestination {
 public:
  FakeDestination() : server_([this](Connection& conn) { Handle(conn); }) {}

  std::string Url() const { return server_.Url("/incidents"); }
  int Accepted() const { return server_.Accepted(); }

  void SetStatus(std::function<int(const RawRequest&)> status) {
    std::lock_guard lock(mu_);
    status_ = std::move(status);
  }
  std::vector<RawRequest> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void Handle(Connection& conn) {
    while (std::optional<RawRequest> req = conn.ReadHead()) {
      if (!conn.ReadBody(*req)) return;
      int status;
      {
        std::lock_guard lock(mu_);
        requests_.push_back(*req);
        status = status_ ? status_(*req) : 200;
      }
      if (!conn.Write(Reply(status, "ok"))) return;
    }
  }

  std::mutex mu_;
  // Guarded by mu_.
  std::function<int(const RawRequest&)> status_;
  std::vector<RawRequest> requests_;

  TestServer server_;
};

// A clip of `size` bytes of `fill`, counting what was read from it; it can fail after `fail_at`.
class ClipReader final : public platform::Reader {
 public:
  explicit ClipReader(std::string_view data) : data_(data), size_(data.size()) {}
  ClipReader(std::uint64_t size, char fill) : size_(size), fill_(fill) {}

  void FailAt(std::uint64_t offset, platform::Error err) {
    fail_at_ = offset;
    fail_error_ = std::move(err);
  }
  std::uint64_t BytesRead() const { return offset_; }

  platform::Result<std::size_t> Read(std::span<char> out) override {
    if (fail_at_ && offset_ >= *fail_at_) return platform::Fail(*fail_error_);
    std::uint64_t end = std::min<std::uint64_t>(size_, offset_ + out.size());
    if (fail_at_) end = std::min(end, *fail_at_);
    const auto n = static_cast<std::size_t>(end - offset_);
    if (data_.empty()) {
      std::memset(out.data(), fill_, n);
    } else {
      std::memcpy(out.data(), data_.data() + offset_, n);
    }
    offset_ = end;
    return n;
  }

 private:
  std::string_view data_;
  std::uint64_t size_;
  char fill_ = 0;
  std::uint64_t offset_ = 0;
  std::optional<std::uint64_t> fail_at_;
  std::optional<platform::Error> fail_error_;
};

using platform::testing::StringWriter;

// A client for tests: a generous whole-request limit, so that a fault ends a test instead of
// hanging it.
inline platform::http::Client TestClient() {
  return platform::http::Client({.timeout = std::chrono::seconds(60)});
}

// What a test router talks to. The default addresses are never reached; a `client` of nullopt
// leaves the router on the process-wide default client.
struct RouterTargets {
  std::string zanth = "http://zanth.local";
  std::string destination = "https://hooks.example.com/in";
  std::string camera = "front-door";
  std::optional<platform::http::Client> client = TestClient();
};

// A router that passes validation: `targets`, stream "main", minimum confidence 0.5, a pre-roll
// of 10 s and a post-roll of 20 s, no token, no source and no label filter.
inline Router TestRouter(RouterTargets targets = {}) {
  Router r;
  r.Client = std::move(targets.client);
  r.ZanthBaseURL = std::move(targets.zanth);
  r.DestinationURL = std::move(targets.destination);
  r.CameraID = std::move(targets.camera);
  r.Stream = "main";
  r.MinimumConfidence = 0.5;
  r.PreRoll = std::chrono::seconds(10);
  r.PostRoll = std::chrono::seconds(20);
  return r;
}

// A detection of the feed: `id` at `time_ms`, with a snapshot URL of its time.
inline Detection Row(std::string id, std::int64_t time_ms, std::string label = "person",
                     double confidence = 0.9) {
  Detection d;
  d.ID = std::move(id);
  d.TimeMS = time_ms;
  d.Label = std::move(label);
  d.Confidence = confidence;
  d.SnapshotURL = "http://zanth.local/snap/" + std::to_string(time_ms);
  return d;
}

}  // namespace router::testing
