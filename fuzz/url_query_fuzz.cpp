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
// - a parsed URL's String() parses again into the same parts;
// - the page URL fails exactly when the base URL does not parse, with an error text that never
//   repeats the input; otherwise it parses, keeps the base URL's scheme, user information, host,
//   port, fragment and other query keys, and carries the path and query keys of the request.
#include <curl/curl.h>

#include <charconv>
#include <cstddef>
#include <cstdint>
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

void CheckParse(std::string_view raw) {
  const platform::Result<url::URL> u = url::Parse(raw);
  if (!u) return;
  const std::string text = u->String();
  const platform::Result<url::URL> again = url::Parse(text);
  FUZZ_CHECK(again && SameParts(*u, *again), text);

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
  }
  CheckDetectionsURL(pieces);
  return 0;
}
