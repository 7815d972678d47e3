// URLs: split into parts as written, reassembled, resolved against a base; path-segment and
// query-component escaping; query decoding into keys with lists of values and encoding with
// sorted keys.
//
// Parts keep their percent-escapes, so a caller that builds a path appends PathEscape()d segments
// to `path` and String() gives the URL to send.
//
// Thread safety: every function is pure; URL is a plain value.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"

namespace platform::url {

// scheme ":" ["//" [user_info "@"] host [":" port]] path ["?" raw_query] ["#" fragment]
struct URL {
  std::string scheme;                    // lower case
  bool has_authority = false;            // "//" followed the scheme
  std::optional<std::string> user_info;  // before "@", as written; nullopt without "@"
  std::string host;                      // as written: case kept, IPv6 literals in brackets
  std::string port;                      // decimal digits, empty when absent
  std::string path;                      // as written, percent-escapes kept
  std::string raw_query;                 // without "?", as written
  std::string fragment;                  // without "#", as written

  // host, then ":" and the port when there is one.
  std::string HostPort() const;
  // The host without the brackets of an IPv6 literal.
  std::string Hostname() const;
  // The URL text; "?" and "#" only when the query or fragment is not empty.
  std::string String() const;
  // String() with the password of the user information replaced by "xxxxx", for messages.
  std::string Redacted() const;
};

// Splits an absolute URL (RFC 3986). Fails on control bytes, spaces, a missing scheme, a port that
// is not decimal, a malformed percent-escape outside the query, and on what libcurl would refuse
// to send when the URL has an authority. Error texts never repeat the URL.
Result<URL> Parse(std::string_view raw);

// The absolute URL that `ref` (absolute, or relative such as "../x?y=1" or "/x") names when found
// in a resource at the absolute URL `base`; dot segments are resolved. A relative reference keeps
// the base's user information.
Result<std::string> ResolveReference(std::string_view base, std::string_view ref);

// Escapes one path segment: letters, digits, "-", ".", "_" and "~" stay; every other byte becomes
// "%" and two upper-case hex digits.
std::string PathEscape(std::string_view segment);

// Escapes a query key or value: letters, digits, "-", "_", "." and "~" stay, the space becomes
// "+", every other byte "%" and two upper-case hex digits.
std::string QueryEscape(std::string_view s);

// Reverses QueryEscape: "+" is a space, "%" and two hex digits a byte. Fails on a "%" that is not
// followed by two hex digits.
Result<std::string> QueryUnescape(std::string_view s);

// Query keys in ascending byte order, each with its values in the order they came.
using Values = std::map<std::string, std::vector<std::string>>;

// Decodes "k=v&k2=v2". A pair without "=" has an empty value; empty pairs are skipped; a pair
// holding ";" or a malformed escape is dropped.
Values ParseQuery(std::string_view raw_query);

// "k=v" pairs joined by "&", keys in ascending byte order, keys and values QueryEscape()d. Empty
// for no values.
std::string EncodeQuery(const Values& values);

}  // namespace platform::url
