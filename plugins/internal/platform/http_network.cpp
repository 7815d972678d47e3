#include "http_network.hpp"

#include <arpa/inet.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>

#include "curl_handles.hpp"
#include "text.hpp"
#include "url.hpp"
#include "url_check.hpp"

namespace platform::http::detail {

namespace {

using platform::detail::CurlError;
using platform::detail::CurlString;
using platform::detail::UrlHandle;
using Address = std::array<unsigned char, 16>;

std::string WithoutBrackets(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return std::string(host);
}

// An IPv4 (dotted decimal) or IPv6 address; IPv4 as IPv4-mapped IPv6.
std::optional<Address> ParseAddress(const std::string& text) {
  Address a{};
  if (inet_pton(AF_INET6, text.c_str(), a.data()) == 1) return a;
  if (inet_pton(AF_INET, text.c_str(), a.data() + 12) != 1) return std::nullopt;
  std::memset(a.data(), 0, 10);
  a[10] = a[11] = 0xFF;
  return a;
}

bool SamePrefix(const Address& a, const Address& b, int bits) {
  for (int i = 0; i < bits; ++i) {
    const int byte = i / 8, mask = 0x80 >> (i % 8);
    if ((a[static_cast<std::size_t>(byte)] & mask) != (b[static_cast<std::size_t>(byte)] & mask)) {
      return false;
    }
  }
  return true;
}

// Splits "host:port", "[v6]:port", "[v6]", "v6" or "host" into host (without brackets) and port.
// False when a port is present but not decimal.
bool SplitHostPort(std::string_view entry, std::string& host, std::string& port) {
  port.clear();
  if (entry.starts_with('[')) {
    const std::size_t close = entry.find(']');
    if (close == std::string_view::npos) return false;
    host = std::string(entry.substr(1, close - 1));
    std::string_view rest = entry.substr(close + 1);
    if (rest.empty()) return true;
    if (!rest.starts_with(':') || !IsDecimal(rest.substr(1))) return false;
    port = std::string(rest.substr(1));
    return true;
  }
  const std::size_t colon = entry.find(':');
  if (colon == std::string_view::npos || entry.find(':', colon + 1) != std::string_view::npos) {
    host = std::string(entry);  // a name, or an IPv6 address without brackets or port
    return true;
  }
  host = std::string(entry.substr(0, colon));
  port = std::string(entry.substr(colon + 1));
  return IsDecimal(port);
}

thread_local bool refused_cn_only = false;

// OpenSSL's verification of each certificate of the peer's chain, after its own checks. libcurl
// compares the host with the subjectAltName entries, but with none there it falls back to the
// subject CN, which browsers and Go clients no longer accept: such a leaf is refused here.
int VerifyHostNamedInSubjectAltName(int preverify_ok, X509_STORE_CTX* store) {
  if (preverify_ok != 1 || X509_STORE_CTX_get_error_depth(store) != 0) return preverify_ok;
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(
      X509_STORE_CTX_get_current_cert(store), NID_subject_alt_name, nullptr, nullptr));
  bool named = false;
  for (int i = 0; names != nullptr && i < sk_GENERAL_NAME_num(names); ++i) {
    const int type = sk_GENERAL_NAME_value(names, i)->type;
    named = named || type == GEN_DNS || type == GEN_IPADD;
  }
  GENERAL_NAMES_free(names);
  if (named) return 1;
  refused_cn_only = true;
  X509_STORE_CTX_set_error(store, X509_V_ERR_HOSTNAME_MISMATCH);
  return 0;
}

// libcurl's hook into each TLS context it makes, for the server and for a proxy: adds the check
// above and keeps libcurl's own verification mode.
CURLcode RequireSubjectAltName(CURL*, void* ssl_ctx, void*) {
  auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  SSL_CTX_set_verify(ctx, SSL_CTX_get_verify_mode(ctx), &VerifyHostNamedInSubjectAltName);
  return CURLE_OK;
}

EnvLookup ProcessEnvironment() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
}

// The first of `names` that is set to something other than white space, trimmed, with its name.
std::optional<std::pair<std::string, std::string>> FirstSet(
    const EnvLookup& env, std::initializer_list<const char*> names) {
  for (const char* name : names) {
    std::optional<std::string> value = env(name);
    if (!value) continue;
    const std::string_view trimmed = TrimSpace(*value);
    if (!trimmed.empty()) return std::pair(std::string(name), std::string(trimmed));
  }
  return std::nullopt;
}

}  // namespace

Result<Target> TargetOf(const std::string& url) {
  UrlHandle h(curl_url());
  if (!h) return Fail("out of memory");
  if (CURLUcode rc = curl_url_set(h.get(), CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK) {
    return Fail(CurlError("", rc));
  }
  const auto get = [&](CURLUPart part, unsigned int flags) -> Result<std::string> {
    char* text = nullptr;
    if (CURLUcode rc = curl_url_get(h.get(), part, &text, flags); rc != CURLUE_OK) {
      return Fail(CurlError("", rc));
    }
    CurlString owned(text);
    return AsciiLower(owned.get());
  };
  Result<std::string> scheme = get(CURLUPART_SCHEME, 0);
  Result<std::string> host = get(CURLUPART_HOST, 0);
  Result<std::string> port = get(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  for (const auto* part : {&scheme, &host, &port}) {
    if (!*part) return Fail(part->error());
  }
  Target t{.scheme = std::move(*scheme), .host = std::move(*host), .port = std::move(*port)};
  t.host = WithoutBrackets(t.host);
  return t;
}

NetworkSettings::NetworkSettings(const EnvLookup& lookup) {
  const EnvLookup env = lookup ? lookup : ProcessEnvironment();
  const auto read_proxy = [&](std::initializer_list<const char*> names) {
    Proxy proxy;
    const auto set = FirstSet(env, names);
    if (!set) return proxy;
    const auto& [name, value] = *set;
    // A value without a scheme ("proxy.example:3128") means an http proxy.
    Result<url::URL> u = url::Parse(value);
    if (value.find("://") == std::string::npos && (!u || u->host.empty())) {
      if (Result<url::URL> with_scheme = url::Parse("http://" + value);
          with_scheme && !with_scheme->host.empty()) {
        u = std::move(with_scheme);
      }
    }
    const std::string context = "invalid proxy URL in " + name;
    if (!u) {
      proxy.error = Error::Wrap(context, u.error());
    } else if (u->host.empty()) {
      proxy.error = Error(context + ": no host");
    } else if (u->scheme != "http" && u->scheme != "https" && u->scheme != "socks5" &&
               u->scheme != "socks5h") {
      proxy.error = Error(context + ": unsupported scheme \"" + u->scheme + "\"");
    } else {
      proxy.url = u->String();
    }
    return proxy;
  };
  http_proxy_ = read_proxy({"HTTP_PROXY", "http_proxy"});
  https_proxy_ = read_proxy({"HTTPS_PROXY", "https_proxy"});
  if (const auto no_proxy = FirstSet(env, {"NO_PROXY", "no_proxy"})) ReadNoProxy(no_proxy->second);
  if (const auto file = FirstSet(env, {"SSL_CERT_FILE"})) cert_file_ = file->second;
  if (const auto dir = FirstSet(env, {"SSL_CERT_DIR"})) cert_dir_ = dir->second;
}

void NetworkSettings::ReadNoProxy(const std::string& list) {
  std::string_view rest = list;
  while (!rest.empty()) {
    const std::size_t comma = rest.find(',');
    const std::string entry = AsciiLower(TrimSpace(rest.substr(0, comma)));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") {
      exempt_all_ = true;
      return;
    }
    if (const std::size_t slash = entry.find('/'); slash != std::string::npos) {  // a network
      std::optional<Address> net = ParseAddress(entry.substr(0, slash));
      const std::string bits = entry.substr(slash + 1);
      if (!net || !IsDecimal(bits) || bits.size() > 3) continue;
      const bool v4 = entry.find(':') == std::string::npos;
      const int prefix = std::atoi(bits.c_str());
      if (prefix > (v4 ? 32 : 128)) continue;
      address_rules_.push_back({*net, v4 ? prefix + 96 : prefix, {}});
      continue;
    }
    std::string host, port;
    if (!SplitHostPort(entry, host, port) || host.empty()) continue;
    if (std::optional<Address> address = ParseAddress(host)) {
      address_rules_.push_back({*address, 128, port});
      continue;
    }
    // "example.com" exempts itself and its subdomains; ".example.com" and "*.example.com" only
    // its subdomains.
    std::string_view name = host;
    if (name.starts_with("*.")) name.remove_prefix(1);
    DomainRule rule{.suffix = std::string(name), .itself = !name.starts_with('.'), .port = port};
    if (rule.itself) rule.suffix = "." + rule.suffix;
    if (rule.suffix.size() > 1) domain_rules_.push_back(std::move(rule));
  }
}

bool NetworkSettings::Exempt(const Target& t) const {
  if (exempt_all_) return true;
  const auto port_matches = [&](const std::string& port) { return port.empty() || port == t.port; };
  if (std::optional<Address> address = ParseAddress(t.host)) {
    for (const AddressRule& rule : address_rules_) {
      if (SamePrefix(*address, rule.address, rule.prefix_bits) && port_matches(rule.port)) {
        return true;
      }
    }
  }
  return std::ranges::any_of(domain_rules_, [&](const DomainRule& rule) {
    const bool host_matches =
        t.host.ends_with(rule.suffix) ||
        (rule.itself && std::string_view(t.host) == std::string_view(rule.suffix).substr(1));
    return host_matches && port_matches(rule.port);
  });
}

Result<std::string> NetworkSettings::ProxyFor(const std::string& url) const {
  Result<Target> target = TargetOf(url);
  if (!target) return Fail(Error::Wrap("parse URL", target.error()));
  // Loopback traffic stays on this machine, whatever the variables say.
  if (url::IsLoopbackHost(target->host)) return std::string();
  const Proxy& proxy = target->scheme == "https" ? https_proxy_ : http_proxy_;
  if (proxy.url.empty() && !proxy.error) return std::string();
  if (Exempt(*target)) return std::string();
  if (proxy.error) return Fail(*proxy.error);
  return proxy.url;
}

Status NetworkSettings::Apply(CURL* easy, const std::string& url,
                              const std::string& ca_file) const {
  Result<std::string> proxy = ProxyFor(url);
  if (!proxy) return Fail(std::move(proxy).error());
  CURLcode rc = CURLE_OK;
  auto set = [&](CURLoption option, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(easy, option, value);
  };
  // An explicit proxy, "" included, and an explicit empty exemption list keep libcurl from reading
  // http_proxy, HTTPS_PROXY, ALL_PROXY and NO_PROXY itself.
  set(CURLOPT_PROXY, proxy->c_str());
  set(CURLOPT_NOPROXY, "");
  // Request headers (Authorization among them) go to the server only, never into a CONNECT.
  set(CURLOPT_HEADEROPT, CURLHEADER_SEPARATE);

  // When a store is named, it alone is trusted: the other location is cleared so that libcurl's
  // built-in default does not apply beside it.
  std::optional<std::pair<const char*, const char*>> store;
  const auto or_null = [](const std::string& s) { return s.empty() ? nullptr : s.c_str(); };
  if (!ca_file.empty()) {
    store = std::pair(ca_file.c_str(), nullptr);
  } else if (!cert_file_.empty() || !cert_dir_.empty()) {
    store = std::pair(or_null(cert_file_), or_null(cert_dir_));
  }
  if (store) {
    set(CURLOPT_CAINFO, store->first);
    set(CURLOPT_CAPATH, store->second);
    set(CURLOPT_PROXY_CAINFO, store->first);
    set(CURLOPT_PROXY_CAPATH, store->second);
  }
  set(CURLOPT_SSL_CTX_FUNCTION, &RequireSubjectAltName);
  // libcurl otherwise joins a name lookup still running on its resolver thread when the transfer
  // is removed: a cancelled request would wait for a slow DNS server to answer.
  set(CURLOPT_QUICK_EXIT, 1L);
  if (rc != CURLE_OK) return Fail(CurlError("set up connection", rc));
  return {};
}

bool TakeCnOnlyRefusal() { return std::exchange(refused_cn_only, false); }

}  // namespace platform::http::detail
