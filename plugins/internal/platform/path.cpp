/*
 * Builds and splits "/" separated paths by text alone. CleanPath makes one pass over the elements
 * and uses its output as a stack; JoinPath concatenates and hands it the result, while DirPath and
 * SiblingPath cut the text without cleaning it.
 */
#include "path.hpp"

#include <algorithm>
#include <cstddef>

namespace platform {

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  std::string out;
  out.reserve(path.size());
  // `out` never shrinks below `floor`: the root, or the leading ".." elements of a relative path.
  std::size_t floor = 0;
  if (rooted) {
    out.push_back('/');
    floor = 1;
  }
  std::size_t r = 0;
  const std::size_t n = path.size();
  while (r < n) {
    // With no separator left, find returns npos and min gives n, so r becomes n + 1 and the loop
    // ends.
    const std::size_t end = std::min(path.find('/', r), n);
    const std::string_view elem = path.substr(r, end - r);
    r = end + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      if (out.size() > floor) {
        // Drop the last element and the separator before it.
        std::size_t w = out.size() - 1;
        while (w > floor && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out.append("..");
        // Raising the floor makes this ".." permanent: in "../a/../.." the third element removes
        // only "a", and the fourth is appended, giving "../..".
        floor = out.size();
      }
      continue;
    }
    if (out.size() != (rooted ? 1u : 0u)) out.push_back('/');
    out.append(elem);
  }
  if (out.empty()) return ".";
  return out;
}

std::string JoinPath(std::initializer_list<std::string_view> elems) {
  std::string joined;
  bool any = false;
  for (std::string_view e : elems) {
    if (e.empty()) continue;
    if (any) joined.push_back('/');
    joined.append(e);
    any = true;
  }
  if (!any) return "";
  return CleanPath(joined);
}

std::string DirPath(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  std::string_view dir = path.substr(0, slash);
  while (!dir.empty() && dir.back() == '/') dir.remove_suffix(1);
  // For "//cursor.json" the cut leaves "/", which is stripped to nothing, so the root is returned.
  return dir.empty() ? "/" : std::string(dir);
}

std::string SiblingPath(std::string_view path, std::string_view name) {
  std::string out = DirPath(path);
  if (out == ".") return std::string(name);
  if (out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

}  // namespace platform
