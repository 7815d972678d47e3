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

// The directory that holds the last element of `path`: everything before that element, without
// the separators that end it; "." when `path` has no separator, "/" when only the root is left.
// Not cleaned, so that it names the same directory as the path itself even when an element before
// a ".." is a symbolic link. Examples: "/var/lib/plugin/cursor.json" -> "/var/lib/plugin",
// "cursor.json" -> ".", "/cursor.json" -> "/", "a/../b//c" -> "a/../b".
std::string DirPath(std::string_view path);

// `name` in the directory that holds the last element of `path` (DirPath), not cleaned either:
// {"/var/lib/plugin/cursor.json", ".tmp"} -> "/var/lib/plugin/.tmp", {"cursor.json", ".tmp"} ->
// ".tmp".
std::string SiblingPath(std::string_view path, std::string_view name);

}  // namespace platform
