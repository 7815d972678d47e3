#include "simulator.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <httplib.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <map>
#include <mutex>
#include <span>
#include <thread>
#include <tuple>
#include <type_traits>
#include <utility>

#include "common/server.hpp"
#include "faults.hpp"
#include "pelvane/router/records.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"
#include "synthetic.hpp"
#include "zanth-feed/feed.hpp"

namespace zanth_sim {
namespace {

namespace json = platform::json;
using platform::Fail;
using platform::Result;
using platform::Status;
using zanth_feed::DetectionFeed;
using zanth_feed::PageQuery;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t kMaxLimit = 1000;
constexpr std::size_t kChunkBytes = 64 * 1024;
constexpr std::size_t kMaxRequestBody = 64 << 20;
constexpr std::size_t kThreads = 16;  // hanging answers hold a thread each

// ---- JSON forms of the control API ----

struct ErrorReply {
  std::string error;
};
constexpr auto JsonFields(std::type_identity<ErrorReply>) {
  return std::tuple{json::Field("error", &ErrorReply::error)};
}

struct AddRequest {
  std::string camera;  // empty: the simulator's camera
  std::vector<router::Detection> detections;
};
constexpr auto JsonFields(std::type_identity<AddRequest>) {
  return std::tuple{json::Field("camera", &AddRequest::camera),
                    json::Field("detections", &AddRequest::detections)};
}

struct AddReply {
  std::int64_t added = 0;
  std::int64_t total = 0;  // rows of that camera's feed
};
constexpr auto JsonFields(std::type_identity<AddReply>) {
  return std::tuple{json::Field("added", &AddReply::added), json::Field("total", &AddReply::total)};
}

struct HeartbeatBody {
  bool ready = false;
  std::string health;
};
constexpr auto JsonFields(std::type_identity<HeartbeatBody>) {
  return std::tuple{json::Field("ready", &HeartbeatBody::ready),
                    json::Field("health", &HeartbeatBody::health)};
}

// The last heartbeat received, with its raw body so that a test can check it byte for byte.
struct HeartbeatRecord {
  std::int64_t count = 0;    // heartbeats received
  std::int64_t time_ms = 0;  // when the last arrived, wall clock
  bool ready = false;
  std::string health;
  std::string content_type;
  std::string body;
};
constexpr auto JsonFields(std::type_identity<HeartbeatRecord>) {
  return std::tuple{json::Field("count", &HeartbeatRecord::count),
                    json::Field("time_ms", &HeartbeatRecord::time_ms),
                    json::Field("ready", &HeartbeatRecord::ready),
                    json::Field("health", &HeartbeatRecord::health),
                    json::Field("content_type", &HeartbeatRecord::content_type),
                    json::Field("body", &HeartbeatRecord::body)};
}

struct OperationCounts {
  std::int64_t detections = 0;
  std::int64_t clip = 0;
  std::int64_t heartbeat = 0;
};
constexpr auto JsonFields(std::type_identity<OperationCounts>) {
  return std::tuple{json::Field("detections", &OperationCounts::detections),
                    json::Field("clip", &OperationCounts::clip),
                    json::Field("heartbeat", &OperationCounts::heartbeat)};
}

struct KindCounts {
  std::int64_t status = 0;
  std::int64_t body = 0;
  std::int64_t content_type = 0;
  std::int64_t content_length = 0;
  std::int64_t cut = 0;
  std::int64_t slow = 0;
  std::int64_t hang = 0;
  std::int64_t reset = 0;
};
constexpr auto JsonFields(std::type_identity<KindCounts>) {
  return std::tuple{json::Field("status", &KindCounts::status),
                    json::Field("body", &KindCounts::body),
                    json::Field("content_type", &KindCounts::content_type),
                    json::Field("content_length", &KindCounts::content_length),
                    json::Field("cut", &KindCounts::cut),
                    json::Field("slow", &KindCounts::slow),
                    json::Field("hang", &KindCounts::hang),
                    json::Field("reset", &KindCounts::reset)};
}

struct Stats {
  OperationCounts requests;  // every plugin API request, refused ones included
  OperationCounts faults;    // requests whose answer was faulted
  KindCounts fault_kinds;
  std::int64_t unauthorized = 0;
  std::int64_t bad_requests = 0;
  std::int64_t detections = 0;  // rows in all feeds
};
constexpr auto JsonFields(std::type_identity<Stats>) {
  return std::tuple{json::Field("requests", &Stats::requests),
                    json::Field("faults", &Stats::faults),
                    json::Field("fault_kinds", &Stats::fault_kinds),
                    json::Field("unauthorized", &Stats::unauthorized),
                    json::Field("bad_requests", &Stats::bad_requests),
                    json::Field("detections", &Stats::detections)};
}

struct QueuedReply {
  std::int64_t queued = 0;
};
constexpr auto JsonFields(std::type_identity<QueuedReply>) {
  return std::tuple{json::Field("queued", &QueuedReply::queued)};
}

struct ClearedReply {
  std::int64_t cleared = 0;
};
constexpr auto JsonFields(std::type_identity<ClearedReply>) {
  return std::tuple{json::Field("cleared", &ClearedReply::cleared)};
}

template <json::Document T>
std::string ToJson(const T& value) {
  // The records here hold no floats that could fail, except detections read by the same reader,
  // which accepts only finite numbers.
  Result<std::string> text = json::Marshal(value);
  return text ? *std::move(text) + "\n" : "{}\n";
}

std::int64_t NowMS() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::optional<std::int64_t> ParseInt64(std::string_view s) {
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// How often `key` occurs in the raw query of `target`. The library's parsed parameters fold
// repeated identical pairs into one, which would hide a key given twice with the same value.
std::size_t CountKey(std::string_view target, std::string_view key) {
  const std::size_t q = target.find('?');
  if (q == std::string_view::npos) return 0;
  std::string_view query = target.substr(q + 1);
  std::size_t n = 0;
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    const std::string_view name = pair.substr(0, pair.find('='));
    if (httplib::detail::decode_url(std::string(name), true) == key) ++n;
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return n;
}

// The one value of query key `key`, nullopt when it is absent; an error when it is repeated, which
// shows a base-URL key that the client appended instead of replacing.
Result<std::optional<std::string>> Param(const httplib::Request& req, const std::string& key) {
  if (CountKey(req.target, key) > 1) return Fail(key + " is given more than once");
  if (!req.has_param(key)) return std::optional<std::string>();
  return std::optional<std::string>(req.get_param_value(key));
}

Result<std::int64_t> IntParam(const httplib::Request& req, const std::string& key) {
  Result<std::optional<std::string>> v = Param(req, key);
  if (!v) return Fail(v.error());
  const std::optional<std::int64_t> n = *v ? ParseInt64(**v) : std::nullopt;
  if (!n) return Fail(key + " must be a decimal integer");
  return *n;
}

Status ExpectParam(const httplib::Request& req, const std::string& key, const std::string& want) {
  Result<std::optional<std::string>> v = Param(req, key);
  if (!v) return Fail(v.error());
  if (*v != want) return Fail(key + " must be " + want);
  return {};
}

Result<PageQuery> ParsePageQuery(const httplib::Request& req) {
  PageQuery q;
  PLATFORM_RETURN_IF_ERROR(ExpectParam(req, "cursor", "ingest"));
  PLATFORM_RETURN_IF_ERROR(ExpectParam(req, "order", "asc"));
  Result<std::int64_t> from = IntParam(req, "from");
  if (!from) return Fail(from.error());
  q.from = *from;
  Result<std::optional<std::string>> limit_text = Param(req, "limit");
  if (!limit_text) return Fail(limit_text.error());
  const std::optional<std::int64_t> limit = *limit_text ? ParseInt64(**limit_text) : std::nullopt;
  if (!limit || *limit < 1 || *limit > kMaxLimit) {
    return Fail("limit must be an integer from 1 to 1000");
  }
  q.limit = static_cast<std::size_t>(*limit);
  Result<std::optional<std::string>> after_id = Param(req, "after_id");
  if (!after_id) return Fail(after_id.error());
  q.after_id = after_id->value_or("");
  Result<std::optional<std::string>> source = Param(req, "source");
  if (!source) return Fail(source.error());
  q.source = source->value_or("");
  return q;
}

bool IsLoopback(const std::string& addr) {
  return addr.starts_with("127.") || addr == "::1" || addr.starts_with("::ffff:127.");
}

Result<std::string> ReadFile(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(platform::PosixError("read clip file " + path.string(), errno));
  std::string data;
  char buf[kChunkBytes];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return Fail(platform::PosixError("read clip file " + path.string(), err));
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return data;
}

// Whether `fd` is a socket whose own (get = getsockname) or peer (getpeername) address is
// `ip`:`port`, in the numeric form the HTTP library gives in a Request.
bool AddressIs(int fd, int (*get)(int, sockaddr*, socklen_t*), const std::string& ip, int port) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (get(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return false;
  int p = -1;
  if (addr.ss_family == AF_INET) {
    p = ntohs(reinterpret_cast<const sockaddr_in*>(&addr)->sin_port);
  } else if (addr.ss_family == AF_INET6) {
    p = ntohs(reinterpret_cast<const sockaddr_in6*>(&addr)->sin6_port);
  }
  if (p != port) return false;
  char host[NI_MAXHOST];
  if (::getnameinfo(reinterpret_cast<const sockaddr*>(&addr), len, host, sizeof host, nullptr, 0,
                    NI_NUMERICHOST) != 0) {
    return false;
  }
  return ip == host;
}

// The descriptor of the connection that `req` came on, or -1. The HTTP library hands a handler no
// socket, but the request names both ends, and the connection stays open while its handler runs.
int ConnectionOf(const httplib::Request& req) {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  int found = -1;
  while (const dirent* e = ::readdir(dir)) {
    const std::optional<std::int64_t> fd = ParseInt64(e->d_name);
    if (!fd || *fd == ::dirfd(dir)) continue;
    const int f = static_cast<int>(*fd);
    if (AddressIs(f, ::getpeername, req.remote_addr, req.remote_port) &&
        AddressIs(f, ::getsockname, req.local_addr, req.local_port)) {
      found = f;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

// One answer as it will be sent: a status, a Content-Type and a body that is either in memory or
// synthetic, with the faults' changes to its framing and pace.
struct Answer {
  int status = 200;
  std::string content_type;
  std::shared_ptr<const std::string> text;  // the body when not synthetic; null for none
  std::optional<std::uint64_t> synthetic_size;
  std::uint64_t synthetic_seed = 0;
  bool chunked = false;
  std::optional<std::uint64_t> declared;  // a Content-Length other than the body's size
  std::optional<std::uint64_t> cut_after;
  std::uint64_t bytes_per_s = 0;

  std::uint64_t BodySize() const {
    if (synthetic_size) return *synthetic_size;
    return text ? text->size() : 0;
  }
  bool Streamed() const {
    return synthetic_size || chunked || declared || cut_after || bytes_per_s != 0;
  }
  // Copies the body bytes from `offset` into `out`; past the body's end, spaces.
  void Read(std::uint64_t offset, std::span<char> out) const {
    const std::uint64_t size = BodySize();
    const std::size_t have =
        offset >= size
            ? 0
            : static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), size - offset));
    if (synthetic_size) {
      SyntheticBytes(synthetic_seed, offset, out.first(have));
    } else if (have != 0) {
      std::copy_n(text->data() + offset, have, out.data());
    }
    std::fill(out.begin() + static_cast<std::ptrdiff_t>(have), out.end(), ' ');
  }
};

std::shared_ptr<const std::string> Text(std::string s) {
  return std::make_shared<const std::string>(std::move(s));
}

Answer BodylessAnswer(int status) {
  Answer a;
  a.status = status;
  return a;
}

Answer JsonAnswer(int status, std::string body) {
  Answer a;
  a.status = status;
  a.content_type = "application/json";
  a.text = Text(std::move(body));
  return a;
}

Answer ErrorAnswer(int status, std::string message) {
  return JsonAnswer(status, ToJson(ErrorReply{std::move(message)}));
}

}  // namespace

std::filesystem::path DefaultClipFile() { return ZANTH_SIM_DEFAULT_CLIP; }

struct Simulator::Impl {
  Options options;
  std::unique_ptr<httplib::Server> server;      // over TLS when options.tls_cert is set
  std::optional<platform::Error> server_error;  // why the TLS server could not be made
  std::optional<platform::Logger> log;          // when verbose
  std::shared_ptr<const std::string> clip;      // the clip file's bytes, unless synthetic
  std::atomic<bool> stopping = false;           // also read without mu by streaming answers

  std::mutex mu;
  std::condition_variable stopped;  // notified under mu when `stopping` is set
  // Guarded by mu:
  std::map<std::string, DetectionFeed, std::less<>> feeds;
  std::uint64_t next_id = 1;
  SplitMix rng{1};
  FaultQueue faults;
  std::optional<Chaos> chaos;
  HeartbeatRecord heartbeat;
  std::array<std::int64_t, kOperationCount> requests{};
  std::array<std::int64_t, kOperationCount> faulted{};
  std::array<std::int64_t, kFaultKindCount> kinds{};
  std::int64_t unauthorized = 0;
  std::int64_t bad_requests = 0;

  void Routes();
  void AddGenerated(std::int64_t time_ms);  // requires mu
  void GenerateLoop();

  // Counts the request and checks its token; answers 401 and returns false when it fails.
  bool Admit(Operation op, const httplib::Request& req, httplib::Response& res);
  void BadRequest(const httplib::Request& req, httplib::Response& res, const platform::Error& err);
  // Applies the next queued or random fault of `op` to `a` and sends it.
  void Respond(Operation op, const httplib::Request& req, httplib::Response& res, Answer a);
  void Send(httplib::Response& res, Answer a);
  // Closes the connection of `req` so that no answer goes out.
  void Reset(const httplib::Request& req, httplib::Response& res);
  // Waits until `deadline` or until Stop; true when stopped.
  bool WaitUntil(Clock::time_point deadline);
  void LogRequest(const httplib::Request& req, int status, std::string_view fault);

  void Detections(const httplib::Request& req, httplib::Response& res);
  void Clip(const httplib::Request& req, httplib::Response& res);
  void Heartbeat(const httplib::Request& req, httplib::Response& res);
  // Runs a control handler for loopback peers only.
  void Control(const httplib::Request& req, httplib::Response& res,
               void (Impl::*handler)(const httplib::Request&, httplib::Response&));
  void AddDetections(const httplib::Request& req, httplib::Response& res);
  void GetHeartbeat(const httplib::Request& req, httplib::Response& res);
  void GetStats(const httplib::Request& req, httplib::Response& res);
  void PostFaults(const httplib::Request& req, httplib::Response& res);
  void DeleteFaults(const httplib::Request& req, httplib::Response& res);
};

void Simulator::Impl::AddGenerated(std::int64_t time_ms) {
  router::Detection d;
  d.ID = std::to_string(next_id++);
  d.TimeMS = time_ms;
  d.PlaybackMS = time_ms;
  d.Channel = 1;
  d.EventType = "object";
  d.Label = options.labels[rng.Below(options.labels.size())];
  const double lo = options.min_confidence;
  const double hi = options.max_confidence;
  d.Confidence = std::clamp(std::round((lo + (hi - lo) * rng.Uniform()) * 100) / 100, lo, hi);
  d.Source = options.source;
  d.SnapshotURL = "/api/plugin/snapshots/" + options.camera + "/" + d.ID + ".jpg";
  feeds[options.camera].Add(std::move(d));
}

void Simulator::Impl::GenerateLoop() {
  const auto interval = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(1.0 / options.rate));
  Clock::time_point next = Clock::now();
  std::unique_lock lock(mu);
  while (true) {
    next += interval;
    if (stopped.wait_until(lock, next, [&] { return stopping.load(); })) return;
    AddGenerated(NowMS());
  }
}

bool Simulator::Impl::WaitUntil(Clock::time_point deadline) {
  std::unique_lock lock(mu);
  return stopped.wait_until(lock, deadline, [&] { return stopping.load(); });
}

void Simulator::Impl::LogRequest(const httplib::Request& req, int status, std::string_view fault) {
  if (!log) return;
  if (fault.empty()) {
    log->Info("request", {{"method", req.method}, {"target", req.target}, {"status", status}});
  } else {
    log->Info(
        "request",
        {{"method", req.method}, {"target", req.target}, {"status", status}, {"fault", fault}});
  }
}

bool Simulator::Impl::Admit(Operation op, const httplib::Request& req, httplib::Response& res) {
  const bool authorised =
      options.token.empty() || req.get_header_value("Authorization") == "Bearer " + options.token;
  {
    std::lock_guard lock(mu);
    ++requests[static_cast<std::size_t>(op)];
    if (!authorised) ++unauthorized;
  }
  if (authorised) return true;
  LogRequest(req, 401, "");
  Send(res, ErrorAnswer(401, "missing or wrong bearer token"));
  return false;
}

void Simulator::Impl::BadRequest(const httplib::Request& req, httplib::Response& res,
                                 const platform::Error& err) {
  {
    std::lock_guard lock(mu);
    ++bad_requests;
  }
  LogRequest(req, 400, "");
  Send(res, ErrorAnswer(400, err.Message()));
}

void Simulator::Impl::Respond(Operation op, const httplib::Request& req, httplib::Response& res,
                              Answer a) {
  std::optional<Fault> fault;
  std::string names;
  {
    std::lock_guard lock(mu);
    fault = faults.Next(op);
    if (!fault && chaos) fault = chaos->Next(op, a.BodySize());
    if (fault) {
      ++faulted[static_cast<std::size_t>(op)];
      for (const FaultKind k : KindsOf(*fault)) {
        ++kinds[static_cast<std::size_t>(k)];
        if (!names.empty()) names += ',';
        names += FaultKindName(k);
      }
    }
  }
  if (!fault) {
    LogRequest(req, a.status, "");
    Send(res, std::move(a));
    return;
  }

  const Fault& f = *fault;
  if (f.hang.count() > 0 && WaitUntil(Clock::now() + f.hang)) {
    LogRequest(req, 0, names);
    Reset(req, res);
    return;
  }
  if (f.hang_until_stop) {
    std::unique_lock lock(mu);
    stopped.wait(lock, [&] { return stopping.load(); });
  }
  if (f.hang_until_stop || f.reset) {
    LogRequest(req, 0, names);
    Reset(req, res);
    return;
  }
  if (f.status) {
    // A failure status brings a short error of its own instead of the operation's body; statuses
    // that have no body send none.
    const int status = *f.status;
    if (status < 200 || status == 204 || status == 304) {
      a = BodylessAnswer(status);
    } else if (status > 299) {
      a = ErrorAnswer(status, "injected status " + std::to_string(status));
    } else {
      a.status = status;
    }
  }
  if (f.body) {
    a.text = Text(*f.body);
    a.synthetic_size.reset();
    if (a.content_type.empty()) a.content_type = "application/json";
  }
  if (f.content_type) a.content_type = *f.content_type;
  if (f.content_length) a.declared = *f.content_length;
  if (f.cut_after) a.cut_after = *f.cut_after;
  a.bytes_per_s = f.bytes_per_s;
  LogRequest(req, a.status, names);
  Send(res, std::move(a));
}

void Simulator::Impl::Reset(const httplib::Request& req, httplib::Response& res) {
  const int fd = ConnectionOf(req);
  if (fd >= 0) {
    // An abortive close: the library's own close of this socket then sends a reset.
    const linger abort{.l_onoff = 1, .l_linger = 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    ::shutdown(fd, SHUT_RDWR);
  }
  // Should the connection not be found, the client still gets no body: the library closes the
  // connection when a provider fails before its first byte.
  res.status = 500;
  res.set_content_provider(1, "text/plain",
                           [](std::size_t, std::size_t, httplib::DataSink&) { return false; });
}

void Simulator::Impl::Send(httplib::Response& res, Answer a) {
  res.status = a.status;
  if (!a.Streamed()) {
    if (a.text) res.set_content(*a.text, a.content_type);
    return;
  }

  // The body goes out in pieces from a provider that the library calls on this thread; `s`
  // keeps the answer and a buffer of one piece alive as long as the library holds the provider.
  struct Stream {
    Impl* impl;
    Answer a;
    std::uint64_t length;  // bytes to send when the framing completes
    std::string buffer;
    std::optional<Clock::time_point> paced_since;

    // Sends the next piece; false closes the connection.
    bool Step(std::size_t offset, httplib::DataSink& sink) {
      if (impl->stopping) return false;
      std::uint64_t limit = length;
      if (a.cut_after) limit = std::min(limit, *a.cut_after);
      if (offset >= limit) {
        if (offset < length) return false;  // cut here
        sink.done();
        return true;
      }
      std::uint64_t n = std::min<std::uint64_t>(kChunkBytes, limit - offset);
      if (a.bytes_per_s != 0) {
        // Byte k (from 0) may go once k / bytes_per_s seconds have passed since the first.
        if (!paced_since) paced_since = Clock::now();
        const auto due = *paced_since +
                         std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                             static_cast<double>(offset) / static_cast<double>(a.bytes_per_s)));
        if (impl->WaitUntil(due)) return false;
        // Then as many as are due by now, at least that one byte.
        const double elapsed = std::chrono::duration<double>(Clock::now() - *paced_since).count();
        const auto due_bytes =
            static_cast<std::uint64_t>(elapsed * static_cast<double>(a.bytes_per_s)) + 1;
        n = std::clamp<std::uint64_t>(due_bytes > offset ? due_bytes - offset : 1, 1, n);
      }
      buffer.resize(static_cast<std::size_t>(n));
      a.Read(offset, buffer);
      return sink.write(buffer.data(), buffer.size());
    }
  };
  const std::uint64_t length = a.declared.value_or(a.BodySize());
  const bool chunked = a.chunked && !a.declared;
  const std::string content_type = a.content_type;
  auto s = std::make_shared<Stream>(Stream{this, std::move(a), length, {}, {}});
  if (chunked) {
    res.set_chunked_content_provider(
        content_type,
        [s](std::size_t offset, httplib::DataSink& sink) { return s->Step(offset, sink); });
  } else if (length == 0) {
    res.set_content("", content_type);
  } else {
    res.set_content_provider(static_cast<std::size_t>(length), content_type,
                             [s](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               return s->Step(offset, sink);
                             });
  }
}

void Simulator::Impl::Detections(const httplib::Request& req, httplib::Response& res) {
  constexpr Operation op = Operation::kDetections;
  if (!Admit(op, req, res)) return;
  Result<PageQuery> q = ParsePageQuery(req);
  if (!q) return BadRequest(req, res, q.error());
  const std::string camera = req.matches[1];
  std::vector<router::Detection> page;
  {
    std::lock_guard lock(mu);
    const auto feed = feeds.find(camera);
    if (feed == feeds.end()) {
      if (options.strict_camera) {
        LogRequest(req, 404, "");
        return Send(res, ErrorAnswer(404, "unknown camera"));
      }
    } else {
      page = feed->second.Page(*q);
    }
  }
  Respond(op, req, res, JsonAnswer(200, ToJson(page)));
}

void Simulator::Impl::Clip(const httplib::Request& req, httplib::Response& res) {
  constexpr Operation op = Operation::kClip;
  if (!Admit(op, req, res)) return;
  Result<std::int64_t> from = IntParam(req, "from");
  if (!from) return BadRequest(req, res, from.error());
  Result<std::int64_t> to = IntParam(req, "to");
  if (!to) return BadRequest(req, res, to.error());
  if (*from >= *to) return BadRequest(req, res, platform::Error("from must be before to"));
  if (options.strict_camera) {
    const std::string camera = req.matches[1];
    std::unique_lock lock(mu);
    if (!feeds.contains(camera)) {
      lock.unlock();
      LogRequest(req, 404, "");
      return Send(res, ErrorAnswer(404, "unknown camera"));
    }
  }
  Answer a;
  a.content_type = "video/mp4";
  a.chunked = options.clip_chunked;
  if (options.clip_bytes) {
    a.synthetic_size = *options.clip_bytes;
    a.synthetic_seed = ClipSeed(options.clip_seed, *from, *to);
  } else {
    a.text = clip;
  }
  Respond(op, req, res, std::move(a));
}

void Simulator::Impl::Heartbeat(const httplib::Request& req, httplib::Response& res) {
  constexpr Operation op = Operation::kHeartbeat;
  if (!Admit(op, req, res)) return;
  HeartbeatBody body;
  if (Status st = json::Unmarshal(req.body, body); !st) {
    return BadRequest(req, res, platform::Error::Wrap("decode heartbeat", st.error()));
  }
  {
    std::lock_guard lock(mu);
    ++heartbeat.count;
    heartbeat.time_ms = NowMS();
    heartbeat.ready = body.ready;
    heartbeat.health = std::move(body.health);
    heartbeat.content_type = req.get_header_value("Content-Type");
    heartbeat.body = req.body;
  }
  Respond(op, req, res, BodylessAnswer(204));
}

void Simulator::Impl::Control(const httplib::Request& req, httplib::Response& res,
                              void (Impl::*handler)(const httplib::Request&, httplib::Response&)) {
  if (!IsLoopback(req.remote_addr)) {
    LogRequest(req, 403, "");
    return Send(res, ErrorAnswer(403, "the control API answers loopback peers only"));
  }
  (this->*handler)(req, res);
}

void Simulator::Impl::AddDetections(const httplib::Request& req, httplib::Response& res) {
  AddRequest add;
  const std::size_t first = req.body.find_first_not_of(" \t\r\n");
  const Status st = first != std::string::npos && req.body[first] == '['
                        ? json::Unmarshal(req.body, add.detections)
                        : json::Unmarshal(req.body, add);
  if (!st) {
    LogRequest(req, 400, "");
    return Send(res, ErrorAnswer(400, "decode detections: " + st.error().Message()));
  }
  if (add.camera.empty()) add.camera = options.camera;
  AddReply reply;
  {
    std::lock_guard lock(mu);
    DetectionFeed& feed = feeds[add.camera];
    for (router::Detection& d : add.detections) {
      // Generated ids continue after any decimal id added to the generated camera.
      if (add.camera == options.camera) {
        std::uint64_t id = 0;
        const auto [end, ec] = std::from_chars(d.ID.data(), d.ID.data() + d.ID.size(), id);
        if (ec == std::errc() && end == d.ID.data() + d.ID.size() && id >= next_id &&
            id < UINT64_MAX) {
          next_id = id + 1;
        }
      }
      feed.Add(std::move(d));
    }
    reply.added = static_cast<std::int64_t>(add.detections.size());
    reply.total = static_cast<std::int64_t>(feed.Size());
  }
  LogRequest(req, 200, "");
  Send(res, JsonAnswer(200, ToJson(reply)));
}

void Simulator::Impl::GetHeartbeat(const httplib::Request& req, httplib::Response& res) {
  HeartbeatRecord record;
  {
    std::lock_guard lock(mu);
    record = heartbeat;
  }
  LogRequest(req, 200, "");
  Send(res, JsonAnswer(200, ToJson(record)));
}

void Simulator::Impl::GetStats(const httplib::Request& req, httplib::Response& res) {
  Stats s;
  {
    std::lock_guard lock(mu);
    const auto ops = [](const std::array<std::int64_t, kOperationCount>& n) {
      return OperationCounts{n[0], n[1], n[2]};
    };
    s.requests = ops(requests);
    s.faults = ops(faulted);
    s.fault_kinds = {kinds[0], kinds[1], kinds[2], kinds[3],
                     kinds[4], kinds[5], kinds[6], kinds[7]};
    s.unauthorized = unauthorized;
    s.bad_requests = bad_requests;
    for (const auto& [camera, feed] : feeds) s.detections += static_cast<std::int64_t>(feed.Size());
  }
  LogRequest(req, 200, "");
  Send(res, JsonAnswer(200, ToJson(s)));
}

void Simulator::Impl::PostFaults(const httplib::Request& req, httplib::Response& res) {
  Result<std::vector<QueuedFault>> parsed = ParseFaults(req.body);
  if (!parsed) {
    LogRequest(req, 400, "");
    return Send(res, ErrorAnswer(400, "decode faults: " + parsed.error().Message()));
  }
  {
    std::lock_guard lock(mu);
    for (QueuedFault& f : *parsed) faults.Push(std::move(f));
  }
  LogRequest(req, 200, "");
  Send(res, JsonAnswer(200, ToJson(QueuedReply{static_cast<std::int64_t>(parsed->size())})));
}

void Simulator::Impl::DeleteFaults(const httplib::Request& req, httplib::Response& res) {
  std::size_t cleared = 0;
  {
    std::lock_guard lock(mu);
    cleared = faults.Clear();
  }
  LogRequest(req, 200, "");
  Send(res, JsonAnswer(200, ToJson(ClearedReply{static_cast<std::int64_t>(cleared)})));
}

void Simulator::Impl::Routes() {
  server->Get(
      R"(/api/plugin/detections/([^/]+))",
      [this](const httplib::Request& req, httplib::Response& res) { Detections(req, res); });
  server->Get(R"(/api/plugin/recordings/([^/]+)/([^/]+)/clip\.mp4)",
              [this](const httplib::Request& req, httplib::Response& res) { Clip(req, res); });
  server->Post("/api/plugin/heartbeat", [this](const httplib::Request& req,
                                               httplib::Response& res) { Heartbeat(req, res); });
  const auto control = [this](void (Impl::*handler)(const httplib::Request&, httplib::Response&)) {
    return [this, handler](const httplib::Request& req, httplib::Response& res) {
      Control(req, res, handler);
    };
  };
  server->Post("/_sim/detections", control(&Impl::AddDetections));
  server->Get("/_sim/heartbeat", control(&Impl::GetHeartbeat));
  server->Get("/_sim/stats", control(&Impl::GetStats));
  server->Post("/_sim/faults", control(&Impl::PostFaults));
  server->Delete("/_sim/faults", control(&Impl::DeleteFaults));
}

Simulator::Simulator(Options options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  if (impl_->options.labels.empty()) impl_->options.labels = {"person"};
  impl_->rng = SplitMix(impl_->options.seed);
  if (impl_->options.chaos)
    impl_->chaos.emplace(impl_->options.chaos->seed, impl_->options.chaos->rate);
  if (impl_->options.verbose) {
    platform::Logger::Options log_options;
    log_options.fd = impl_->options.log_fd;
    impl_->log.emplace(log_options);
  }
  tools::NewServerResult made = tools::NewServer({impl_->options.tls_cert, impl_->options.tls_key});
  impl_->server = std::move(made.server);
  impl_->server_error = std::move(made.error);  // reported by Bind
  impl_->server->new_task_queue = [] { return new httplib::ThreadPool(kThreads); };
  impl_->server->set_payload_max_length(kMaxRequestBody);
  impl_->Routes();
}

Simulator::~Simulator() { Stop(); }

Result<int> Simulator::Bind() {
  Impl& s = *impl_;
  const Options& o = s.options;
  if (s.server_error) return Fail(*s.server_error);
  if (!o.clip_bytes) {
    Result<std::string> clip = ReadFile(o.clip_file);
    if (!clip) return Fail(clip.error());
    s.clip = Text(*std::move(clip));
  }
  {
    std::lock_guard lock(s.mu);
    s.feeds[o.camera];  // the generated camera is known from the start
    const std::int64_t now = NowMS();
    for (std::int64_t i = 0; i < o.backlog; ++i)
      s.AddGenerated(now - 60'000 + i * 60'000 / o.backlog);
  }
  const std::string where = "listen on " + o.host + ":" + std::to_string(o.port);
  if (o.port == 0) {
    const int port = s.server->bind_to_any_port(o.host);
    if (port < 0) return Fail(where + ": cannot bind");
    return port;
  }
  if (!s.server->bind_to_port(o.host, o.port)) return Fail(where + ": cannot bind");
  return o.port;
}

Status Simulator::Serve() {
  Impl& s = *impl_;
  std::jthread generator;
  if (s.options.rate > 0) generator = std::jthread([&s] { s.GenerateLoop(); });
  const bool served = s.server->listen_after_bind();
  Stop();  // also ends the generator when the server ended by itself
  if (!served) return Fail("serve: the server stopped on an error");
  return {};
}

void Simulator::Stop() {
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.mu);
    s.stopping = true;
  }
  s.stopped.notify_all();
  tools::CloseListener(*s.server);
}

}  // namespace zanth_sim
