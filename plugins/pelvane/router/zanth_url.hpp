// URLs of the Zanth server's plugin API as the feed and clip requests build them: the base URL's
// own path and query kept, an operation path appended, some query keys set.
//
// Thread safety: pure functions.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.hpp"

namespace router::detail {

// The base URL with every trailing "/" cut and `path` appended to its own path (whose trailing "/"
// are cut too). The base URL's query is decoded (pairs that cannot be decoded are dropped), each
// key of `set` replaces every value that key held, and the query is encoded again with keys in
// ascending byte order. Scheme, user information, host, port and fragment stay as parsed.
// Fails with "parse zanth_base_url: <cause>".
platform::Result<std::string> ZanthURL(std::string_view base_url, std::string_view path,
                                       const std::vector<std::pair<std::string, std::string>>& set);

}  // namespace router::detail
