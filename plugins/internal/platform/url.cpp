#include "url.hpp"

#include <arpa/inet.h>

#include <array>
#include <cstring>

#include "curl_handles.hpp"
#include "text.hpp"
#include "url_check.hpp"

namespace platform::url {

namespace {

constexpr char kUpperHex[] = "0123456789ABCDEF";

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsUnreserved(char c) {
  return IsAlpha(c) || IsAsciiDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

void AppendEscaped(std::string& out, unsigned char b) {
  out += '%';
  out += kUpperHex[b >> 4];
  out += kUpperHex[b & 0xF];
}

// True when every "%" in `s` starts a two-digit hex escape.
bool EscapesAreWellFormed(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size() || HexValue(s[i + 1]) < 0 || HexValue(s[i + 2]) < 0) return false;
    i += 2;
  }
  return true;
}

Status SplitAuthority(std::string_view authority, URL& u) {
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    u.user_info = std::string(authority.substr(0, at));
    authority.remove_prefix(at + 1);
    if (!EscapesAreWellFormed(*u.user_info)) return Fail("invalid URL escape in user information");
  }
  std::string_view port_part;
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return Fail("missing ']' in host");
    u.host = std::string(authority.substr(0, close + 1));
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return Fail("invalid character after IPv6 host");
    port_part = rest;
    if (!EscapesAreWellFormed(u.host)) return Fail("invalid URL escape in host");
  } else {
    const std::size_t colon = authority.rfind(':');
    u.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port_part = authority.substr(colon);
    // Escapes in a host name would let a text name one host and reach another.
    if (u.host.find('%') != std::string::npos) return Fail("invalid URL escape in host");
  }
  if (!port_part.empty()) {
    port_part.remove_prefix(1);  // ':'
    for (char c : port_part) {
      if (!IsAsciiDigit(c)) return Fail("invalid port");
    }
    u.port = std::string(port_part);
  }
  return {};
}

// Checks that libcurl accepts the URL as one it can send to.
Status CheckWithCurl(const std::string& text) {
  detail::UrlHandle h(curl_url());
  if (!h) return Fail("out of memory");
  if (CURLUcode rc = curl_url_set(h.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
      rc != CURLUE_OK) {
    return Fail(detail::CurlError("", rc));
  }
  return {};
}

}  // namespace

std::string URL::HostPort() const { return port.empty() ? host : host + ":" + port; }

std::string URL::Hostname() const {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    return host.substr(1, host.size() - 2);
  }
  return host;
}

std::string URL::String() const {
  std::string out = scheme + ":";
  if (has_authority) {
    out += "//";
    if (user_info) out += *user_info + "@";
    out += HostPort();
    if (!path.empty() && path.front() != '/') out += '/';
  }
  out += path;
  if (!raw_query.empty()) out += "?" + raw_query;
  if (!fragment.empty()) out += "#" + fragment;
  return out;
}

std::string URL::Redacted() const {
  if (!user_info) return String();
  URL copy = *this;
  if (const std::size_t colon = user_info->find(':'); colon != std::string::npos) {
    copy.user_info = user_info->substr(0, colon) + ":xxxxx";
  }
  return copy.String();
}

Result<URL> Parse(std::string_view raw) {
  for (char c : raw) {
    const auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b == 0x7F) return Fail("invalid control character or space in URL");
  }
  URL u;
  const std::size_t colon = raw.find(':');
  if (colon == std::string_view::npos || colon == 0 || !IsAlpha(raw[0])) {
    return Fail("missing protocol scheme");
  }
  for (char c : raw.substr(0, colon)) {
    if (!IsAlpha(c) && !IsAsciiDigit(c) && c != '+' && c != '-' && c != '.') {
      return Fail("missing protocol scheme");
    }
  }
  u.scheme = AsciiLower(raw.substr(0, colon));
  std::string_view rest = raw.substr(colon + 1);

  if (const std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
    u.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
    if (!EscapesAreWellFormed(u.fragment)) return Fail("invalid URL escape in fragment");
  }
  if (const std::size_t q = rest.find('?'); q != std::string_view::npos) {
    u.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const std::size_t slash = rest.find('/');
    u.has_authority = true;
    PLATFORM_RETURN_IF_ERROR(SplitAuthority(rest.substr(0, slash), u));
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  u.path = std::string(rest);
  if (!EscapesAreWellFormed(u.path)) return Fail("invalid URL escape in path");

  if (u.has_authority) PLATFORM_RETURN_IF_ERROR(CheckWithCurl(std::string(raw)));
  return u;
}

Result<std::string> ResolveReference(std::string_view base, std::string_view ref) {
  detail::UrlHandle h(curl_url());
  if (!h) return Fail("out of memory");
  const std::string base_text(base), ref_text(ref);
  if (CURLUcode rc = curl_url_set(h.get(), CURLUPART_URL, base_text.c_str(), 0); rc != CURLUE_OK) {
    return Fail(detail::CurlError("parse base URL", rc));
  }
  if (CURLUcode rc =
          curl_url_set(h.get(), CURLUPART_URL, ref_text.c_str(), CURLU_NON_SUPPORT_SCHEME);
      rc != CURLUE_OK) {
    return Fail(detail::CurlError("parse reference", rc));
  }
  char* out = nullptr;
  if (CURLUcode rc = curl_url_get(h.get(), CURLUPART_URL, &out, 0); rc != CURLUE_OK) {
    return Fail(detail::CurlError("resolve reference", rc));
  }
  detail::CurlString owned(out);
  return std::string(owned.get());
}

std::string PathEscape(std::string_view segment) {
  std::string out;
  out.reserve(segment.size());
  for (char c : segment) {
    if (IsUnreserved(c)) {
      out += c;
    } else {
      AppendEscaped(out, static_cast<unsigned char>(c));
    }
  }
  return out;
}

std::string QueryEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (IsUnreserved(c)) {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      AppendEscaped(out, static_cast<unsigned char>(c));
    }
  }
  return out;
}

Result<std::string> QueryUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      if (i + 2 >= s.size() || HexValue(s[i + 1]) < 0 || HexValue(s[i + 2]) < 0) {
        return Fail("invalid URL escape");
      }
      out += static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

Values ParseQuery(std::string_view raw_query) {
  Values values;
  while (!raw_query.empty()) {
    const std::size_t amp = raw_query.find('&');
    std::string_view pair = raw_query.substr(0, amp);
    raw_query = amp == std::string_view::npos ? std::string_view() : raw_query.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    const std::size_t eq = pair.find('=');
    Result<std::string> key = QueryUnescape(pair.substr(0, eq));
    Result<std::string> value =
        QueryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!key || !value) continue;
    values[std::move(*key)].push_back(std::move(*value));
  }
  return values;
}

std::string EncodeQuery(const Values& values) {
  std::string out;
  for (const auto& [key, list] : values) {
    const std::string escaped_key = QueryEscape(key);
    for (const std::string& value : list) {
      if (!out.empty()) out += '&';
      out += escaped_key;
      out += '=';
      out += QueryEscape(value);
    }
  }
  return out;
}

namespace {

// The URL when it parses and has a host part; the scheme is lower case.
std::optional<URL> ParseWithHost(std::string_view raw) {
  Result<URL> u = Parse(TrimSpace(raw));
  if (!u || u->HostPort().empty()) return std::nullopt;
  return std::move(*u);
}

}  // namespace

bool IsLoopbackHost(std::string_view host_view) {
  const std::string host(host_view);
  if (AsciiLower(host) == "localhost") return true;
  std::array<unsigned char, 16> addr{};
  if (inet_pton(AF_INET, host.c_str(), addr.data()) == 1) return addr[0] == 127;
  if (inet_pton(AF_INET6, host.c_str(), addr.data()) != 1) return false;
  static constexpr std::array<unsigned char, 16> kLoopback6 = {0, 0, 0, 0, 0, 0, 0, 0,
                                                               0, 0, 0, 0, 0, 0, 0, 1};
  static constexpr std::array<unsigned char, 12> kMappedPrefix = {0, 0, 0, 0, 0,    0,
                                                                  0, 0, 0, 0, 0xFF, 0xFF};
  if (addr == kLoopback6) return true;
  return std::memcmp(addr.data(), kMappedPrefix.data(), kMappedPrefix.size()) == 0 &&
         addr[12] == 127;
}

bool IsHTTPURL(std::string_view raw) {
  std::optional<URL> u = ParseWithHost(raw);
  return u && (u->scheme == "http" || u->scheme == "https");
}

bool IsSecureDestinationURL(std::string_view raw) {
  std::optional<URL> u = ParseWithHost(raw);
  if (!u) return false;
  if (u->scheme == "https") return true;
  if (u->scheme != "http") return false;
  return IsLoopbackHost(u->Hostname());
}

}  // namespace platform::url
