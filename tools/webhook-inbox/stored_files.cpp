/*
 * Opens entries of the inbox directory by name, tells which names can be a delivery's directory,
 * and turns such a name back into the delivery id by undoing its percent escapes.
 */
#include "stored_files.hpp"

#include <fcntl.h>

#include <algorithm>

namespace inbox {

std::optional<OpenFile> OpenAt(const platform::File& dir, const std::string& name, mode_t type) {
  const int flags = O_RDONLY | O_NOFOLLOW | (type == S_IFDIR ? O_DIRECTORY : 0);
  platform::Result<platform::File> file = dir.OpenAt(name, flags);
  if (!file) return std::nullopt;
  // The type is read from the open descriptor, so it describes the very file that is returned.
  platform::Result<struct stat> st = file->Stat();
  if (!st || (st->st_mode & S_IFMT) != type) return std::nullopt;
  return OpenFile{std::move(*file), *st};
}

bool IsDirName(std::string_view name) {
  if (name.empty() || name.size() > 255 || name[0] == '.') return false;
  return std::ranges::all_of(name, [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-' || c == '%';
  });
}

std::string DeliveryIdOf(std::string_view name) {
  const auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < name.size(); ++i) {
    // Only capital hex digits count: %3A gives 3 * 16 + 10 = 58, a colon, while %3a or a cut-off
    // %4 is kept as it stands.
    if (name[i] == '%' && i + 2 < name.size() && hex(name[i + 1]) >= 0 && hex(name[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(name[i + 1]) * 16 + hex(name[i + 2])));
      i += 2;
    } else {
      out.push_back(name[i]);
    }
  }
  return out;
}

}  // namespace inbox
