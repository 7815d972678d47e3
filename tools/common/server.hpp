// The HTTP servers of the developer tools: cpp-httplib over plain TCP, or over TLS when a
// certificate and key are given, set up, bound, served and stopped alike for both tools.
//
// Thread safety: NewServer, Bind and Serve are plain functions, Bind and Serve on the thread that
// owns the server; CloseListener may be called from any thread.
#pragma once

#include <httplib.h>
#include <signal.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/error.hpp"

namespace tools {

// PEM files of the server's certificate chain and private key; both empty for plain HTTP.
struct TlsFiles {
  std::string cert;
  std::string key;

  bool Enabled() const { return !cert.empty() || !key.empty(); }
};

struct NewServerResult {
  std::unique_ptr<httplib::Server> server;  // never null
  std::optional<platform::Error> error;     // for the tool to report when it binds
};

// A server over TLS when `tls` is enabled (an httplib::SSLServer), else over plain TCP. Either way
// it answers with TCP_NODELAY (a kept-alive client's delayed ACK would otherwise hold each answer's
// body back 40 ms), keeps a connection open for many requests until it has been idle for 2 s, and
// serves up to 1024 connections at once, each on a thread started when it is needed and ended
// after 30 s without a connection.
// When TLS is asked for with a missing or unusable file, a key that does not match, or only one of
// the two, `error` is "load --tls-cert and --tls-key: ..." and `server` a plain one that is not to
// be started: the tools make their server when they are built and report failures when they bind.
NewServerResult NewServer(const TlsFiles& tls);

// Binds the listening socket of `server` on `host` and `port`, any free port for 0; returns the
// port. Fails with "listen on HOST:PORT: cannot bind".
platform::Result<int> Bind(httplib::Server& server, const std::string& host, int port);

// Serves requests on the calling thread until CloseListener; fails with "serve: the server stopped
// on an error" when the server ends by itself.
platform::Status Serve(httplib::Server& server);

// Closes the listening socket of `server`, also before it has started to listen, which the
// library's stop() ignores. Serve then returns once the requests in progress have ended.
void CloseListener(httplib::Server& server);

// Runs a tool until SIGINT or SIGTERM: `serve` on the calling thread, while a thread of its own
// takes one of `signals` (from BlockStopSignals) and calls `stop`, which must make `serve` return.
// Should `serve` return first, with an error, the thread is woken and joined all the same. Returns
// what `serve` returned.
platform::Status ServeUntilStopSignal(const sigset_t& signals,
                                      const std::function<platform::Status()>& serve,
                                      const std::function<void()>& stop);

}  // namespace tools
