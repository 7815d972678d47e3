#include "http.hpp"

#include <signal.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "http_transfer.hpp"
#include "text.hpp"
#include "url.hpp"

namespace platform::http {

namespace {

using detail::Transfer;

constexpr int kMaxRequests = 10;              // the first request and 9 redirects
constexpr std::size_t kRedirectDrain = 4096;  // read this much of a redirect answer's body

// RFC 9110 tchar.
bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != '\0';
}

bool IsToken(std::string_view s) { return !s.empty() && std::ranges::all_of(s, IsTokenChar); }

// A value byte below 0x20 other than tab, or 0x7F, could end the field (CR LF) or confuse a peer.
bool IsValidHeaderValue(std::string_view v) {
  return std::ranges::none_of(v, [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return (b < 0x20 && b != '\t') || b == 0x7F;
  });
}

Status ValidateRequest(const Request& req) {
  if (!IsToken(req.method)) return Fail("invalid method " + Quote(req.method));
  for (const auto& [name, value] : req.headers.Fields()) {
    if (!IsToken(name)) return Fail("invalid header field name " + Quote(name));
    if (!IsValidHeaderValue(value)) {
      // Never the value itself: it may hold a token.
      return Fail("invalid header field value for " + Quote(name));
    }
  }
  return {};
}

// "Post" for POST, as in `Post "https://...": <cause>`.
std::string Operation(std::string_view method) {
  std::string op = AsciiLower(method);
  if (!op.empty()) op[0] = AsciiUpper(op[0]);
  return op;
}

bool IsFollowedRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The host of an absolute URL as libcurl connects to it, in lower case and without port.
Result<std::string> HostOf(const std::string& absolute_url) {
  Result<detail::Target> target = detail::TargetOf(absolute_url);
  if (!target) return Fail(target.error());
  return std::move(target->host);
}

// " via proxy "<proxy URL without password>"" when a request to `url` goes through a proxy.
std::string ProxyForMessage(const detail::Transport& transport, const std::string& url) {
  Result<std::string> proxy = transport.Network().ProxyFor(url);
  if (!proxy || proxy->empty()) return {};
  Result<url::URL> parsed = url::Parse(*proxy);
  return " via proxy \"" + (parsed ? parsed->Redacted() : std::string("?")) + "\"";
}

// True when `host` is `domain` or a name below it ("a.example.com" below "example.com").
bool IsDomainOrSubdomain(std::string_view host, std::string_view domain) {
  if (host == domain) return true;
  // An IPv6 literal (or its zone) is never a subdomain of anything.
  if (host.find_first_of(":%[") != std::string_view::npos) return false;
  return host.size() > domain.size() && host.ends_with(domain) &&
         host[host.size() - domain.size() - 1] == '.';
}

detail::RequestDeadline ComputeDeadline(const Context& ctx, std::chrono::milliseconds limit) {
  detail::RequestDeadline d;
  d.limit = limit;
  d.when = ctx.Deadline();
  d.from_context = d.when.has_value();
  if (limit > std::chrono::milliseconds::zero()) {
    const Context::Clock::time_point own = Context::Clock::now() + limit;
    if (!d.when || own < *d.when) {
      d.when = own;
      d.from_context = false;
    }
  }
  return d;
}

class BytesSource final : public BodySource {
 public:
  explicit BytesSource(std::string data) : data_(std::move(data)) {}

  Result<Chunk> TryRead(std::span<char> out) override {
    if (pos_ == data_.size()) return Chunk{Chunk::Kind::kEnd, 0};
    const std::size_t n = std::min(out.size(), data_.size() - pos_);
    std::memcpy(out.data(), data_.data() + pos_, n);
    pos_ += n;
    return Chunk{Chunk::Kind::kData, n};
  }
  void SetWaker(std::function<void()>) override {}  // never blocks, so never wakes
  void Abandon(const Error&) override {}
  std::optional<std::int64_t> Length() const override {
    return static_cast<std::int64_t>(data_.size());
  }
  bool Rewind() override {
    pos_ = 0;
    return true;
  }

 private:
  std::string data_;
  std::size_t pos_ = 0;
};

}  // namespace

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    // A write to a connection the peer has closed must give EPIPE, not end the process; libcurl
    // with NOSIGNAL cannot prevent every SIGPIPE that OpenSSL may raise.
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, nullptr);
  });
}

// ---- Headers ----

void Headers::Set(std::string name, std::string value) {
  auto named = [&](const Field& f) { return EqualsIgnoreAsciiCase(f.first, name); };
  auto first = std::ranges::find_if(fields_, named);
  if (first == fields_.end()) {
    fields_.emplace_back(std::move(name), std::move(value));
    return;
  }
  fields_.erase(std::remove_if(first + 1, fields_.end(), named), fields_.end());
  *first = Field(std::move(name), std::move(value));
}

void Headers::Add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return EqualsIgnoreAsciiCase(f.first, name); });
}

std::string_view Headers::Get(std::string_view name) const {
  for (const Field& f : fields_) {
    if (EqualsIgnoreAsciiCase(f.first, name)) return f.second;
  }
  return {};
}

bool Headers::Has(std::string_view name) const {
  return std::ranges::any_of(fields_,
                             [&](const Field& f) { return EqualsIgnoreAsciiCase(f.first, name); });
}

// ---- Response ----

namespace {

// The body of a Response that has no transfer (moved from).
class NoBody final : public Reader {
 public:
  Result<std::size_t> Read(std::span<char>) override {
    return Fail("read on closed response body");
  }
};

}  // namespace

Response::Response(std::unique_ptr<detail::Transfer> transfer) : transfer_(std::move(transfer)) {}
Response::Response(Response&& other) noexcept = default;
Response& Response::operator=(Response&& other) noexcept {
  if (this != &other) {
    Close();
    transfer_ = std::move(other.transfer_);
  }
  return *this;
}
Response::~Response() { Close(); }

int Response::StatusCode() const { return transfer_ ? transfer_->StatusCode() : 0; }

std::string_view Response::Proto() const {
  return transfer_ ? std::string_view(transfer_->Proto()) : std::string_view();
}

const Headers& Response::Header() const {
  static const Headers kNone;
  return transfer_ ? transfer_->Header() : kNone;
}

std::optional<std::int64_t> Response::ContentLength() const {
  return transfer_ ? transfer_->ContentLength() : std::nullopt;
}

bool Response::AnsweredBeforeBodySent() const {
  return transfer_ && transfer_->AnsweredBeforeBodySent();
}

Reader& Response::Body() {
  static NoBody no_body;
  if (!transfer_) return no_body;
  return *transfer_;
}

void Response::Close() {
  if (transfer_) transfer_->Close();
}

// ---- Client ----

namespace {

std::shared_ptr<detail::Transport> NewTransport(const ClientOptions& options) {
  GlobalInit();
  detail::EnvLookup env;
  if (options.environment) {
    env = [vars = *options.environment](const std::string& name) -> std::optional<std::string> {
      const auto it = vars.find(name);
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
  }
  return std::make_shared<detail::Transport>(env);
}

}  // namespace

Client::Client(ClientOptions options)
    : transport_(NewTransport(options)), options_(std::move(options)) {}

Client Client::WithRedirectPolicy(RedirectPolicy policy) const {
  ClientOptions options = options_;
  options.redirects = policy;
  return Client(transport_, std::move(options));
}

namespace {

// `op "<URL without password>"[ via proxy "<proxy>"]: cause`, the form of every error of a request.
Error RequestError(std::string_view op, std::string_view shown, const Error& cause,
                   std::string_view via = {}) {
  return Error::Wrap(std::string(op) + " \"" + std::string(shown) + "\"" + std::string(via), cause);
}

// The checks before anything is sent: returns the URL as messages show it, or the error in its
// final form.
Result<std::string> CheckRequest(const Context& ctx, const Request& req, std::string_view op) {
  Result<url::URL> parsed = url::Parse(req.url);
  if (!parsed) return Fail(Error::Wrap(std::string(op) + " request: parse URL", parsed.error()));
  const std::string shown = parsed->Redacted();
  Status st;
  if (parsed->scheme != "http" && parsed->scheme != "https") {
    st = Fail("unsupported protocol scheme " + Quote(parsed->scheme));
  } else if (parsed->host.empty()) {
    st = Fail("no host in request URL");
  } else if (st = ValidateRequest(req); st) {
    if (std::optional<Error> err = ctx.Err()) st = Fail(std::move(*err));
  }
  if (!st) return Fail(RequestError(op, shown, st.error()));
  return shown;
}

// A chain of redirects, followed one answer at a time by the client's redirect policy.
class RedirectChain {
 public:
  // `first_host` is the host of the first request (HostOf), to which credentials belong.
  RedirectChain(RedirectPolicy policy, std::string first_host)
      : policy_(policy), first_host_(std::move(first_host)) {}

  // What `answer`, the answer to `req`, asks for. nullopt: it is the final answer, and both are
  // left as they are. Otherwise `req` has become the next request (the target URL, with the method,
  // body and headers that the redirect allows), `answer` has been drained and closed, and the
  // result is the next URL as messages show it. Errors: "stopped after 10 redirects", or a
  // Location that cannot be followed.
  Result<std::optional<std::string>> Next(Transfer& answer, Request& req) {
    const int status = answer.StatusCode();
    const std::string location(answer.Header().Get("Location"));
    if (policy_ == RedirectPolicy::kStopAtFirst || !IsFollowedRedirect(status) ||
        location.empty()) {
      return std::nullopt;
    }
    if (requests_ == kMaxRequests) return Fail("stopped after 10 redirects");

    Result<std::string> target = url::ResolveReference(req.url, location);
    if (!target) return Fail(Error::Wrap("parse Location header", target.error()));
    Result<url::URL> target_url = url::Parse(*target);
    if (!target_url) return Fail(Error::Wrap("parse Location header", target_url.error()));
    if (target_url->scheme != "http" && target_url->scheme != "https") {
      return Fail("redirect to unsupported protocol scheme " + Quote(target_url->scheme));
    }
    Result<std::string> target_host = HostOf(*target);
    if (!target_host) return Fail(Error::Wrap("parse Location header", target_host.error()));

    if (status == 301 || status == 302 || status == 303) {
      if (req.method != "GET" && req.method != "HEAD") {
        req.method = "GET";
        req.body.reset();
        req.headers.Del("Content-Type");
        req.headers.Del("Content-Length");
      }
    } else if (req.body) {                           // 307, 308: the same method with the same body
      if (!req.body->Rewind()) return std::nullopt;  // cannot be sent again: the redirect is final
      answer.ReleaseBody();
    }
    // Credentials go only to the first host and names below it. Once the chain has left them,
    // they stay dropped, even if a later redirect comes back: that redirect came from a host that
    // was not trusted with them.
    if (!authorization_dropped_ && !IsDomainOrSubdomain(*target_host, first_host_)) {
      authorization_dropped_ = true;
      req.headers.Del("Authorization");
    }
    Drain(answer, kRedirectDrain);
    answer.Close();
    req.url = std::move(*target);
    ++requests_;
    return target_url->Redacted();
  }

 private:
  const RedirectPolicy policy_;
  const std::string first_host_;
  int requests_ = 1;  // sent so far in this chain
  bool authorization_dropped_ = false;
};

}  // namespace

Status Client::Connect(const Context& ctx, std::string_view target) const {
  const Request req{.method = "GET", .url = std::string(target)};
  constexpr std::string_view op = "Connect";
  Result<std::string> shown = CheckRequest(ctx, req, op);
  if (!shown) return Fail(std::move(shown).error());
  const detail::Hop hop{.method = req.method,
                        .url = req.url,
                        .headers = req.headers,
                        .body = nullptr,
                        .deadline = ComputeDeadline(ctx, options_.timeout),
                        .ca_file = options_.ca_file,
                        .user_agent = options_.user_agent,
                        .connect_only = true};
  Result<std::unique_ptr<Transfer>> transfer = Transfer::Start(transport_, ctx, hop);
  if (!transfer) {
    return Fail(RequestError(op, *shown, transfer.error(), ProxyForMessage(*transport_, req.url)));
  }
  (*transfer)->Close();
  return {};
}

Result<Response> Client::Send(const Context& ctx, Request req) const {
  if (req.method.empty()) req.method = "GET";
  const std::string op = Operation(req.method);
  Result<std::string> checked = CheckRequest(ctx, req, op);
  if (!checked) return Fail(std::move(checked).error());
  std::string shown = std::move(*checked);
  std::string via;  // the current hop's proxy, for messages
  auto fail = [&](const Error& cause) { return Fail(RequestError(op, shown, cause, via)); };

  const detail::RequestDeadline deadline = ComputeDeadline(ctx, options_.timeout);
  Result<std::string> first_host = HostOf(req.url);
  if (!first_host) return fail(Error::Wrap("parse URL", first_host.error()));
  RedirectChain redirects(options_.redirects, std::move(*first_host));

  for (;;) {
    via = ProxyForMessage(*transport_, req.url);
    const detail::Hop hop{.method = req.method,
                          .url = req.url,
                          .headers = req.headers,
                          .body = req.body,
                          .deadline = deadline,
                          .ca_file = options_.ca_file,
                          .user_agent = options_.user_agent};
    Result<std::unique_ptr<Transfer>> transfer = Transfer::Start(transport_, ctx, hop);
    if (!transfer) return fail(transfer.error());
    Response resp(std::move(*transfer));
    Result<std::optional<std::string>> next = redirects.Next(*resp.transfer_, req);
    if (!next) return fail(next.error());
    if (!*next) return resp;
    shown = std::move(**next);
  }
}

const Client& DefaultClient() {
  static const Client client;
  return client;
}

std::shared_ptr<BodySource> BytesBody(std::string data) {
  return std::make_shared<BytesSource>(std::move(data));
}

}  // namespace platform::http
