// URLs and queries: the parser, the query decoder and encoder, the two escapers, and the router's
// detection page URL built from an arbitrary base URL, camera id, source and cursor.
//
// The input is cut at line feeds: base URL, camera id, source, after_id, from_ms, limit (missing
// pieces are empty, numbers that do not parse are 0). Every piece, and the whole input, also goes
// through the escape and query round trips. Invariants:
// - QueryUnescape reverses QueryEscape and PathEscape, whose outputs hold only unreserved bytes
//   and upper-case "%XX" escapes (and "+" for QueryEscape);
// - EncodeQuery(ParseQuery(e)) == e for every e that EncodeQuery wrote, and decodes to the same
//   values;
// - a parsed URL's String() parses again into the same parts, and libcurl, which sends the
//   requests, reads the same scheme, user information, host and port from it (so the host that
//   the settings checks judge is the host that is contacted);
// - a destination URL that passes the check for plain http has a loopback host in libcurl's eyes;
// - the page URL fails exactly when the base URL does not parse, with an error text that never
//   repeats the input; otherwise it parses, keeps the base URL's scheme, user information, host,
//   port, fragment and other query keys, and carries the path and query keys of the request.
#include <arpa/inet.h>
#include <curl/curl.h>

#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.hpp"
#include "pelvane/router/feed.hpp"
#include "pelvane/router/records.hpp"
#include "pelvane/router/router.hpp"
#include "platform/text.hpp"
#include "platform/url.hpp"
#include "platform/url_check.hpp"

namespace {

namespace url = platform::url;

bool IsUnreserved(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// Only unreserved bytes, "%" with two upper-case hex digits, and "+" when `plus` allows it.
bool IsCleanEscape(std::string_view s, bool plus) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (IsUnreserved(c) || (plus && c == '+')) continue;
    if (c != '%' || s.size() - i < 3) return false;
    for (const char h : s.substr(i + 1, 2)) {
      if (!((h >= '0' && h <= '9') || (h >= 'A' && h <= 'F'))) return false;
    }
    i += 2;
  }
  return true;
}

void CheckEscapes(std::string_view s) {
  const std::string q = url::QueryEscape(s);
  FUZZ_CHECK(IsCleanEscape(q, true), q);
  const platform::Result<std::string> q_back = url::QueryUnescape(q);
  FUZZ_CHECK(q_back && *q_back == s, q);

  const std::string p = url::PathEscape(s);
  FUZZ_CHECK(IsCleanEscape(p, false), p);
  const platform::Result<std::string> p_back = url::QueryUnescape(p);
  FUZZ_CHECK(p_back && *p_back == s, p);
}

void CheckQuery(std::string_view raw) {
  const url::Values values = url::ParseQuery(raw);
  const std::string encoded = url::EncodeQuery(values);
  FUZZ_CHECK(url::ParseQuery(encoded) == values, encoded);
  FUZZ_CHECK(url::EncodeQuery(url::ParseQuery(encoded)) == encoded, encoded);
}

bool SameParts(const url::URL& a, const url::URL& b) {
  return a.scheme == b.scheme && a.has_authority == b.has_authority && a.user_info == b.user_info &&
         a.host == b.host && a.port == b.port && a.path == b.path && a.raw_query == b.raw_query &&
         a.fragment == b.fragment;
}

// The URL as libcurl reads it, or nullptr when libcurl refuses it.
using CurlURL = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;
CurlURL CurlParse(std::string_view raw) {
  CurlURL h(curl_url(), &curl_url_cleanup);
  FUZZ_CHECK(h != nullptr, "curl_url");
  if (curl_url_set(h.get(), CURLUPART_URL, std::string(raw).c_str(), CURLU_NON_SUPPORT_SCHEME) !=
      CURLUE_OK) {
    return CurlURL(nullptr, &curl_url_cleanup);
  }
  return h;
}

std::optional<std::string> CurlPart(const CurlURL& h, CURLUPart part) {
  char* out = nullptr;
  if (curl_url_get(h.get(), part, &out, 0) != CURLUE_OK) return std::nullopt;
  std::string text(out);
  curl_free(out);
  return text;
}

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The address of an IP literal (IPv6 in brackets, a zone after "%" ignored) in dotted or
// colon form; nullopt for a name.
std::optional<std::array<unsigned char, 16>> IPLiteral(std::string host) {
  std::array<unsigned char, 16> addr{};
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    host = host.substr(0, host.find('%'));
    if (inet_pton(AF_INET6, host.c_str(), addr.data()) == 1) return addr;
    return std::nullopt;
  }
  if (inet_pton(AF_INET, host.c_str(), addr.data()) == 1) return addr;
  return std::nullopt;
}

// Whether two host texts name the same host: equal but for letter case, or IP literals of the
// same address. libcurl writes some numeric hosts that inet_pton does not take ("127.1",
// "0x7f.1") as dotted IPv4; those count as names here, and our checks never take them for a
// loopback address, so libcurl reading them as an address is accepted.
bool SameHost(const std::string& ours, const std::string& curls) {
  if (AsciiLower(ours) == AsciiLower(curls)) return true;
  const auto a = IPLiteral(ours);
  const auto b = IPLiteral(curls);
  if (a && b) return *a == *b;
  return !a && b && curls.front() != '[';
}

std::string StripLeadingZeros(std::string_view digits) {
  while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
  return std::string(digits);
}

// libcurl reads the URL's authority as Parse does.
void CheckAgainstCurl(std::string_view raw, const url::URL& u) {
  const CurlURL h = CurlParse(raw);
  FUZZ_CHECK(h != nullptr, raw);  // Parse asks libcurl too
  FUZZ_CHECK(CurlPart(h, CURLUPART_SCHEME) == u.scheme, raw);
  if (u.host.empty()) {
    // libcurl skips a third slash ("http:///h/x" goes to h), where Parse, like Go's parser, sees
    // an empty host and the path "/h/x". Such a URL is never used: the settings checks refuse
    // it, and so does the HTTP client.
    FUZZ_CHECK(!url::IsHTTPURL(raw) && !url::IsSecureDestinationURL(raw), raw);
    return;
  }
  const std::optional<std::string> host = CurlPart(h, CURLUPART_HOST);
  FUZZ_CHECK(host && SameHost(u.host, *host), raw);
  const std::optional<std::string> port = CurlPart(h, CURLUPART_PORT);
  FUZZ_CHECK(port.has_value() == !u.port.empty(), raw);
  if (port) FUZZ_CHECK(StripLeadingZeros(*port) == StripLeadingZeros(u.port), raw);

  const std::optional<std::string> user = CurlPart(h, CURLUPART_USER);
  const std::optional<std::string> password = CurlPart(h, CURLUPART_PASSWORD);
  const std::optional<std::string> options = CurlPart(h, CURLUPART_OPTIONS);
  std::string curl_user_info = user.value_or("");
  if (options) curl_user_info += ";" + *options;
  if (password) curl_user_info += ":" + *password;
  FUZZ_CHECK(curl_user_info == u.user_info.value_or(""), raw);
}

// A URL that the destination check lets through over plain http names a loopback host for
// libcurl as well.
void CheckDestination(std::string_view raw) {
  if (!url::IsSecureDestinationURL(raw)) return;
  const std::string_view trimmed = platform::TrimSpace(raw);
  const CurlURL h = CurlParse(trimmed);
  FUZZ_CHECK(h != nullptr, raw);
  if (CurlPart(h, CURLUPART_SCHEME) == "https") return;
  const std::optional<std::string> host = CurlPart(h, CURLUPART_HOST);
  FUZZ_CHECK(host.has_value(), raw);
  if (AsciiLower(*host) == "localhost") return;
  const auto addr = IPLiteral(*host);
  FUZZ_CHECK(addr.has_value(), raw);
  static constexpr unsigned char kLoopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  const bool v6 = host->front() == '[';
  const bool loopback = v6 ? std::memcmp(addr->data(), kLoopback6, 16) == 0 ||
                                 (std::memcmp(addr->data(), kMapped, 12) == 0 && (*addr)[12] == 127)
                           : (*addr)[0] == 127;
  FUZZ_CHECK(loopback, raw);
}

void CheckParse(std::string_view raw) {
  const platform::Result<url::URL> u = url::Parse(raw);
  if (!u) return;
  const std::string text = u->String();
  const platform::Result<url::URL> again = url::Parse(text);
  FUZZ_CHECK(again && SameParts(*u, *again), text);
  if (u->has_authority) CheckAgainstCurl(raw, *u);

  const std::string redacted = u->Redacted();
  const platform::Result<url::URL> r = url::Parse(redacted);
  FUZZ_CHECK(r.has_value(), redacted);
  if (u->user_info && u->user_info->find(':') != std::string::npos) {
    FUZZ_CHECK(r->user_info && r->user_info->ends_with(":xxxxx") &&
                   r->user_info->find(':') == u->user_info->find(':'),
               redacted);
  } else {
    FUZZ_CHECK(redacted == text, redacted);
  }
}

// The texts a URL parse may fail with: the parser's own fixed sentences and libcurl's URL error
// texts. None of them quotes the URL, so neither can a password.
const std::set<std::string>& ParseErrorTexts() {
  static const std::set<std::string> texts = [] {
    std::set<std::string> t = {
        "invalid control character or space in URL",
        "missing protocol scheme",
        "invalid URL escape in fragment",
        "invalid URL escape in user information",
        "missing ']' in host",
        "invalid character after IPv6 host",
        "invalid URL escape in host",
        "invalid port",
        "invalid URL escape in path",
        "out of memory",
    };
    for (int code = 0; code <= CURLUE_LAST; ++code) {
      t.insert(curl_url_strerror(static_cast<CURLUcode>(code)));
    }
    return t;
  }();
  return texts;
}

std::int64_t Number(std::string_view s) {
  std::int64_t v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

std::string_view CutTrailingSlashes(std::string_view s) {
  while (s.ends_with('/')) s.remove_suffix(1);
  return s;
}

void CheckDetectionsURL(const std::vector<std::string_view>& pieces) {
  const auto piece = [&](std::size_t i) {
    return i < pieces.size() ? std::string(pieces[i]) : std::string();
  };
  router::Router r;
  r.ZanthBaseURL = piece(0);
  r.CameraID = piece(1);
  r.Source = piece(2);
  router::Cursor cursor;
  cursor.AfterID = piece(3);
  cursor.FromMS = Number(piece(4));
  const std::int64_t limit = Number(piece(5));

  const platform::Result<std::string> got = router::detail::detectionsURL(r, cursor, limit);
  const platform::Result<url::URL> base = url::Parse(CutTrailingSlashes(r.ZanthBaseURL));
  if (!base) {
    FUZZ_CHECK(!got, r.ZanthBaseURL);
    const std::string& message = got.error().Message();
    constexpr std::string_view kPrefix = "parse zanth_base_url: ";
    FUZZ_CHECK(
        message.starts_with(kPrefix) && ParseErrorTexts().contains(message.substr(kPrefix.size())),
        message);
    return;
  }
  FUZZ_CHECK(got.has_value(), r.ZanthBaseURL);

  const platform::Result<url::URL> u = url::Parse(*got);
  FUZZ_CHECK(u.has_value(), *got);
  FUZZ_CHECK(u->scheme == base->scheme && u->has_authority == base->has_authority &&
                 u->user_info == base->user_info && u->host == base->host &&
                 u->port == base->port && u->fragment == base->fragment,
             *got);
  FUZZ_CHECK(u->path == std::string(CutTrailingSlashes(base->path)) + "/api/plugin/detections/" +
                            url::PathEscape(r.CameraID),
             *got);

  url::Values want = url::ParseQuery(base->raw_query);
  want["cursor"] = {"ingest"};
  want["from"] = {std::to_string(cursor.FromMS)};
  want["limit"] = {std::to_string(limit)};
  want["order"] = {"asc"};
  if (!cursor.AfterID.empty()) want["after_id"] = {cursor.AfterID};
  if (const std::string_view source = platform::TrimSpace(r.Source); !source.empty()) {
    want["source"] = {std::string(source)};
  }
  FUZZ_CHECK(url::ParseQuery(u->raw_query) == want, *got);
  FUZZ_CHECK(u->raw_query == url::EncodeQuery(want), *got);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::Bytes(data, size);
  const std::vector<std::string_view> pieces = fuzz::Split(input, '\n');
  CheckEscapes(input);
  CheckQuery(input);
  CheckParse(input);
  for (const std::string_view p : pieces) {
    CheckEscapes(p);
    CheckQuery(p);
    CheckParse(p);
    CheckDestination(p);
  }
  CheckDetectionsURL(pieces);
  return 0;
}
