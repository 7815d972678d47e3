#include "http_transfer.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <utility>

#include "text.hpp"

namespace platform::http::detail {

using platform::detail::CurlError;
using Clock = Context::Clock;

namespace {

constexpr std::size_t kBodyBuffer = 64 * 1024;
// libcurl's receive buffer: one socket read per 128 KiB instead of per 16 KiB (its default). A
// relayed clip then goes out in pieces of up to 64 KiB (a whole read span), which costs a
// receiver that pays per call a quarter of the calls; 0.15 MiB more resident (docs/performance.md).
constexpr long kReceiveBuffer = 128 * 1024;
constexpr long kMaxPollMs = 1000;
// A body that cannot rewind goes only over a connection idle for less than a second (libcurl
// counts whole seconds: 0 admits up to 999 ms), far below the idle time-outs of common servers
// (2 s and more), so the server does not close it as the request starts. Deliveries of a backlog
// follow each other within milliseconds and keep one connection.
constexpr long kStreamedBodyMaxIdleSeconds = 0;

std::string FormatLimit(std::chrono::milliseconds limit) {
  const auto ms = limit.count();
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + "s" : std::to_string(ms) + "ms";
}

// Milliseconds from now until `when`, rounded up; 0 or less when it has passed.
long MillisecondsUntil(Clock::time_point when) {
  return static_cast<long>(
      std::chrono::ceil<std::chrono::milliseconds>(when - Clock::now()).count());
}

}  // namespace

std::string OriginOf(std::string_view url) {
  std::string origin;
  const std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return origin;
  std::string_view authority = url.substr(scheme_end + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  origin.append(url.substr(0, scheme_end + 3)).append(authority);
  return AsciiLower(origin);
}

std::string CanonicalHeaderName(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    c = upper ? AsciiUpper(c) : AsciiLower(c);
    upper = c == '-';
  }
  return out;
}

Result<HeaderList> RequestHeaderLines(const Headers& headers, std::string_view user_agent) {
  HeaderList lines;
  bool has_content_type = false, has_accept = false, has_expect = false;
  bool lines_ok = true;
  for (const auto& [name, value] : headers.Fields()) {
    has_content_type = has_content_type || EqualsIgnoreAsciiCase(name, "Content-Type");
    has_accept = has_accept || EqualsIgnoreAsciiCase(name, "Accept");
    has_expect = has_expect || EqualsIgnoreAsciiCase(name, "Expect");
    // "Name;" is libcurl's way to send an empty value; "Name:" would remove the header.
    std::string line = CanonicalHeaderName(name);
    line += value.empty() ? ";" : ": " + value;
    lines_ok = lines_ok && lines.Append(line);
  }
  if (!user_agent.empty() && !headers.Has("User-Agent")) {
    lines_ok = lines_ok && lines.Append("User-Agent: " + std::string(user_agent));
  }
  // A bare "Name:" stops libcurl from adding that header of its own: no invented media type or
  // Accept, and no "Expect: 100-continue" that would hold the body back for a second.
  if (!has_content_type) lines_ok = lines_ok && lines.Append("Content-Type:");
  if (!has_accept) lines_ok = lines_ok && lines.Append("Accept:");
  if (!has_expect) lines_ok = lines_ok && lines.Append("Expect:");
  if (!lines_ok) return Fail("cannot allocate request headers");
  return lines;
}

// ---- Transport ----

Transport::Transport(const EnvLookup& env) : network_(env), share_(curl_share_init()) {
  if (!share_) return;  // requests then go without shared DNS and TLS session caches
  CURLSH* s = share_.get();
  curl_share_setopt(s, CURLSHOPT_LOCKFUNC, &Transport::LockShare);
  curl_share_setopt(s, CURLSHOPT_UNLOCKFUNC, &Transport::UnlockShare);
  curl_share_setopt(s, CURLSHOPT_USERDATA, this);
  curl_share_setopt(s, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(s, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  // Connections are not shared: libcurl does not support that across threads. Each pooled multi
  // handle keeps its own connection cache instead.
}

void Transport::LockShare(CURL*, curl_lock_data data, curl_lock_access, void* self) {
  static_cast<Transport*>(self)->share_locks_[static_cast<std::size_t>(data)].lock();
}

void Transport::UnlockShare(CURL*, curl_lock_data data, void* self) {
  static_cast<Transport*>(self)->share_locks_[static_cast<std::size_t>(data)].unlock();
}

PooledMulti Transport::AcquireMulti(std::string_view origin) {
  {
    std::lock_guard lock(mu_);
    const auto take = [&](auto it) {
      PooledMulti multi = std::move(*it);
      idle_.erase(std::next(it).base());
      return multi;
    };
    const auto served =
        std::ranges::find_if(idle_.rbegin(), idle_.rend(), [&](const PooledMulti& m) {
          return std::ranges::find(m.origins, origin) != m.origins.end();
        });
    if (served != idle_.rend()) return take(served);
    // A handle whose cache holds other peers' connections is left for them: taking it would make
    // their next request open a new connection.
    const auto blank = std::ranges::find_if(idle_.rbegin(), idle_.rend(),
                                            [](const PooledMulti& m) { return m.origins.empty(); });
    if (blank != idle_.rend()) return take(blank);
  }
  return PooledMulti{MultiHandle(curl_multi_init()), {}};
}

void Transport::ReleaseMulti(PooledMulti multi, std::string served) {
  if (!multi.handle) return;
  if (!served.empty()) {
    std::erase(multi.origins, served);
    if (multi.origins.size() == kOriginsPerMulti) multi.origins.erase(multi.origins.begin());
    multi.origins.push_back(std::move(served));
  }
  PooledMulti evicted;
  std::lock_guard lock(mu_);
  if (idle_.size() == kMaxIdle) {
    evicted = std::move(idle_.front());
    idle_.erase(idle_.begin());
  }
  idle_.push_back(std::move(multi));
  // `evicted` is destroyed after the lock: closing its connections may take a while.
}

// ---- Download ----

void Download::TakeHeaderLine(std::string_view line) {
  if (head_.complete) return;  // trailers
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);

  if (line.starts_with("HTTP/")) {  // a new answer (after a 1xx): start a new list
    head_.headers = Headers();
    head_.status = 0;
    const std::size_t space = line.find(' ');
    head_.proto = std::string(line.substr(0, space));
    if (space != std::string_view::npos) {
      std::string_view code = TrimOws(line.substr(space + 1)).substr(0, 3);
      int status = 0;
      auto [end, ec] = std::from_chars(code.data(), code.data() + code.size(), status);
      if (ec == std::errc() && end == code.data() + code.size() && code.size() == 3) {
        head_.status = status;
      }
    }
    return;
  }
  if (line.empty()) {
    if (head_.status >= 200) head_.complete = true;
    return;
  }
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos || line.front() == ' ' || line.front() == '\t') {
    return;  // not a field (or an obsolete folded continuation): ignored
  }
  head_.headers.Add(std::string(line.substr(0, colon)),
                    std::string(TrimOws(line.substr(colon + 1))));
}

bool Download::TakeBody(std::string_view data) {
  std::size_t direct = 0;
  if (Buffered() == 0 && direct_filled_ < direct_.size()) {
    direct = std::min(data.size(), direct_.size() - direct_filled_);
    std::memcpy(direct_.data() + direct_filled_, data.data(), direct);
    direct_filled_ += direct;
    if (direct == data.size()) return true;
  } else if (Buffered() > 0 && Buffered() + data.size() > kBodyBuffer) {
    paused_ = true;  // libcurl keeps the bytes and offers them again after unpausing
    return false;
  }
  if (buffer_pos_ > 0) {
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(buffer_pos_));
    buffer_pos_ = 0;
  }
  // Reserved when first needed: most answers are read straight into the caller's span.
  buffer_.reserve(kBodyBuffer);
  buffer_.insert(buffer_.end(), data.begin() + static_cast<std::ptrdiff_t>(direct), data.end());
  return true;
}

void Download::BeginDirect(std::span<char> out) {
  direct_ = out;
  direct_filled_ = 0;
}

std::size_t Download::EndDirect() {
  direct_ = {};
  return std::exchange(direct_filled_, 0);
}

std::size_t Download::ReadBuffered(std::span<char> out) {
  const std::size_t n = std::min(out.size(), Buffered());
  std::memcpy(out.data(), buffer_.data() + buffer_pos_, n);
  buffer_pos_ += n;
  if (buffer_pos_ == buffer_.size()) {
    buffer_.clear();
    buffer_pos_ = 0;
  }
  return n;
}

void Download::Discard() {
  buffer_.clear();
  buffer_pos_ = 0;
}

void Download::FreeBuffer() {
  buffer_ = {};
  buffer_pos_ = 0;
}

bool Download::ResumeReceiving() {
  // Once a whole write (at most CURL_MAX_WRITE_SIZE) fits into the buffer.
  if (!paused_ || kBodyBuffer - Buffered() < CURL_MAX_WRITE_SIZE) return false;
  paused_ = false;
  return true;
}

// ---- Upload ----

void Upload::Start(std::shared_ptr<BodySource> source) {
  source_ = std::move(source);
  length_ = source_->Length();
  replayable_ = source_->Rewind();
}

std::size_t Upload::Fill(std::span<char> out) {
  if (!source_) {
    failure_ = Error("request body released");
    return CURL_READFUNC_ABORT;
  }
  if (replay_pos_ < replay_.size()) {  // resending the start of the body
    const std::size_t n = std::min(out.size(), replay_.size() - replay_pos_);
    std::memcpy(out.data(), replay_.data() + replay_pos_, n);
    replay_pos_ += n;
    sent_ += static_cast<std::int64_t>(n);
    return n;
  }
  if (source_ended_) {
    ended_ = true;
    return 0;
  }
  woken_.store(false);  // before TryRead, so a wake after it is not lost
  Result<BodySource::Chunk> chunk = source_->TryRead(out);
  if (!chunk) {
    failure_ = std::move(chunk).error();
    return CURL_READFUNC_ABORT;  // never 0: that would end the body as if it were complete
  }
  switch (chunk->kind) {
    case BodySource::Chunk::Kind::kData:
      if (chunk->size == 0 || chunk->size > out.size()) break;
      sent_ += static_cast<std::int64_t>(chunk->size);
      KeepForReplay(std::string_view(out.data(), chunk->size));
      return chunk->size;
    case BodySource::Chunk::Kind::kEnd:
      source_ended_ = true;
      ended_ = true;
      return 0;
    case BodySource::Chunk::Kind::kWouldBlock:
      if (abandoned_) {  // nobody will produce more: waiting would never end
        failure_ = *abandoned_;
        return CURL_READFUNC_ABORT;
      }
      paused_ = true;
      return CURL_READFUNC_PAUSE;
  }
  failure_ = Error("request body source returned an invalid chunk");
  return CURL_READFUNC_ABORT;
}

void Upload::KeepForReplay(std::string_view taken) {
  if (replayable_ || replay_overflow_) return;
  if (replay_.size() + taken.size() > kReplayWindow) {
    replay_overflow_ = true;
    replay_ = std::string();  // frees it: the body can no longer be resent
    return;
  }
  replay_.append(taken);
  replay_pos_ = replay_.size();
}

bool Upload::Rewind() {
  if (!source_) return false;
  if (replayable_) {
    if (!source_->Rewind()) return false;
    source_ended_ = false;
  } else if (replay_overflow_) {
    return false;  // bytes that are gone would be missing from the resend
  } else {
    replay_pos_ = 0;  // resend what was taken, then go on with the source
  }
  sent_ = 0;
  ended_ = false;
  return true;
}

bool Upload::Complete() const { return ended_ || (length_ && sent_ >= *length_); }

void Upload::Abandon(const Error& why) {
  if (!InFlight()) return;
  abandoned_ = why;
  source_->Abandon(why);
}

void Upload::SetWaker(std::function<void()> wake) {
  source_->SetWaker([this, wake = std::move(wake)] {
    woken_.store(true);
    wake();
  });
}

bool Upload::ResumeSending() {
  // An abandoned body is unpaused too: libcurl counts a paused upload as unfinished and would never
  // end the transfer, even when it has stopped sending because of an early error answer.
  if (!paused_ || !(woken_.exchange(false) || abandoned_.has_value())) return false;
  paused_ = false;
  return true;
}

void Upload::Release() {
  if (!source_) return;
  source_->SetWaker({});
  source_.reset();
}

void Upload::Close(const Error& why) {
  if (!source_) return;
  source_->SetWaker({});
  Abandon(why);
  source_.reset();
}

// ---- Transfer ----

Transfer::Transfer(std::shared_ptr<Transport> transport, Context ctx, RequestDeadline deadline)
    : transport_(std::move(transport)), ctx_(std::move(ctx)), deadline_(deadline) {}

Transfer::~Transfer() { Close(); }

Result<std::unique_ptr<Transfer>> Transfer::Start(std::shared_ptr<Transport> transport,
                                                  const Context& ctx, const Hop& hop) {
  std::unique_ptr<Transfer> t(new Transfer(std::move(transport), ctx, hop.deadline));
  platform::Status st = t->Setup(hop);
  if (st && hop.connect_only) {
    st = t->DriveUntil([] { return false; });  // a connect-only transfer is done once connected
    if (st && t->error_) st = Fail(*t->error_);
  } else if (st) {
    st = t->DriveUntil([&t] { return t->download_.Head().complete; });
    if (st && !t->download_.Head().complete) {
      st = Fail(t->error_.value_or(Error("connection closed before a response head")));
    }
  }
  if (!st) {
    t->Abort(st.error());
    t->Close();
    return Fail(std::move(st).error());
  }
  curl_off_t length = -1;
  if (curl_easy_getinfo(t->easy_.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
      length >= 0) {
    t->download_.SetContentLength(length);
  }
  return t;
}

platform::Status Transfer::Setup(const Hop& hop) {
  origin_ = OriginOf(hop.url);
  multi_ = transport_->AcquireMulti(origin_);
  easy_.reset(curl_easy_init());
  if (!multi_.handle || !easy_) return Fail("cannot allocate a transfer");

  CURL* e = easy_.get();
  CURLcode rc = CURLE_OK;
  auto set = [&](CURLoption option, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(e, option, value);
  };
  set(CURLOPT_URL, hop.url.c_str());
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  set(CURLOPT_FOLLOWLOCATION, 0L);  // redirects are followed by Client::Send
  set(CURLOPT_SHARE, transport_->Share());
  set(CURLOPT_ERRORBUFFER, error_buffer_);
  set(CURLOPT_HEADERFUNCTION, &Transfer::OnHeader);
  set(CURLOPT_HEADERDATA, this);
  set(CURLOPT_WRITEFUNCTION, &Transfer::OnWrite);
  set(CURLOPT_WRITEDATA, this);
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  set(CURLOPT_BUFFERSIZE, kReceiveBuffer);
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  if (hop.connect_only) {
    set(CURLOPT_CONNECT_ONLY, 1L);
    // A connection of its own, closed when the transfer ends: a reused one would prove nothing.
    set(CURLOPT_FRESH_CONNECT, 1L);
    set(CURLOPT_FORBID_REUSE, 1L);
  }
  if (deadline_.when) {
    // A backstop only: the drive loop checks the deadline itself at every step.
    const long left = MillisecondsUntil(*deadline_.when);
    if (left <= 0) return Fail(DeadlineError());
    set(CURLOPT_TIMEOUT_MS, left);
  }
  SetMethodAndBody(rc, hop.method, hop.body);

  // The proxy's CONNECT takes its User-Agent from here; the request's comes from its header lines,
  // which libcurl then does not duplicate.
  if (!hop.user_agent.empty()) set(CURLOPT_USERAGENT, hop.user_agent.c_str());
  Result<HeaderList> lines = RequestHeaderLines(hop.headers, hop.user_agent);
  if (!lines) return Fail(std::move(lines).error());
  header_lines_ = std::move(*lines);
  set(CURLOPT_HTTPHEADER, header_lines_.get());
  if (rc != CURLE_OK) return Fail(CurlError("set up transfer", rc));
  PLATFORM_RETURN_IF_ERROR(transport_->Network().Apply(e, hop.url, hop.ca_file));

  CURLM* multi = multi_.handle.get();
  on_cancel_ = ctx_.OnCancel([multi] { curl_multi_wakeup(multi); });
  if (upload_.HasSource()) upload_.SetWaker([multi] { curl_multi_wakeup(multi); });
  if (CURLMcode mc = curl_multi_add_handle(multi, e); mc != CURLM_OK) {
    return Fail(CurlError("start transfer", mc));
  }
  attached_ = true;
  return {};
}

void Transfer::SetMethodAndBody(CURLcode& rc, const std::string& method,
                                std::shared_ptr<BodySource> body) {
  CURL* e = easy_.get();
  auto set = [&](CURLoption option, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(e, option, value);
  };
  if (body) {
    upload_.Start(std::move(body));
    set(CURLOPT_POST, 1L);
    set(CURLOPT_READFUNCTION, &Transfer::OnRead);
    set(CURLOPT_READDATA, this);
    if (upload_.Length()) {
      set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(*upload_.Length()));
    }
    // libcurl rewinds through this to resend on a new connection when a reused one was dead.
    set(CURLOPT_SEEKFUNCTION, &Transfer::OnSeek);
    set(CURLOPT_SEEKDATA, this);
    if (!upload_.Replayable()) set(CURLOPT_MAXAGE_CONN, kStreamedBodyMaxIdleSeconds);
    if (method != "POST") set(CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method == "HEAD") {
    set(CURLOPT_NOBODY, 1L);
  } else if (method == "POST" || method == "PUT" || method == "PATCH") {
    set(CURLOPT_POSTFIELDSIZE, 0L);  // an empty body with "Content-Length: 0"
    set(CURLOPT_POSTFIELDS, "");
    if (method != "POST") set(CURLOPT_CUSTOMREQUEST, method.c_str());
  } else {
    set(CURLOPT_HTTPGET, 1L);
    if (method != "GET") set(CURLOPT_CUSTOMREQUEST, method.c_str());
  }
}

template <class Ready>
platform::Status Transfer::DriveUntil(Ready ready) {
  for (;;) {
    platform::Status st = CheckLimits();
    if (st) st = Resume();
    if (st) {
      int running = 0;
      if (CURLMcode mc = curl_multi_perform(multi_.handle.get(), &running); mc != CURLM_OK) {
        st = Fail(CurlError("drive transfer", mc));
      }
      if (TakeCnOnlyRefusal()) refused_cn_only_ = true;
    }
    if (!st) {
      Abort(st.error());
      return st;
    }
    CollectDone();
    if (download_.Head().complete && upload_.InFlight()) {
      // The answer is final: stop sending for good. A producer waiting to hand over more of the
      // body must not wait on, and the connection, whose request was cut short, is not reused:
      // libcurl would otherwise go on sending into a peer that may never read again.
      answered_early_ = true;
      curl_easy_setopt(easy_.get(), CURLOPT_FORBID_REUSE, 1L);
      upload_.Abandon(Error("the server answered before the request body was sent"));
    }
    if (done_ || ready()) return {};
    const int wait_ms = static_cast<int>(PollTimeoutMs());
    if (CURLMcode mc = curl_multi_poll(multi_.handle.get(), nullptr, 0, wait_ms, nullptr);
        mc != CURLM_OK) {
      Error err = CurlError("wait for transfer", mc);
      Abort(err);
      return Fail(std::move(err));
    }
  }
}

platform::Status Transfer::CheckLimits() const {
  if (std::optional<Error> err = ctx_.Err()) return Fail(std::move(*err));
  if (deadline_.when && Clock::now() >= *deadline_.when) return Fail(DeadlineError());
  return {};
}

Error Transfer::DeadlineError() const {
  if (deadline_.from_context) return DeadlineExceededError();
  return Error("client time limit of " + FormatLimit(deadline_.limit) + " exceeded while " +
                   (download_.Head().complete ? "reading body" : "awaiting headers"),
               ErrorKind::kDeadlineExceeded);
}

long Transfer::PollTimeoutMs() const {
  if (!deadline_.when) return kMaxPollMs;
  return std::clamp(MillisecondsUntil(*deadline_.when), 0L, kMaxPollMs);
}

platform::Status Transfer::Resume() {
  const bool recv = download_.ResumeReceiving();
  const bool send = upload_.ResumeSending();
  if (!recv && !send) return {};
  const int mask =
      (download_.Paused() ? CURLPAUSE_RECV : 0) | (upload_.Paused() ? CURLPAUSE_SEND : 0);
  // May call OnWrite at once with held-back data, which may pause receiving again.
  if (CURLcode rc = curl_easy_pause(easy_.get(), mask); rc != CURLE_OK) {
    return Fail(CurlError("resume transfer", rc, error_buffer_));
  }
  return {};
}

void Transfer::CollectDone() {
  CURLM* multi = multi_.handle.get();
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    const CURLcode rc = msg->data.result;
    // Detaching a finished transfer puts its connection back into the cache.
    curl_multi_remove_handle(multi, easy_.get());
    attached_ = false;
    done_ = true;
    if (rc == CURLE_OK) continue;
    if (ResendOnNewConnection(rc)) continue;
    if (rc == CURLE_SEND_FAIL_REWIND) {
      // libcurl found its reused connection dead, but more of the body had gone than is kept.
      error_ =
          Error("connection closed before an answer, past the part of the body kept for a resend",
                ErrorKind::kStaleConnection);
    } else if (DiedUnanswered(rc)) {
      // The same, found as a failed send or an empty read, which the resend above could not mend.
      error_ = Error(CurlError("", rc, error_buffer_).Message(), ErrorKind::kStaleConnection);
    } else if (rc == CURLE_PEER_FAILED_VERIFICATION && refused_cn_only_) {
      error_ = Error(
          "TLS certificate refused: it names the host only in its subject CN, which is not "
          "accepted; the name must be in a subjectAltName");
    } else if (rc == CURLE_ABORTED_BY_CALLBACK && upload_.Failure()) {
      error_ = *upload_.Failure();  // the request body failed
    } else if (rc == CURLE_OPERATION_TIMEDOUT && deadline_.when &&
               MillisecondsUntil(*deadline_.when) <= 50) {
      error_ = DeadlineError();  // libcurl's backstop met the deadline first
    } else {
      error_ = CurlError("", rc, error_buffer_);
    }
    upload_.Abandon(*error_);
  }
}

bool Transfer::DiedUnanswered(CURLcode rc) {
  if (resent_ || (rc != CURLE_SEND_ERROR && rc != CURLE_RECV_ERROR && rc != CURLE_GOT_NOTHING)) {
    return false;
  }
  long connects = -1;
  curl_easy_getinfo(easy_.get(), CURLINFO_NUM_CONNECTS, &connects);
  const AnswerHead& head = download_.Head();
  return connects == 0 && head.status == 0 && head.headers.Fields().empty();
}

bool Transfer::ResendOnNewConnection(CURLcode rc) {
  // A kept-alive connection that the server closed just as this request started. libcurl resends
  // by itself when that shows while it waits for the answer, but not when a send fails first.
  // The same rule here, once: nothing of an answer arrived, and the body can start over.
  if (!DiedUnanswered(rc)) return false;
  if (upload_.HasSource() && !upload_.Rewind()) return false;
  resent_ = true;
  download_.Restarted();
  upload_.Restarted();
  error_buffer_[0] = '\0';
  if (curl_easy_setopt(easy_.get(), CURLOPT_FRESH_CONNECT, 1L) != CURLE_OK ||
      curl_multi_add_handle(multi_.handle.get(), easy_.get()) != CURLM_OK) {
    return false;
  }
  attached_ = true;
  done_ = false;
  return true;
}

void Transfer::Abort(Error err) {
  if (attached_) {
    // Removing an unfinished transfer closes its connection.
    curl_multi_remove_handle(multi_.handle.get(), easy_.get());
    attached_ = false;
  }
  done_ = true;
  if (!error_) error_ = err;
  download_.Discard();
  upload_.Abandon(err);
}

Result<std::size_t> Transfer::Read(std::span<char> out) {
  if (closed_) return Fail("read on closed response body");
  if (download_.Buffered() == 0 && done_) {
    if (error_) return Fail(*error_);
    return 0;
  }
  if (platform::Status st = CheckLimits(); !st) {
    Abort(st.error());
    return Fail(std::move(st).error());
  }
  if (download_.Buffered() == 0) {
    // While nothing is buffered, OnWrite copies straight into `out` and buffers only the rest.
    download_.BeginDirect(out);
    platform::Status driven = DriveUntil([this] { return download_.HasData(); });
    const std::size_t filled = download_.EndDirect();
    PLATFORM_RETURN_IF_ERROR(std::move(driven));
    if (filled > 0) return filled;
    if (download_.Buffered() == 0) {
      if (error_) return Fail(*error_);
      return 0;
    }
  }
  return download_.ReadBuffered(out);
}

void Transfer::Close() {
  if (closed_) return;
  closed_ = true;
  // Neither the cancellation callback nor the body's waker may touch the multi handle once it is
  // back in the pool: both are gone (and not running) after these two calls.
  on_cancel_.Reset();
  upload_.Close(Error("request closed before its body was sent"));
  if (attached_) {
    curl_multi_remove_handle(multi_.handle.get(), easy_.get());
    attached_ = false;
  }
  easy_.reset();
  // Only a transfer that ended well, its whole body sent, left its connection in the cache.
  const bool kept = done_ && !error_ && !answered_early_;
  transport_->ReleaseMulti(std::move(multi_), kept ? std::move(origin_) : std::string());
  download_.FreeBuffer();
}

std::size_t Transfer::OnHeader(char* data, std::size_t size, std::size_t count, void* self) {
  const std::size_t n = size * count;
  static_cast<Transfer*>(self)->download_.TakeHeaderLine(std::string_view(data, n));
  return n;
}

std::size_t Transfer::OnWrite(char* data, std::size_t size, std::size_t count, void* self) {
  const std::size_t n = size * count;
  if (!static_cast<Transfer*>(self)->download_.TakeBody(std::string_view(data, n))) {
    return CURL_WRITEFUNC_PAUSE;
  }
  return n;
}

std::size_t Transfer::OnRead(char* out, std::size_t size, std::size_t count, void* self) {
  return static_cast<Transfer*>(self)->upload_.Fill(std::span<char>(out, size * count));
}

int Transfer::OnSeek(void* self, curl_off_t offset, int origin) {
  auto* t = static_cast<Transfer*>(self);
  if (offset != 0 || origin != SEEK_SET || !t->upload_.Rewind()) return CURL_SEEKFUNC_CANTSEEK;
  return CURL_SEEKFUNC_OK;
}

}  // namespace platform::http::detail
