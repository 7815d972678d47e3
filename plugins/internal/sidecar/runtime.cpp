/*
 * Turns a heartbeat into an authorized POST and its answer into a status. Heartbeat builds the
 * address with ServerURL, encodes the body and hands the request to Do, which adds the token and
 * sends it through client(). A failed step returns at once, so a bad base URL or a failed encoding
 * sends nothing.
 */
#include "sidecar/runtime.hpp"

#include <utility>

#include "platform/json.hpp"
#include "platform/text.hpp"
#include "platform/url.hpp"

namespace sidecar {

namespace http = platform::http;
using platform::Error;

namespace {

std::string_view TrimTrailingSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

}  // namespace

platform::Result<platform::url::URL> ServerURL(std::string_view base_url, std::string_view path) {
  platform::Result<platform::url::URL> u = platform::url::Parse(TrimTrailingSlashes(base_url));
  if (!u) return u;
  // The first trim sees only the end of the whole text, so in "/base/?site=7" the slash before the
  // query survives it and is cut here: "/base" + "/api/plugin/heartbeat".
  u->path = std::string(TrimTrailingSlashes(u->path)).append(path);
  return u;
}

const http::Client& Runtime::client() const { return Client ? *Client : http::DefaultClient(); }

platform::Result<http::Response> Runtime::Do(const platform::Context& ctx,
                                             http::Request request) const {
  std::string_view token = platform::TrimSpace(Token);
  // With an empty token, an Authorization header that the caller set stays.
  if (!token.empty()) request.headers.Set("Authorization", "Bearer " + std::string(token));
  return client().Send(ctx, std::move(request));
}

platform::Status Runtime::Heartbeat(const platform::Context& ctx, bool ready,
                                    std::string_view health) const {
  platform::Result<platform::url::URL> target = ServerURL(BaseURL, "/api/plugin/heartbeat");
  if (!target) return platform::Fail(Error::Wrap("parse zanth_base_url", target.error()));

  HeartbeatBody body{.Ready = ready, .Health = std::string(platform::TrimSpace(health))};
  platform::Result<std::string> encoded = platform::json::Marshal(body);
  if (!encoded) return platform::Fail(Error::Wrap("encode heartbeat", encoded.error()));

  http::Request request{
      .method = "POST", .url = target->String(), .body = http::BytesBody(std::move(*encoded))};
  request.headers.Set("Content-Type", "application/json");

  platform::Result<http::Response> response = Do(ctx, std::move(request));
  if (!response) return platform::Fail(Error::Wrap("post heartbeat", response.error()));
  const int status = response->StatusCode();
  // Closed before the status is judged, so that the error return releases the response too.
  response->Close();
  if (status < 200 || status > 299) {
    return platform::Fail(platform::AnswerError("post heartbeat", status));
  }
  return {};
}

}  // namespace sidecar
