// The HTTP servers of the developer tools: cpp-httplib over plain TCP, or over TLS when a
// certificate and key are given, set up alike for both tools.
//
// Thread safety: NewServer is a plain function; CloseListener may be called from any thread.
#pragma once

#include <httplib.h>

#include <memory>
#include <string>

#include "platform/error.hpp"

namespace tools {

// PEM files of the server's certificate chain and private key; both empty for plain HTTP.
struct TlsFiles {
  std::string cert;
  std::string key;

  bool Enabled() const { return !cert.empty() || !key.empty(); }
};

// A server over TLS when `tls` is enabled (an httplib::SSLServer), else over plain TCP. Either way
// it answers with TCP_NODELAY (a kept-alive client's delayed ACK would otherwise hold each answer's
// body back 40 ms) and keeps a connection open for many requests, as a production server does.
// Fails with "load --tls-cert and --tls-key" when TLS is asked for with a missing or unusable
// file, or with only one of the two.
platform::Result<std::unique_ptr<httplib::Server>> NewServer(const TlsFiles& tls);

// Closes the listening socket of `server`, also before it has started to listen, which the
// library's stop() ignores.
void CloseListener(httplib::Server& server);

}  // namespace tools
