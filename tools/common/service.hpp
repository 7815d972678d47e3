// What the developer tools' servers (the simulator and the webhook inbox) have in common, for
// their mains and their tests: where they listen, and bind, serve until stopped, stop.
//
// Thread safety: Bind and Serve on one thread; Stop from any thread, also before Serve starts.
#pragma once

#include <string>

#include "platform/error.hpp"

namespace tools {

// Where a tool listens, and over what.
struct ListenOptions {
  std::string host = "127.0.0.1";
  int port = 0;  // 0 picks a free port
  // PEM files of a certificate chain and its key: serve HTTPS instead of HTTP.
  std::string tls_cert;
  std::string tls_key;
};

class Service {
 public:
  Service() = default;
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;
  virtual ~Service() = default;

  // Makes ready what the first request needs and binds the listening socket; returns the port.
  virtual platform::Result<int> Bind() = 0;
  // Serves requests until Stop is called; fails when the server cannot run or stops on an error.
  virtual platform::Status Serve() = 0;
  // Ends Serve.
  virtual void Stop() = 0;
};

}  // namespace tools
