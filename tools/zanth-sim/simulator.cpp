// The plugin API of the simulator (detection pages, clips, heartbeats), the faults applied to its
// answers, and the simulator's life: bind, generate, serve, stop.
#include "simulator.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <thread>

#include "common/clock.hpp"
#include "common/flags.hpp"
#include "common/server.hpp"
#include "pelvane/router/records.hpp"
#include "platform/file.hpp"
#include "simulator_impl.hpp"

namespace zanth_sim {
namespace {

namespace json = platform::json;
using platform::Fail;
using platform::Result;
using platform::Status;
using tools::NowMS;
using zanth_feed::PageQuery;

// The largest piece a streamed body is read and written in, so a long clip needs only this much
// buffer per request.
constexpr std::size_t kChunkBytes = 64 * 1024;
constexpr std::size_t kMaxRequestBody = 64 << 20;

struct HeartbeatBody {
  bool ready = false;
  std::string health;
};
constexpr auto JsonFields(std::type_identity<HeartbeatBody>) {
  return std::tuple{json::Field("ready", &HeartbeatBody::ready),
                    json::Field("health", &HeartbeatBody::health)};
}

// Gives nullopt for text that is not a number, which is how ConnectionOf passes over the entries
// "." and "..".
std::optional<std::int64_t> ParseInt64(std::string_view s) {
  std::int64_t v = 0;
  if (!tools::ParseNumber(s, v)) return std::nullopt;
  return v;
}

// The raw query of a request: what follows "?" in its target.
std::string_view RawQuery(const httplib::Request& req) {
  // The result is a view into the request's target and must not outlive the request. "/a?from=1"
  // gives "from=1"; a target without "?" gives an empty view.
  const std::string_view target = req.target;
  const std::size_t q = target.find('?');
  return q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
}

// The bytes of the file at `path`; fails with "<what> PATH: <system error>".
Result<std::string> ReadFile(const std::string& what, const std::filesystem::path& path) {
  // The file's own error is reduced to its errno and rebuilt, so that the message names the
  // operation and the path.
  const auto fail = [&](const platform::Error& err) {
    return Fail(platform::PosixError(what + " " + path.string(), platform::ErrnoOf(err)));
  };
  Result<platform::File> file = platform::File::Open(path.string(), O_RDONLY);
  if (!file) return fail(file.error());
  Result<std::string> data = file->ReadAll();
  if (!data) return fail(data.error());
  return data;
}

// Whether `fd` is a socket whose own (get = getsockname) or peer (getpeername) address is
// `ip`:`port`, in the numeric form the HTTP library gives in a Request.
bool AddressIs(int fd, int (*get)(int, sockaddr*, socklen_t*), const std::string& ip, int port) {
  // Fails for descriptors that are no connected socket, such as files and the listening socket,
  // which the scan in ConnectionOf also meets.
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (get(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return false;
  // Stays -1 for other address families, which matches no real port.
  int p = -1;
  if (addr.ss_family == AF_INET) {
    p = ntohs(reinterpret_cast<const sockaddr_in*>(&addr)->sin_port);
  } else if (addr.ss_family == AF_INET6) {
    p = ntohs(reinterpret_cast<const sockaddr_in6*>(&addr)->sin6_port);
  }
  if (p != port) return false;
  char host[NI_MAXHOST];
  // NI_NUMERICHOST avoids a name lookup and gives text that can be compared with the request's
  // address.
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
    // The open directory has a descriptor of its own and is listed among the others.
    if (!fd || *fd == ::dirfd(dir)) continue;
    const int f = static_cast<int>(*fd);
    // Both ends are compared because one client address and port may be connected to several local
    // ports, and because a client in this same process holds a socket with the two ends swapped.
    if (AddressIs(f, ::getpeername, req.remote_addr, req.remote_port) &&
        AddressIs(f, ::getsockname, req.local_addr, req.local_port)) {
      found = f;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

}  // namespace

std::filesystem::path DefaultClipFile() { return ZANTH_SIM_DEFAULT_CLIP; }
std::filesystem::path DefaultRecordingFile() { return ZANTH_SIM_DEFAULT_RECORDING; }

// The label is drawn before the confidence, and both come from the one generator; another order
// would change the detections that a given seed yields.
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
  // With bounds 0.5 and 0.99, a draw of 0.25 gives 0.6225, rounded to 0.62. The clamp comes after
  // the rounding, which can step over a bound: 0.996 would become 1.00 with an upper bound of
  // 0.996. The lower bound must not exceed the upper.
  d.Confidence = std::clamp(std::round((lo + (hi - lo) * rng.Uniform()) * 100) / 100, lo, hi);
  d.Source = options.source;
  d.SnapshotURL = "/api/plugin/snapshots/" + options.camera + "/" + d.ID + ".jpg";
  feeds[options.camera].Add(std::move(d));
}

void Simulator::Impl::GenerateLoop() {
  // A rate of 4 gives 250 ms. The rate must be above 0, which Serve checks before it starts this
  // loop.
  const auto interval = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(1.0 / options.rate));
  Clock::time_point next = Clock::now();
  std::unique_lock lock(mu);
  while (true) {
    // Deadlines advance from the previous deadline, not from the present, so delays do not add up;
    // after a late wake-up the missed detections follow at once.
    next += interval;
    // The wait releases mu and takes it again before returning, so requests are served meanwhile
    // and AddGenerated runs with the lock it requires.
    if (stopped.wait_until(lock, next, [&] { return stopping.load(); })) return;
    AddGenerated(NowMS());
  }
}

// Takes mu itself, so the caller must not hold it. Returns true at once when the simulator has
// already stopped.
bool Simulator::Impl::WaitUntil(Clock::time_point deadline) {
  std::unique_lock lock(mu);
  return stopped.wait_until(lock, deadline, [&] { return stopping.load(); });
}

// Must not take mu, because Detections calls it with mu held. A status of 0 stands for a request
// that was reset without an answer.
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

// A refused request counts in `requests` as well as in `unauthorized`. It never reaches Respond,
// so it uses up no queued fault.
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

// Answers directly and not through Respond, so a malformed request leaves the queued faults for
// the next valid one.
void Simulator::Impl::BadRequest(const httplib::Request& req, httplib::Response& res,
                                 const platform::Error& err) {
  {
    std::lock_guard lock(mu);
    ++bad_requests;
  }
  LogRequest(req, 400, "");
  Send(res, ErrorAnswer(400, err.Message()));
}

// Picks the fault and counts it under mu, then waits and sends without the lock, so that one
// hanging answer does not hold up other requests. The caller must not hold mu.
void Simulator::Impl::Respond(Operation op, const httplib::Request& req, httplib::Response& res,
                              Answer a) {
  std::optional<Fault> fault;
  std::string names;
  {
    std::lock_guard lock(mu);
    fault = faults.Next(op);
    // Chaos is asked only when no fault is queued for the operation, so a queued fault takes
    // precedence and does not advance the random ones.
    if (!fault && chaos) fault = chaos->Next(op, a.BodySize());
    if (fault) {
      // A fault of several kinds counts once here but once for each kind in `kinds`; the log shows
      // the kinds joined by commas.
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
  // A hang that runs its full time falls through to the other changes, so a fault can both delay
  // an answer and alter it. Only a stop during the wait ends in a reset.
  if (f.hang.count() > 0 && WaitUntil(Clock::now() + f.hang)) {
    LogRequest(req, 0, names);
    Reset(req, res);
    return;
  }
  if (f.hang_until_stop) {
    std::unique_lock lock(mu);
    // The wait gives up mu while it sleeps, so other requests and Stop can take it.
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
      // Other success statuses, such as 206, keep the operation's own body.
      a.status = status;
    }
  }
  // Comes after the status, so an injected body also replaces the error text made above. The
  // synthetic size and the recording must be cleared because Answer prefers them to `text`.
  if (f.body) {
    a.text = Text(*f.body);
    a.synthetic_size.reset();
    a.recording.reset();
    if (a.content_type.empty()) a.content_type = "application/json";
  }
  // Follows the body so that an explicit type wins over the default set there.
  if (f.content_type) a.content_type = *f.content_type;
  // Send takes this length over the real one: a 10-byte body declared as 12 goes out with two
  // spaces added, and one declared as 5 is cut to 5 bytes.
  if (f.content_length) a.declared = *f.content_length;
  if (f.cut_after) a.cut_after = *f.cut_after;
  a.bytes_per_s = f.bytes_per_s;
  LogRequest(req, a.status, names);
  Send(res, std::move(a));
}

void Simulator::Impl::Reset(const httplib::Request& req, httplib::Response& res) {
  // Looked up while the handler still runs, since the connection is sure to be open only until
  // then; the linger option has to be set before the library closes the socket.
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
  // A plain answer goes out whole. Without a text, as for 204, only the status is set.
  if (!a.Streamed()) {
    if (a.text) res.set_content(*a.text, a.content_type);
    return;
  }

  // The body goes out in pieces from a provider that the library calls on this thread; `s`
  // keeps the answer and a buffer of one piece alive as long as the library holds the provider.
  struct Stream {
    // Not owned: the Impl owns the server whose threads call Step, and so has to outlive them.
    Impl* impl;
    Answer a;
    std::uint64_t length;  // bytes to send when the framing completes
    std::string buffer;
    // Set at the first piece, so a hang before the body earns no bytes in advance.
    std::optional<Clock::time_point> paced_since;

    // Sends the next piece; false closes the connection.
    bool Step(std::size_t offset, httplib::DataSink& sink) {
      // Checked for each piece, so Stop also ends long bodies that are not paced.
      if (impl->stopping) return false;
      std::uint64_t limit = length;
      if (a.cut_after) limit = std::min(limit, *a.cut_after);
      // With a length of 250 and a cut after 100, bytes 0 to 99 go out and the call at offset 100
      // closes the connection short. A cut at or beyond the length changes nothing, and the body
      // ends normally through done().
      if (offset >= limit) {
        if (offset < length) return false;  // cut here
        sink.done();
        return true;
      }
      std::uint64_t n = std::min<std::uint64_t>(kChunkBytes, limit - offset);
      if (a.bytes_per_s != 0) {
        // Byte k (from 0) may go once k / bytes_per_s seconds have passed since the first.
        if (!paced_since) paced_since = Clock::now();
        // At 1000 bytes per second, the byte at offset 500 is due half a second after the first.
        const auto due = *paced_since +
                         std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                             static_cast<double>(offset) / static_cast<double>(a.bytes_per_s)));
        if (impl->WaitUntil(due)) return false;
        // Then as many as are due by now, at least that one byte.
        const double elapsed = std::chrono::duration<double>(Clock::now() - *paced_since).count();
        // If the wait for offset 500 at 1000 bytes per second ends at 0.75 s, 751 bytes are due,
        // so 251 may go now.
        const auto due_bytes =
            static_cast<std::uint64_t>(elapsed * static_cast<double>(a.bytes_per_s)) + 1;
        // The comparison keeps the unsigned subtraction from wrapping when the clock reads
        // slightly early, and the lower bound of 1 makes every step advance.
        n = std::clamp<std::uint64_t>(due_bytes > offset ? due_bytes - offset : 1, 1, n);
      }
      buffer.resize(static_cast<std::size_t>(n));
      a.Read(offset, buffer);
      // A failed write, as when the client has gone, returns false and ends the stream.
      return sink.write(buffer.data(), buffer.size());
    }
  };
  // The length and the type are read here because `a` is moved into the stream below.
  const std::uint64_t length = a.declared.value_or(a.BodySize());
  // A declared length needs a Content-Length header, which a chunked answer does not carry, so it
  // turns chunking off.
  const bool chunked = a.chunked && !a.declared;
  const std::string content_type = a.content_type;
  auto s = std::make_shared<Stream>(Stream{this, std::move(a), length, {}, {}});
  // Tested before the empty case, so that an empty chunked body is still sent as chunked.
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
  Result<PageQuery> q = zanth_feed::ParsePageQuery(RawQuery(req));
  if (!q) return BadRequest(req, res, q.error());
  const std::string camera = req.matches[1];
  // Filled under mu but turned into JSON after its release, so a large page does not block the
  // other requests. Respond locks mu itself and must come after that block.
  std::vector<router::Detection> page;
  {
    std::lock_guard lock(mu);
    const auto feed = feeds.find(camera);
    if (feed == feeds.end()) {
      if (options.strict_camera) {
        // Logged and sent with mu still held, which works because neither call takes it.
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
  const zanth_feed::ApiQuery query(RawQuery(req));
  Result<std::int64_t> from = query.Integer("from");
  if (!from) return BadRequest(req, res, from.error());
  Result<std::int64_t> to = query.Integer("to");
  if (!to) return BadRequest(req, res, to.error());
  // Cover requires a window that is not empty.
  if (*from >= *to) return BadRequest(req, res, platform::Error("from must be before to"));
  if (options.strict_camera) {
    const std::string camera = req.matches[1];
    std::unique_lock lock(mu);
    if (!feeds.contains(camera)) {
      // The lock is needed only for the lookup, and is released before the answer is written.
      lock.unlock();
      LogRequest(req, 404, "");
      return Send(res, ErrorAnswer(404, "unknown camera"));
    }
  }
  Answer a;
  a.content_type = "video/mp4";
  a.chunked = options.clip_chunked;
  // The order of these cases must match Bind, which loads only the source chosen here: `recording`
  // is null when clips are synthetic or come from a file.
  if (options.clip_bytes) {
    a.synthetic_size = *options.clip_bytes;
    a.synthetic_seed = ClipSeed(options.clip_seed, *from, *to);
  } else if (clip) {
    a.text = clip;
  } else {
    const std::optional<std::int64_t> now =
        cut_at_present ? std::optional<std::int64_t>(NowMS()) : std::nullopt;
    a.span = Cover(*from, *to, recording->FragmentMS(), now);
    // Possible only with cut_at_present, when not even the first fragment has ended; otherwise
    // Cover gives at least one.
    if (a.span.count == 0) {
      LogRequest(req, 404, "");
      return Send(res, ErrorAnswer(404, "nothing of the window is recorded yet"));
    }
    // The answer shares ownership, so the recording lives as long as the body is being streamed.
    a.recording = recording;
  }
  Respond(op, req, res, std::move(a));
}

void Simulator::Impl::Heartbeat(const httplib::Request& req, httplib::Response& res) {
  constexpr Operation op = Operation::kHeartbeat;
  if (!Admit(op, req, res)) return;
  HeartbeatBody body;
  // Decoded into a local first, so a malformed heartbeat leaves the last record as it was.
  if (Status st = json::Unmarshal(req.body, body); !st) {
    return BadRequest(req, res, platform::Error::Wrap("decode heartbeat", st.error()));
  }
  {
    std::lock_guard lock(mu);
    // All fields change under one lock, so a reader sees one whole heartbeat. This happens before
    // Respond, so a heartbeat answered with a fault is recorded too.
    ++heartbeat.count;
    heartbeat.time_ms = NowMS();
    heartbeat.ready = body.ready;
    heartbeat.health = std::move(body.health);
    heartbeat.content_type = req.get_header_value("Content-Type");
    heartbeat.body = req.body;
  }
  Respond(op, req, res, BodylessAnswer(204));
}

void Simulator::Impl::Routes() {
  // The group takes one path segment that is not empty, which the handler reads as matches[1].
  server->Get(
      R"(/api/plugin/detections/([^/]+))",
      [this](const httplib::Request& req, httplib::Response& res) { Detections(req, res); });
  server->Get(R"(/api/plugin/recordings/([^/]+)/([^/]+)/clip\.mp4)",
              [this](const httplib::Request& req, httplib::Response& res) { Clip(req, res); });
  server->Post("/api/plugin/heartbeat", [this](const httplib::Request& req,
                                               httplib::Response& res) { Heartbeat(req, res); });
  ControlRoutes();
}

Simulator::Simulator(Options options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  // Copied into an atomic because the control API can change it while requests are served; the
  // option keeps the configured value.
  impl_->cut_at_present = impl_->options.cut_at_present;
  // AddGenerated draws an index below the number of labels, so the list must not be empty.
  if (impl_->options.labels.empty()) impl_->options.labels = {"person"};
  impl_->rng = tools::SplitMix(impl_->options.seed);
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
  impl_->server->set_payload_max_length(kMaxRequestBody);
  impl_->Routes();
}

Simulator::~Simulator() { Stop(); }

// Loads the clip source and fills the feed before it opens the socket, so the first request
// already finds both, and a file that cannot be read fails before any port is taken.
Result<int> Simulator::Bind() {
  Impl& s = *impl_;
  const Options& o = s.options;
  if (s.server_error) return Fail(*s.server_error);
  if (o.clip_bytes) {
    // Synthetic clips read nothing.
  } else if (!o.clip_file.empty()) {
    Result<std::string> clip = ReadFile("read clip file", o.clip_file);
    if (!clip) return Fail(clip.error());
    s.clip = Text(*std::move(clip));
  } else {
    // Gives a parse error the path that ReadFile puts into its own errors.
    const std::string what = "read recording " + o.recording.string();
    Result<std::string> data = ReadFile("read recording", o.recording);
    if (!data) return Fail(data.error());
    Result<Recording> rec = Recording::Parse(*std::move(data));
    if (!rec) return Fail(platform::Error::Wrap(what, rec.error()));
    s.recording = std::make_shared<const Recording>(*std::move(rec));
  }
  {
    std::lock_guard lock(s.mu);
    // Without this, strict_camera would answer 404 for the generated camera until its first
    // detection.
    s.feeds[o.camera];  // the generated camera is known from the start
    const std::int64_t now = NowMS();
    // A backlog of 4 gives times 60, 45, 30 and 15 seconds before now, oldest first. Multiplying
    // before dividing keeps the steps even, and a backlog of 0 never reaches the division.
    for (std::int64_t i = 0; i < o.backlog; ++i)
      s.AddGenerated(now - 60'000 + i * 60'000 / o.backlog);
  }
  return tools::Bind(*s.server, o.host, o.port);
}

Status Simulator::Serve() {
  Impl& s = *impl_;
  // Joined by its destructor when Serve returns. The loop watches `stopping` and not the thread's
  // stop token, so Stop has to run before that or the join would not end.
  std::jthread generator;
  if (s.options.rate > 0) generator = std::jthread([&s] { s.GenerateLoop(); });
  Status served = tools::Serve(*s.server);
  Stop();  // also ends the generator when the server ended by itself
  return served;
}

// Runs more than once in ordinary use, from Serve, the destructor and other threads, so each step
// has to bear repeating.
void Simulator::Stop() {
  Impl& s = *impl_;
  {
    // The flag changes under mu so that a waiter cannot test it, find it unset and then miss the
    // notification before it sleeps.
    std::lock_guard lock(s.mu);
    s.stopping = true;
  }
  s.stopped.notify_all();
  tools::CloseListener(*s.server);
}

}  // namespace zanth_sim
