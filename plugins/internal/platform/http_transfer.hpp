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
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "context.hpp"
#include "curl_handles.hpp"
#include "http.hpp"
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
  Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  CURLSH* Share() const { return share_.get(); }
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
  // Only connect (name resolution, TCP, and for https the verified TLS handshake), send nothing,
  // and end once connected.
  bool connect_only = false;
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

  int StatusCode() const { return status_; }
  const std::string& Proto() const { return proto_; }
  const Headers& Header() const { return headers_; }
  std::optional<std::int64_t> ContentLength() const { return content_length_; }

  Result<std::size_t> Read(std::span<char> out) override;

  // Lets go of the request body without abandoning it: it is about to be sent again.
  void ReleaseBody();
  void Close();

 private:
  Transfer(std::shared_ptr<Transport> transport, Context ctx, RequestDeadline deadline);

  platform::Status Setup(const Hop& hop);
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
  // Restarts the request body from its first byte; false when that is no longer possible.
  bool RewindBody();
  void Abort(Error err);
  void AbandonBody(const Error& why);
  bool UploadComplete() const;
  std::size_t Buffered() const { return buffer_.size() - buffer_pos_; }
  long PollTimeoutMs() const;

  static std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* self);
  static std::size_t OnWrite(char* data, std::size_t size, std::size_t count, void* self);
  static std::size_t OnRead(char* out, std::size_t size, std::size_t count, void* self);
  static int OnSeek(void* self, curl_off_t offset, int origin);
  // Keeps bytes just handed to libcurl for a resend, while the body fits into kReplayWindow.
  void KeepForReplay(std::string_view taken);

  std::shared_ptr<Transport> transport_;
  Context ctx_;
  RequestDeadline deadline_;
  MultiHandle multi_;
  std::vector<std::string> multi_origins_;  // of multi_, from the pool
  std::string origin_;                      // of this request
  EasyHandle easy_;
  HeaderList header_lines_;
  bool attached_ = false;  // easy_ is added to multi_
  bool closed_ = false;
  bool resent_ = false;           // ResendOnNewConnection started it again
  CancelRegistration on_cancel_;  // wakes multi_; reset before multi_ goes back to the pool
  char error_buffer_[CURL_ERROR_SIZE] = {};

  // The answer.
  int status_ = 0;
  std::string proto_;
  Headers headers_;
  bool head_done_ = false;  // the final (non-1xx) head is complete
  std::optional<std::int64_t> content_length_;
  std::vector<char> buffer_;  // body bytes not yet read, from buffer_pos_
  std::size_t buffer_pos_ = 0;
  std::span<char> direct_;         // the span of the Read in progress, filled before buffer_
  std::size_t direct_filled_ = 0;  // bytes of direct_ filled so far
  bool recv_paused_ = false;
  bool done_ = false;
  std::optional<Error> error_;  // why the transfer failed, once done_

  // The request body.
  std::shared_ptr<BodySource> body_;
  std::optional<std::int64_t> body_length_;
  bool body_replayable_ = false;  // the source can Rewind itself
  std::int64_t uploaded_ = 0;     // bytes handed to libcurl since the (last) start of the body
  bool upload_ended_ = false;     // the body's end was handed to libcurl
  bool source_ended_ = false;     // the source reported kEnd
  // The first bytes taken from a source that cannot rewind, kept so that libcurl can resend them
  // on a new connection when a reused one turns out dead; dropped (and replay_overflow_ set) once
  // the body outgrows kReplayWindow. While replaying, replay_pos_ is the next byte to hand out.
  std::string replay_;
  bool replay_overflow_ = false;
  std::size_t replay_pos_ = 0;
  std::optional<Error> body_abandoned_;  // why the body was abandoned
  bool send_paused_ = false;
  std::atomic<bool> upload_woken_ = false;  // set by the source's waker on any thread
  std::optional<Error> body_error_;         // the source's failure, which aborted the transfer
};

}  // namespace platform::http::detail
