// Test support for the router's two HTTP peers, shared by the router's tests and the process
// tests: a loopback stand-in for the Zanth server's plugin API (detection pages, clips, heartbeats)
// and a loopback webhook destination. Each notes what it receives and has the seams that tests
// inject faults through: failing answers, clips of a chosen size that are cut off or never end,
// heartbeats and deliveries held unanswered, connections closed without an answer.
//
// Thread safety: the fakes' methods may be called from any thread. Each server handles every
// connection on a thread of its own and keeps it open for as long as the client does.
#pragma once

#include <algorithm>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "pelvane/router/records.hpp"
#include "pelvane/zanth_feed/feed.hpp"
#include "platform/http_testing.hpp"
#include "platform/json.hpp"
#include "platform/testing.hpp"
#include "platform/url.hpp"

namespace router::testing {

using platform::httptest::Connection;
using platform::httptest::RawRequest;
using platform::httptest::Reply;
using platform::httptest::TestServer;

// The Zanth server's plugin API. A detections page comes from the feed model (from, after_id,
// limit and source; 400 with the reason for a query the server refuses); a clip is answered for
// any window, with ClipBytes(query) unless a clip seam below says otherwise; a heartbeat is noted
// and answered 204. Any other path is answered 404.
class FakeZanth {
 public:
  // How clips are answered: `status` other than 200 with a short error body; otherwise `bytes`
  // bytes of video/mp4 (0: ClipBytes(query)), with a Content-Length or, `chunked`, without.
  struct ClipAnswer {
    int status = 200;
    std::size_t bytes = 0;
    bool chunked = false;
  };

  // A page request: when it arrived, the values of its query, and its Authorization header.
  struct FeedRequest {
    std::chrono::steady_clock::time_point at;
    std::string from;
    std::string after_id;
    std::string limit;
    std::string authorization;
  };

  FakeZanth() : server_([this](Connection& conn) { Serve(conn); }) {}

  // "http://127.0.0.1:<port>", without a trailing slash.
  std::string Url() const { return server_.Url(""); }

  // ---- The feed ----

  // The feed holds `rows` and nothing else, in the order given, also when that is out of time and
  // id order.
  void SetRows(std::vector<Detection> rows) {
    std::lock_guard lock(mu_);
    feed_ = {};
    for (Detection& d : rows) feed_.Append(std::move(d));
  }
  // Adds detection `id` of `label` with confidence 0.9 at its place in time and id order.
  void Add(std::string id, std::int64_t time_ms, std::string label = "person") {
    Detection d;
    d.ID = std::move(id);
    d.TimeMS = time_ms;
    d.Label = std::move(label);
    d.Confidence = 0.9;
    d.SnapshotURL = "http://snapshots.invalid/x.jpg";
    AddDetection(std::move(d));
  }
  // Adds `d` as it is, at its place in time and id order.
  void AddDetection(Detection d) {
    std::lock_guard lock(mu_);
    feed_.Add(std::move(d));
  }
  // The next `times` page requests are answered with `status`.
  void FailFeed(int status, int times) {
    std::lock_guard lock(mu_);
    fail_status_ = status;
    fail_times_ = times;
  }

  // ---- Clips: the first seam that applies answers, in the order below ----

  // When set, the whole answer (status line, head and body) to a clip request with the query
  // `query`. It runs on the connection's thread, without the fake's lock.
  void SetClipAnswer(std::function<std::string(const std::string& query)> answer) {
    std::lock_guard lock(mu_);
    clip_answer_ = std::move(answer);
  }
  // When set, every clip is an endless chunked stream, and the end of its connection is logged as
  // "clip connection closed".
  void SetEndlessClips(bool endless) {
    std::lock_guard lock(mu_);
    endless_clips_ = endless;
  }
  // From now on clips are answered as `answer` says; a failure status comes before CutClipsAfter,
  // a size after it.
  void AnswerClips(ClipAnswer answer) {
    std::lock_guard lock(mu_);
    clip_shape_ = answer;
  }
  // While set, each clip declares twice `bytes` bytes, sends `bytes` of them and ends its
  // connection: the server goes away in the middle of the clip.
  void CutClipsAfter(std::optional<std::size_t> bytes) {
    std::lock_guard lock(mu_);
    cut_clips_after_ = bytes;
  }

  // The body of a clip whose request had the query `query`, unless a seam says otherwise.
  static std::string ClipBytes(std::string_view query) { return "MP4 " + std::string(query); }

  // ---- Heartbeats ----

  // From now on heartbeats are answered with `status`.
  void AnswerHeartbeats(int status) {
    std::lock_guard lock(mu_);
    heartbeat_status_ = status;
  }
  // The next `count` heartbeats are noted and never answered: each one's connection stays open
  // until the client gives up on it.
  void HangHeartbeats(int count) {
    std::lock_guard lock(mu_);
    hang_heartbeats_ = count;
  }

  // ---- What arrived ----

  // "<path>?<query>" of every request in order of arrival, and "clip connection closed" where the
  // connection of an endless clip ended.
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
  // How many requests arrived, to any path.
  int Requests() {
    std::lock_guard lock(mu_);
    return static_cast<int>(seen_.size());
  }
  std::vector<FeedRequest> FeedRequests() {
    return OfKind(kFeed, [](const Seen& s) {
      return FeedRequest{s.at, Param(s, "from"), Param(s, "after_id"), Param(s, "limit"),
                         s.request.Header("Authorization").value_or("")};
    });
  }
  int ClipRequests() { return static_cast<int>(ClipWindows().size()); }
  // "<from>-<to>" of every clip request in order of arrival.
  std::vector<std::string> ClipWindows() {
    return OfKind(kClip, [](const Seen& s) { return Param(s, "from") + "-" + Param(s, "to"); });
  }
  // When each clip request arrived, by the wall clock in milliseconds.
  std::vector<std::int64_t> ClipTimesMS() {
    return OfKind(kClip, [](const Seen& s) { return s.at_ms; });
  }
  // The body of every heartbeat in order of arrival.
  std::vector<std::string> Heartbeats() {
    return OfKind(kHeartbeat, [](const Seen& s) { return s.request.body; });
  }
  // "<kind> <User-Agent>" of every request in order of arrival; kind is detections, clip or
  // heartbeat (other paths are left out), and the User-Agent "-" when there was none.
  std::vector<std::string> UserAgents() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const Seen& s : seen_) {
      if (!s.kind.empty())
        out.push_back(s.kind + " " + s.request.Header("User-Agent").value_or("-"));
    }
    return out;
  }

 private:
  static constexpr std::string_view kFeed = "detections";
  static constexpr std::string_view kClip = "clip";
  static constexpr std::string_view kHeartbeat = "heartbeat";

  // One request as it arrived, with its body.
  struct Seen {
    std::string kind;  // kFeed, kClip, kHeartbeat, or empty for any other path
    RawRequest request;
    platform::url::Values query;
    std::chrono::steady_clock::time_point at;
    std::int64_t at_ms;  // the wall clock
  };

  static std::string Param(const Seen& s, const std::string& key) {
    const auto it = s.query.find(key);
    return it == s.query.end() || it->second.empty() ? "" : it->second.front();
  }

  // `field` of every request of `kind`, in order of arrival.
  template <class Field>
  std::vector<std::invoke_result_t<Field, const Seen&>> OfKind(std::string_view kind, Field field) {
    std::lock_guard lock(mu_);
    std::vector<std::invoke_result_t<Field, const Seen&>> out;
    for (const Seen& s : seen_) {
      if (s.kind == kind) out.push_back(field(s));
    }
    return out;
  }

  static std::string Json(int status, std::string_view body) {
    return Reply(status, body, {{"Content-Type", "application/json"}});
  }

  void Serve(Connection& conn) {
    while (std::optional<RawRequest> req = conn.ReadHead()) {
      if (!conn.ReadBody(*req)) return;
      const std::string_view target = req->target;
      const std::size_t mark = target.find('?');
      const std::string_view path = target.substr(0, mark);
      const std::string query(mark == std::string_view::npos ? "" : target.substr(mark + 1));
      const std::string_view kind = path.starts_with("/api/plugin/detections/")   ? kFeed
                                    : path.starts_with("/api/plugin/recordings/") ? kClip
                                    : path == "/api/plugin/heartbeat"             ? kHeartbeat
                                                                                  : "";
      {
        std::lock_guard lock(mu_);
        log_.push_back(req->target);
        seen_.push_back({std::string(kind), std::move(*req), platform::url::ParseQuery(query),
                         std::chrono::steady_clock::now(), platform::testing::NowMS()});
        cv_.notify_all();
      }
      const bool open = kind == kFeed        ? conn.Write(PageAnswer(query))
                        : kind == kClip      ? ServeClip(conn, query)
                        : kind == kHeartbeat ? ServeHeartbeat(conn)
                                             : conn.Write(Reply(404));
      if (!open) return;
    }
  }

  // The page that `query` asks for, or 400 with the reason, as the server answers; or the failure
  // that FailFeed asked for.
  std::string PageAnswer(const std::string& query) {
    std::lock_guard lock(mu_);
    if (fail_times_ > 0) {
      --fail_times_;
      return Json(fail_status_, R"({"error":"injected"})");
    }
    const platform::Result<zanth_feed::PageQuery> q = zanth_feed::ParsePageQuery(query);
    if (!q) return Json(400, zanth_feed::ErrorBody(q.error().Message()));
    return Json(200, platform::json::Marshal(feed_.Page(*q)).value());
  }

  // Answers a clip request; false when the connection is to end.
  bool ServeClip(Connection& conn, const std::string& query) {
    std::function<std::string(const std::string&)> answer;
    bool endless;
    ClipAnswer shape;
    std::optional<std::size_t> cut_after;
    {
      std::lock_guard lock(mu_);
      answer = clip_answer_;
      endless = endless_clips_;
      shape = clip_shape_;
      cut_after = cut_clips_after_;
    }
    if (answer) return conn.Write(answer(query));
    if (endless) {
      StreamEndlessClip(conn);
      return false;
    }
    if (shape.status != 200) return conn.Write(Json(shape.status, R"({"error":"injected"})"));
    if (cut_after) {
      conn.Write("HTTP/1.1 200 OK\r\nContent-Type: video/mp4\r\nContent-Length: " +
                 std::to_string(2 * *cut_after) + "\r\n\r\n" + std::string(*cut_after, 'v'));
      return false;
    }
    if (shape.bytes == 0) {
      return conn.Write(Reply(200, ClipBytes(query), {{"Content-Type", "video/mp4"}}));
    }
    return WriteClip(conn, shape.bytes, shape.chunked);
  }

  // `size` bytes of video/mp4, with a Content-Length or, `chunked`, in chunks; false when the
  // peer went away.
  static bool WriteClip(Connection& conn, std::size_t size, bool chunked) {
    if (!conn.Write("HTTP/1.1 200 OK\r\nContent-Type: video/mp4\r\n" +
                    (chunked ? std::string("Transfer-Encoding: chunked")
                             : "Content-Length: " + std::to_string(size)) +
                    "\r\n\r\n")) {
      return false;
    }
    for (std::size_t sent = 0; sent < size;) {
      const std::size_t n = std::min<std::size_t>(size - sent, 64 * 1024);
      if (!conn.Write(chunked ? Chunk(std::string(n, 'v')) : std::string(n, 'v'))) return false;
      sent += n;
    }
    return !chunked || conn.Write("0\r\n\r\n");
  }

  static std::string Chunk(const std::string& data) {
    char size[16];
    const auto end = std::to_chars(size, size + sizeof size, data.size(), 16).ptr;
    return std::string(size, end) + "\r\n" + data + "\r\n";
  }

  void StreamEndlessClip(Connection& conn) {
    const std::string chunk = Chunk(std::string(0x10000, 'v'));
    bool ok = conn.Write(
        "HTTP/1.1 200 OK\r\nContent-Type: video/mp4\r\n"
        "Transfer-Encoding: chunked\r\n\r\n");
    while (ok) ok = conn.Write(chunk);
    std::lock_guard lock(mu_);
    log_.push_back("clip connection closed");
    cv_.notify_all();
  }

  // Answers a heartbeat, or holds it unanswered; false when the connection is to end.
  bool ServeHeartbeat(Connection& conn) {
    int status;
    bool hang = false;
    {
      std::lock_guard lock(mu_);
      status = heartbeat_status_;
      if (hang_heartbeats_ > 0) {
        --hang_heartbeats_;
        hang = true;
      }
    }
    if (hang) {
      conn.ReadUntilClosed();
      return false;
    }
    return conn.Write(Reply(status));
  }

  std::mutex mu_;
  std::condition_variable cv_;
  // Guarded by mu_.
  zanth_feed::DetectionFeed feed_;
  int fail_status_ = 0;
  int fail_times_ = 0;
  std::function<std::string(const std::string&)> clip_answer_;
  bool endless_clips_ = false;
  ClipAnswer clip_shape_;
  std::optional<std::size_t> cut_clips_after_;
  int heartbeat_status_ = 204;
  int hang_heartbeats_ = 0;
  std::vector<std::string> log_;
  std::vector<Seen> seen_;

  TestServer server_;  // last: its threads stop before the state above goes
};

// The webhook destination at Url(). A POST there of a form with a metadata part and a clip part
// (or without the clip part when the metadata says why it was omitted) is a delivery, answered 200
// unless a script below says otherwise; anything else is answered 400. Every request is noted.
class FakeDestination {
 public:
  // One accepted form: its delivery id, the metadata part as sent, the clip part's size (nullopt
  // when it had none).
  struct Form {
    std::string id;
    std::string metadata;
    std::optional<std::size_t> clip_bytes;
  };

  FakeDestination() : server_([this](Connection& conn) { Serve(conn); }) {}
  ~FakeDestination() {
    std::lock_guard lock(mu_);
    stopping_ = true;
    cv_.notify_all();
  }

  // "http://127.0.0.1:<port>/hook".
  std::string Url() const { return server_.Url(kPath); }
  // How many connections it accepted.
  int Accepted() const { return server_.Accepted(); }

  // ---- Answers: Answer's script for the delivery id first, then SetStatus ----

  // The next attempts at `delivery_id` whose body arrives whole are answered with `statuses` in
  // turn, the last one for every attempt after; 0 closes the connection without an answer.
  void Answer(std::string delivery_id, std::vector<int> statuses) {
    std::lock_guard lock(mu_);
    scripts_[std::move(delivery_id)] = std::move(statuses);
  }
  // When set, the status of each delivery that no script answers (0 as in Answer).
  void SetStatus(std::function<int(const RawRequest&)> status) {
    std::lock_guard lock(mu_);
    status_ = std::move(status);
  }
  // Deliveries of `delivery_id` are held unanswered, once noted, until Release.
  void Hold(std::string delivery_id) {
    std::lock_guard lock(mu_);
    hold_ = std::move(delivery_id);
  }
  void Release() {
    std::lock_guard lock(mu_);
    hold_.clear();
    cv_.notify_all();
  }

  // ---- What arrived ----

  // Every request whose body arrived whole, delivery or not, in order.
  std::vector<RawRequest> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // The X-Zanth-Delivery-ID of every request whose head arrived, whole body or not, in order (""
  // for a request without one).
  std::vector<std::string> Attempts() {
    std::lock_guard lock(mu_);
    return attempts_;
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
  // The User-Agent of every request whose head arrived, "-" when there was none.
  std::vector<std::string> UserAgents() {
    std::lock_guard lock(mu_);
    return user_agents_;
  }

 private:
  static constexpr std::string_view kPath = "/hook";

  // The parts of a multipart body by name: the bytes between a part's head and the next delimiter.
  static std::map<std::string, std::string> Parts(const RawRequest& req) {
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

  void Serve(Connection& conn) {
    while (std::optional<RawRequest> req = conn.ReadHead()) {
      const std::string id = req->Header("X-Zanth-Delivery-ID").value_or("");
      {
        std::lock_guard lock(mu_);
        user_agents_.push_back(req->Header("User-Agent").value_or("-"));
        attempts_.push_back(id);
      }
      if (!conn.ReadBody(*req)) return;
      {
        std::lock_guard lock(mu_);
        requests_.push_back(*req);
      }
      const std::optional<std::string> answer = Respond(*req, id);
      if (!answer || !conn.Write(*answer)) return;
    }
  }

  // The answer to a request whose body arrived whole; nullopt closes the connection unanswered.
  std::optional<std::string> Respond(const RawRequest& req, const std::string& id) {
    const std::map<std::string, std::string> parts = Parts(req);
    const auto metadata = parts.find("metadata");
    const auto clip = parts.find("clip");
    const bool says_omitted =
        metadata != parts.end() && metadata->second.find(R"("omitted":)") != std::string::npos;
    if (req.method != "POST" || req.target != kPath || metadata == parts.end() ||
        (clip == parts.end() && !says_omitted)) {
      return Reply(400);
    }
    std::unique_lock lock(mu_);
    int status = 200;
    if (auto script = scripts_.find(id); script != scripts_.end() && !script->second.empty()) {
      status = script->second.front();
      if (script->second.size() > 1) script->second.erase(script->second.begin());
    } else if (status_) {
      status = status_(req);
    }
    if (status == 0) return std::nullopt;
    if (status < 200 || status > 299) return Reply(status);
    deliveries_.push_back(id);
    forms_.push_back(
        {id, metadata->second,
         clip == parts.end() ? std::nullopt : std::optional<std::size_t>(clip->second.size())});
    if (id == hold_) cv_.wait(lock, [&] { return stopping_ || id != hold_; });
    return Reply(status);
  }

  std::mutex mu_;
  std::condition_variable cv_;
  // Guarded by mu_.
  std::function<int(const RawRequest&)> status_;
  std::map<std::string, std::vector<int>> scripts_;
  std::string hold_;
  bool stopping_ = false;
  std::vector<RawRequest> requests_;
  std::vector<std::string> attempts_;
  std::vector<std::string> deliveries_;
  std::vector<Form> forms_;
  std::vector<std::string> user_agents_;

  // Last: its destructor joins the connection threads, which the flag above releases.
  TestServer server_;
};

}  // namespace router::testing
