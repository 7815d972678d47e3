/*
 * Parses the base URL joined with the path, then decodes its query into a map, overwrites keys
 * there and encodes it back.
 */
#include "pelvane/router/zanth_url.hpp"

#include "platform/url.hpp"
#include "sidecar/runtime.hpp"

namespace router::detail {

platform::Result<std::string> ZanthURL(
    std::string_view base_url, std::string_view path,
    const std::vector<std::pair<std::string, std::string>>& set) {
  platform::Result<platform::url::URL> u = sidecar::ServerURL(base_url, path);
  if (!u) return platform::Fail(platform::Error::Wrap("parse zanth_base_url", u.error()));
  platform::url::Values query = platform::url::ParseQuery(u->raw_query);
  // Assigning a one-element list drops the key's earlier values; a key repeated in `set` keeps the
  // last.
  for (const auto& [key, value] : set) query[key] = {value};
  u->raw_query = platform::url::EncodeQuery(query);
  return u->String();
}

}  // namespace router::detail
