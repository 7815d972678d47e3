// Lexical file-path helpers for Unix paths ("/" separated). They look only at the text: nothing
// touches the file system, so symbolic links are not resolved.
//
// Thread safety: every function is pure.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace platform {

// The shortest path lexically equal to `path`: repeated separators and "." elements removed, each
// ".." removed with the element before it, ".." directly after the root dropped, leading ".." of
// a relative path kept, no trailing separator except for the root itself. An empty result is ".".
// Examples: "a//b/./c/.." -> "a/b", "/../x" -> "/x", "../a/../.." -> "../..", "" -> ".".
std::string CleanPath(std::string_view path);

// The non-empty elements joined by "/" and cleaned; "" when every element is empty.
// Examples: {"/var/lib/plugin/", "cursor.json"} -> "/var/lib/plugin/cursor.json",
// {".", "cursor.json"} -> "cursor.json".
std::string JoinPath(std::initializer_list<std::string_view> elems);

}  // namespace platform
