// HTTP client over libcurl: HTTP/1.1 and HTTP/2 (by ALPN over TLS), request bodies pulled from a
// BodySource (chunked on HTTP/1.1 when their length is unknown), response bodies pulled by the
// caller through a bounded buffer, a whole-request time limit that keeps running while the body is
// read, and redirects followed by this layer with the usual policy.
//
// Thread safety: a Client is a cheap value; all copies share one transport and may send at the
// same time from any threads. A Response is used by one thread at a time, which need not be the
// thread that sent the request.
//
//   http::Client client({.timeout = std::chrono::seconds(120)});
//   Result<http::Response> resp = client.Send(ctx, {.method = "GET", .url = url});
//   if (!resp) return Fail(Error::Wrap("fetch clip", resp.error()));
//   ... resp->StatusCode(), resp->Header().Get("Content-Type"), resp->Body().Read(buf) ...
//   resp->Close();   // also done by the destructor
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "context.hpp"
#include "error.hpp"
#include "io.hpp"

namespace platform::http {

namespace detail {
class Transfer;
class Transport;
}  // namespace detail

// Prepares libcurl and sets SIGPIPE to be ignored for the whole process (a peer that closes a
// connection must not kill it). Call once at the start of main, before other threads start;
// idempotent and thread-safe, and also called by every Client constructor.
void GlobalInit();

// Header fields in the order they were added. Names are compared without regard to ASCII case.
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  // Replaces every field named `name` with one field.
  void Set(std::string name, std::string value);
  void Add(std::string name, std::string value);
  void Del(std::string_view name);
  // The value of the first field named `name`; empty when there is none.
  std::string_view Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  const std::vector<Field>& Fields() const { return fields_; }

 private:
  std::vector<Field> fields_;
};

enum class RedirectPolicy {
  // Follow 301, 302, 303, 307 and 308 answers that carry a Location, at most 10 requests in all.
  kFollow,
  // The first answer is the response, a redirect included.
  kStopAtFirst,
};

struct ClientOptions {
  // Limit for the whole request: connecting, every redirect and reading the response body, also
  // while the caller is slow to read it. Zero means no limit.
  std::chrono::milliseconds timeout{0};
  RedirectPolicy redirects = RedirectPolicy::kFollow;
  // When set, trust only the CA certificates in this PEM file (tests). Empty: those that
  // SSL_CERT_FILE and SSL_CERT_DIR name, else the system's.
  std::string ca_file{};
  // When set, the variables that the client reads instead of the process environment (tests):
  // the proxy variables and SSL_CERT_FILE / SSL_CERT_DIR, read once when the client is made.
  std::optional<std::map<std::string, std::string>> environment{};
  // When not empty, the User-Agent of every request that sets none (after the request's own
  // header fields) and of a proxy's CONNECT.
  std::string user_agent{};
};

struct Request {
  std::string method = "GET";
  std::string url{};  // absolute http or https URL; user information is sent as Basic auth
  Headers headers{};
  // The body, or null for none. Read from the transfer's thread; see BodySource. A body of
  // unknown length is sent chunked on HTTP/1.1. A body that cannot Rewind goes over a reused
  // connection only when that has been idle for less than a second; its first 64 KiB are kept, so
  // that a request whose reused connection died before any answer is sent again on a new one.
  std::shared_ptr<BodySource> body{};
};

// The final answer to a request: status and headers, and the body to pull. Owns the transfer
// until Close (or destruction). Move-only.
class Response {
 public:
  Response(Response&& other) noexcept;
  Response& operator=(Response&& other) noexcept;
  Response(const Response&) = delete;
  Response& operator=(const Response&) = delete;
  ~Response();

  int StatusCode() const;
  // "HTTP/1.1", "HTTP/2", ... as in the status line.
  std::string_view Proto() const;
  // The final answer's header fields (interim 1xx answers and trailers are not included).
  const Headers& Header() const;
  // The length that the answer declared; nullopt when it declared none (chunked, or read to close).
  std::optional<std::int64_t> ContentLength() const;
  // Whether this answer arrived before the request body was sent to its end. Sending then stopped
  // for good (the body was abandoned), and Close closes the connection instead of keeping it.
  bool AnsweredBeforeBodySent() const;

  // The body. Read() returns bytes as they arrive (at most 64 KiB are held), 0 at its end, or the
  // transfer's error: the client's time limit, the context's cancellation or deadline, a broken
  // connection. Reading drives the transfer, including a request body still being sent; nothing
  // moves while nobody reads. After Close, Read fails.
  Reader& Body();

  // Ends the transfer: aborts it when unfinished (closing its connection), releases the request
  // body (abandoning it when it was not sent to its end) and returns the connection cache for
  // reuse. Idempotent.
  void Close();

 private:
  friend class Client;
  explicit Response(std::unique_ptr<detail::Transfer> transfer);

  std::unique_ptr<detail::Transfer> transfer_;
};

class Client {
 public:
  explicit Client(ClientOptions options = {});

  // A copy that shares this client's transport, connections and time limit and differs only in
  // its redirect policy.
  Client WithRedirectPolicy(RedirectPolicy policy) const;

  const ClientOptions& Options() const { return options_; }

  // Sends `request` and returns once the final answer's head has arrived; the caller then owns the
  // Response. One deadline covers the whole request, the body included: the earlier of the
  // context's deadline and now + the client's time limit. Errors, as `<Method> "<URL without
  // password>": <cause>`:
  //   - the context's cancellation or deadline (IsCancelled / IsDeadlineExceeded), at any phase;
  //   - "client time limit of <d> exceeded while awaiting headers" (IsDeadlineExceeded);
  //   - an invalid method, URL, header name or header value, before anything is sent (values
  //     never appear in the message);
  //   - connection, TLS and protocol failures; a failure of the request body, which is its cause;
  //   - "stopped after 10 redirects", a redirect to an unusable Location.
  // When the final answer arrives before the request body was sent to its end, the body is
  // abandoned (BodySource::Abandon) so that a producer waiting on it is released, and the
  // response says so (AnsweredBeforeBodySent).
  Result<Response> Send(const Context& ctx, Request request) const;

  // Opens a connection to the host and port of `url` as Send would (name resolution, and for https
  // the TLS handshake with the server's certificate verified), then closes it: no request is sent.
  // Bounded like Send by the context and the time limit; its errors are Send's, as
  // `Connect "<URL without password>": <cause>`.
  Status Connect(const Context& ctx, std::string_view url) const;

 private:
  Client(std::shared_ptr<detail::Transport> transport, ClientOptions options)
      : transport_(std::move(transport)), options_(std::move(options)) {}

  std::shared_ptr<detail::Transport> transport_;
  ClientOptions options_;
};

// The process-wide client: no time limit, redirects followed.
const Client& DefaultClient();

// A request body of known length from `data`; can be replayed (redirects, connection retries).
std::shared_ptr<BodySource> BytesBody(std::string data);

}  // namespace platform::http
