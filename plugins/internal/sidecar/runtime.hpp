// What a plugin needs to talk to the Zanth server: the HTTP client, the server's base URL and the
// plugin's API token. Do() sends a prepared request with the bearer token added; Heartbeat()
// reports readiness and a one-line health text.
//
// Thread safety: a Runtime is an immutable value; Do and Heartbeat may run on several threads at
// once through one shared client.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "platform/context.hpp"
#include "platform/error.hpp"
#include "platform/http.hpp"
#include "platform/json.hpp"
#include "platform/url.hpp"

namespace sidecar {

// The heartbeat body: {"ready":...,"health":"..."}.
struct HeartbeatBody {
  bool Ready = false;
  std::string Health;
};

constexpr auto JsonFields(std::type_identity<HeartbeatBody>) {
  namespace json = platform::json;
  return std::tuple{json::Field("ready", &HeartbeatBody::Ready),
                    json::Field("health", &HeartbeatBody::Health)};
}

struct Runtime {
  // The client for every request; the process-wide default client when absent. Copies share the
  // client's transport.
  std::optional<platform::http::Client> Client;
  // The Zanth server's base URL as configured; only Heartbeat reads it.
  std::string BaseURL;
  // The plugin's API token; surrounding white space is ignored.
  std::string Token;

  // Sets "Authorization: Bearer <trimmed token>" when the trimmed token is not empty (replacing
  // any earlier value), then sends `request` through client(). Returns the client's result
  // unchanged; on success the caller owns the response and must close it.
  platform::Result<platform::http::Response> Do(const platform::Context& ctx,
                                                platform::http::Request request) const;

  // Posts one heartbeat to <base URL path>/api/plugin/heartbeat with the trimmed `health`. `ctx`
  // bounds the whole request. Each error wraps its cause (Error::Wrap) under one of the contexts
  // "parse zanth_base_url", "encode heartbeat", "build heartbeat request" and "post heartbeat"
  // ("post heartbeat: <cause>"); an answer outside 200-299 gives "post heartbeat: HTTP <status>".
  // The answer's body is closed unread.
  platform::Status Heartbeat(const platform::Context& ctx, bool ready,
                             std::string_view health) const;

  // Client when present, else platform::http::DefaultClient().
  const platform::http::Client& client() const;
};

// The base URL with every trailing "/" cut, parsed, its own path's trailing "/" cut and `path`
// appended; scheme, user information, host, query and fragment as parsed. Errors are the
// parser's; callers add their own context.
platform::Result<platform::url::URL> ServerURL(std::string_view base_url, std::string_view path);

}  // namespace sidecar
