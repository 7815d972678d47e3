// How each request of the HTTP client reaches its server. This layer decides, never libcurl's
// own reading of the environment:
//   - the proxy, as Go programs choose it: HTTPS_PROXY or https_proxy for https URLs, HTTP_PROXY
//     or http_proxy for http URLs (upper case first), hosts exempted by NO_PROXY or no_proxy;
//     ALL_PROXY is not read, and localhost and loopback addresses are never proxied;
//   - the trust store: when SSL_CERT_FILE (a PEM bundle) or SSL_CERT_DIR (hashed directories,
//     colon-separated) is set, exactly what they name, for servers and proxies alike; else the
//     system's;
//   - a name lookup that never holds up the end of a cancelled or expired transfer: it is left to
//     finish on its own thread;
//   - TLS peers, servers and proxies alike, that name their host in a subjectAltName: a
//     certificate that names it only in the subject CN is refused during the handshake, before
//     any request byte is sent.
// The variables are read once, when a transport is made.
//
// Thread safety: NetworkSettings is immutable once made; any thread may use it.
#pragma once

#include <curl/curl.h>

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "error.hpp"

namespace platform::http::detail {

// One environment variable's value; nullopt when it is not set.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

// Scheme, host and port of an absolute URL as libcurl connects to it: scheme and host in lower
// case, IPv4 hosts in dotted decimal form ("127.1" is 127.0.0.1), IPv6 hosts without brackets,
// the port defaulting to the scheme's.
struct Target {
  std::string scheme;
  std::string host;
  std::string port;
};
Result<Target> TargetOf(const std::string& url);

// Whether a TLS peer was refused on this thread, since the last call, because its certificate
// names no host in a subjectAltName. The check runs within libcurl's handshake on the thread that
// drives the transfer, which asks right after each step.
bool TakeCnOnlyRefusal();

class NetworkSettings {
 public:
  // Reads the variables through `env`; from the process environment when `env` is empty.
  explicit NetworkSettings(const EnvLookup& env = {});

  // The proxy URL for a request to `url` (an absolute http or https URL), or "" to connect
  // directly. Fails when the variable that applies does not hold a usable proxy URL; the error
  // names the variable and never shows its value.
  Result<std::string> ProxyFor(const std::string& url) const;

  // Sets up one request to `url` on `easy`: its proxy (ProxyFor), the trust store for the server
  // and the proxy, the refusal of certificates without a subjectAltName, and a name lookup that
  // removing the transfer does not wait for. `ca_file`, when
  // not empty, is the only file of trusted CAs, whatever the variables say. Fails as ProxyFor.
  Status Apply(CURL* easy, const std::string& url, const std::string& ca_file) const;

 private:
  struct Proxy {
    std::string url;             // "" when the variables set none
    std::optional<Error> error;  // why the variable's value is unusable
  };
  // An entry of NO_PROXY that names addresses: an address (prefix_bits 128, maybe with a port)
  // or a network. IPv4 as IPv4-mapped IPv6.
  struct AddressRule {
    std::array<unsigned char, 16> address{};
    int prefix_bits = 128;
    std::string port;  // empty: any port
  };
  // An entry of NO_PROXY that names a domain: hosts ending in `suffix` (".example.com"), and the
  // domain itself when it was written without a leading "." or "*.".
  struct DomainRule {
    std::string suffix;
    bool itself = false;
    std::string port;  // empty: any port
  };

  void ReadNoProxy(const std::string& list);
  bool Exempt(const Target& target) const;

  Proxy http_proxy_, https_proxy_;
  bool exempt_all_ = false;
  std::vector<AddressRule> address_rules_;
  std::vector<DomainRule> domain_rules_;
  std::string cert_file_, cert_dir_;
};

}  // namespace platform::http::detail
