// Internals of the HTTP client: the shared transport (a pool of multi handles and one share
// handle) and one request/response exchange driven through its own multi handle.
//
// One transfer per multi handle: whoever calls Start or Read drives it with curl_multi_perform and
// curl_multi_poll. Body bytes go straight into the span of the Read that waits for them, and only
// what does not fit into a 64 KiB buffer, the body being paused with CURL_WRITEFUNC_PAUSE when
// that is full. Cancellation or a waking request body interrupts the poll with
// curl_multi_wakeup.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "context.hpp"
#include "curl_handles.hpp"
#include "http.hpp"
#include "http_network.hpp"
#include "io.hpp"

namespace platform::http::detail {

using platform::detail::EasyHandle;
using platform::detail::HeaderList;
using platform::detail::MultiHandle;
using platform::detail::ShareHandle;

// How much of a body that cannot rewind is kept for a resend on a new connection.
inline constexpr std::size_t kReplayWindow = 64 * 1024;

// A multi handle and the origins ("https://host:port") whose requests it finished with its
// connection kept, most recent last: a hint of which connections its cache holds.
struct PooledMulti {
  MultiHandle handle;
  std::vector<std::string> origins;
};

// "scheme://host:port" of an absolute URL as written (user information left out), in lower case.
std::string OriginOf(std::string_view url);

// What every Client copy shares. Idle multi handles keep their connection caches, so a request
// that takes one reuses its connections; DNS and TLS sessions are shared across all of them.
// Thread safety: all members may be called from any thread.
class Transport {
 public:
  // Reads the proxy and trust store variables through `env` (NetworkSettings).
  explicit Transport(const EnvLookup& env = {});
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  CURLSH* Share() const { return share_.get(); }
  const NetworkSettings& Network() const { return network_; }
  // The idle multi handle released last among those that served `origin`, so that threads
  // sending to different peers at once keep meeting their own connections; otherwise an idle
  // handle that served nothing yet, or a new one. Its handle is null when libcurl cannot allocate
  // one.
  PooledMulti AcquireMulti(std::string_view origin);
  // Returns a multi handle with no transfer attached, for reuse; `served` is the origin of its last
  // request when that kept its connection, else empty. When the pool is full, the handle idle for
  // longest is closed instead.
  void ReleaseMulti(PooledMulti multi, std::string served);

 private:
  static constexpr std::size_t kMaxIdle = 8;
  static constexpr std::size_t kOriginsPerMulti = 4;  // libcurl's cache size for one transfer

  static void LockShare(CURL*, curl_lock_data data, curl_lock_access, void* self);
  static void UnlockShare(CURL*, curl_lock_data data, void* self);

  const NetworkSettings network_;

  // Declared before share_, which locks them while it is cleaned up.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> share_locks_;
  ShareHandle share_;

  std::mutex mu_;
  // Guarded by mu_, in the order of release. Destroyed before share_, whose sessions their
  // connections may use.
  std::vector<PooledMulti> idle_;
};

// The end of a whole request: the earlier of the context's deadline and the client's time limit.
struct RequestDeadline {
  std::optional<Context::Clock::time_point> when;
  bool from_context = false;           // the context's deadline is the earlier one
  std::chrono::milliseconds limit{0};  // the client's time limit, for messages
};

// `name` with its first letter and every letter after "-" in upper case, the others in lower case.
std::string CanonicalHeaderName(std::string_view name);

// One request of a (possibly redirected) exchange.
struct Hop {
  const std::string& method;
  const std::string& url;
  const Headers& headers;
  std::shared_ptr<BodySource> body;
  RequestDeadline deadline;
  const std::string& ca_file;
  // When not empty, the User-Agent unless `headers` set one, and that of a proxy's CONNECT.
  const std::string& user_agent;
  // Only connect (name resolution, TCP, and for https the verified TLS handshake), send nothing,
  // and end once connected.
  bool connect_only = false;
};

// The header lines libcurl sends for `headers`: names in canonical form, then "User-Agent:
// <user_agent>" when `user_agent` is not empty and `headers` has none, and a bare "Name:" for
// each of Content-Type, Accept and Expect that `headers` lacks, so that libcurl adds none of its
// own. Fails only when libcurl cannot allocate.
Result<HeaderList> RequestHeaderLines(const Headers& headers, std::string_view user_agent = {});

// The head of the final answer (interim 1xx heads are replaced by the next one).
struct AnswerHead {
  int status = 0;
  std::string proto;
  Headers headers;
  bool complete = false;                       // the final (non-1xx) head has ended
  std::optional<std::int64_t> content_length;  // the declared length, once complete
};

// The download side of a transfer: the answer's head from libcurl's header callback, and body
// bytes from its write callback on their way to Read. Body bytes go straight into the span of the
// Read in progress, and only what does not fit into a buffer of 64 KiB, receiving being paused
// while that is full. Used by the driving thread only.
class Download {
 public:
  const AnswerHead& Head() const { return head_; }
  void SetContentLength(std::int64_t length) { head_.content_length = length; }
  // Takes one line of a head, its line end included. A status line starts a new head; lines after
  // the final head (trailers) are ignored, and so are obsolete folded continuations.
  void TakeHeaderLine(std::string_view line);

  // Takes body bytes: false when they do not fit, receiving is then paused and libcurl offers them
  // again after ResumeReceiving.
  bool TakeBody(std::string_view data);
  // While nothing is buffered, body bytes go into `out` until EndDirect, which returns how many.
  void BeginDirect(std::span<char> out);
  std::size_t EndDirect();
  // Whether body bytes have arrived for the Read in progress.
  bool HasData() const { return direct_filled_ > 0 || Buffered() > 0; }
  std::size_t Buffered() const { return buffer_.size() - buffer_pos_; }
  // Moves buffered bytes into `out` and returns how many.
  std::size_t ReadBuffered(std::span<char> out);
  // Drops the buffered bytes; FreeBuffer also gives back their memory.
  void Discard();
  void FreeBuffer();

  bool Paused() const { return paused_; }
  // Unpauses receiving when a whole write of libcurl fits into the buffer; true when it did.
  bool ResumeReceiving();
  // A new transfer of the same request starts unpaused.
  void Restarted() { paused_ = false; }

 private:
  AnswerHead head_;
  std::vector<char> buffer_;  // body bytes not yet read, from buffer_pos_
  std::size_t buffer_pos_ = 0;
  std::span<char> direct_;         // the span of the Read in progress, filled before buffer_
  std::size_t direct_filled_ = 0;  // bytes of direct_ filled so far
  bool paused_ = false;
};

// The upload side of a transfer: the request body on its way from its source to libcurl's read
// callback. Of a source that cannot rewind, the first kReplayWindow bytes are kept, so that the
// request can start over on a new connection when a reused one turns out dead. The waker set by
// SetWaker runs on any thread; everything else runs on the driving thread.
class Upload {
 public:
  // Takes the body's source (null: no body), its length and whether it can rewind itself.
  void Start(std::shared_ptr<BodySource> source);
  bool HasSource() const { return source_ != nullptr; }
  std::optional<std::int64_t> Length() const { return length_; }
  bool Replayable() const { return replayable_; }

  // Fills `out` for libcurl's read callback: the bytes copied, 0 at the body's end,
  // CURL_READFUNC_PAUSE until the waker runs, or CURL_READFUNC_ABORT with Failure() set.
  std::size_t Fill(std::span<char> out);
  // Restarts the body from its first byte, for a resend; false when that is no longer possible.
  bool Rewind();
  // The source's failure (or the reason it was abandoned) that aborted the transfer.
  const std::optional<Error>& Failure() const { return failure_; }

  // Whether the body's end was handed to libcurl (or as many bytes as its length).
  bool Complete() const;
  // Whether a producer may still be waiting to hand over more: not complete, not abandoned.
  bool InFlight() const { return source_ && !abandoned_ && !Complete(); }
  // Tells the source that nothing more will be read (BodySource::Abandon), once, while in flight.
  void Abandon(const Error& why);

  // Installs a waker on the source that marks the body as woken and calls `wake`.
  void SetWaker(std::function<void()> wake);
  bool Paused() const { return paused_; }
  // Unpauses sending when the waker ran since the pause, or when the body was abandoned (libcurl
  // counts a paused upload as unfinished and would never end the transfer); true when it did.
  bool ResumeSending();
  // A new transfer of the same request starts unpaused.
  void Restarted() { paused_ = false; }

  // Removes the waker and lets go of the source without abandoning it: it is about to be sent
  // again by another transfer.
  void Release();
  // Removes the waker, abandons a body that is in flight with `why` and lets go of the source.
  void Close(const Error& why);

 private:
  // Keeps bytes just handed to libcurl for a resend, while the body fits into kReplayWindow.
  void KeepForReplay(std::string_view taken);

  std::shared_ptr<BodySource> source_;
  std::optional<std::int64_t> length_;
  bool replayable_ = false;    // the source can Rewind itself
  std::int64_t sent_ = 0;      // bytes handed to libcurl since the (last) start of the body
  bool ended_ = false;         // the body's end was handed to libcurl
  bool source_ended_ = false;  // the source reported kEnd
  // The first bytes taken from a source that cannot rewind; dropped (and replay_overflow_ set)
  // once the body outgrows kReplayWindow. While replaying, replay_pos_ is the next byte to hand
  // out.
  std::string replay_;
  bool replay_overflow_ = false;
  std::size_t replay_pos_ = 0;
  std::optional<Error> abandoned_;  // why the body was abandoned
  std::optional<Error> failure_;
  bool paused_ = false;
  std::atomic<bool> woken_ = false;  // set by the waker on any thread
};

class Transfer final : public Reader {
 public:
  // Sends `hop` and drives it until the final answer's head arrived (for a connect-only hop, until
  // the connection is established). The transfer keeps `ctx`.
  static Result<std::unique_ptr<Transfer>> Start(std::shared_ptr<Transport> transport,
                                                 const Context& ctx, const Hop& hop);

  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer() override;

  int StatusCode() const { return download_.Head().status; }
  const std::string& Proto() const { return download_.Head().proto; }
  const Headers& Header() const { return download_.Head().headers; }
  std::optional<std::int64_t> ContentLength() const { return download_.Head().content_length; }
  bool AnsweredBeforeBodySent() const { return answered_early_; }

  Result<std::size_t> Read(std::span<char> out) override;

  // Lets go of the request body without abandoning it: it is about to be sent again.
  void ReleaseBody() { upload_.Release(); }
  void Close();

 private:
  Transfer(std::shared_ptr<Transport> transport, Context ctx, RequestDeadline deadline);

  // Takes a multi and an easy handle and sets the transfer up: the options of every request, then
  // SetMethodAndBody and the header lines.
  platform::Status Setup(const Hop& hop);
  // Sets the request method, and the body's callbacks or the options of a request without one.
  // Options are set only while `rc` is CURLE_OK; `rc` then holds the first failure.
  void SetMethodAndBody(CURLcode& rc, const std::string& method, std::shared_ptr<BodySource> body);
  // Drives the transfer until `ready()` or its end; fails (having aborted it) on cancellation,
  // the deadline or a libcurl failure.
  template <class Ready>
  platform::Status DriveUntil(Ready ready);
  platform::Status CheckLimits() const;
  Error DeadlineError() const;
  platform::Status Resume();
  void CollectDone();
  // Starts the transfer again on a new connection when `rc` shows a reused connection that died
  // before any answer and the body can start over; at most once. False when it did not.
  bool ResendOnNewConnection(CURLcode rc);
  // Whether `rc` ended a first try on a reused connection before anything of an answer came: the
  // server had closed it as the request started.
  bool DiedUnanswered(CURLcode rc);
  void Abort(Error err);
  long PollTimeoutMs() const;

  static std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* self);
  static std::size_t OnWrite(char* data, std::size_t size, std::size_t count, void* self);
  static std::size_t OnRead(char* out, std::size_t size, std::size_t count, void* self);
  static int OnSeek(void* self, curl_off_t offset, int origin);

  std::shared_ptr<Transport> transport_;
  Context ctx_;
  RequestDeadline deadline_;
  PooledMulti multi_;   // from the pool, with the origins its cache holds
  std::string origin_;  // of this request
  EasyHandle easy_;
  HeaderList header_lines_;
  CancelRegistration on_cancel_;  // wakes multi_; reset before multi_ goes back to the pool
  char error_buffer_[CURL_ERROR_SIZE] = {};
  bool attached_ = false;  // easy_ is added to multi_
  bool resent_ = false;    // ResendOnNewConnection started it again
  // The final answer's head arrived while the request body was still in flight: the body was
  // abandoned and the connection is not to be reused.
  bool answered_early_ = false;
  // A TLS peer was refused during this transfer because its certificate names no host in a
  // subjectAltName (see TlsNameRule in http_network.hpp).
  bool refused_cn_only_ = false;
  bool done_ = false;
  bool closed_ = false;
  std::optional<Error> error_;  // why the transfer failed, once done_

  Download download_;
  Upload upload_;
};

}  // namespace platform::http::detail
