#include "cursor.hpp"

#include <limits>

#include "sidecar/state_file.hpp"

namespace router {
namespace {

constexpr std::string_view kLabel = "cursor";

// Whether `text` is a base-10 integer from 1 to the int64 maximum: an optional sign, then digits
// only.
bool IsPositiveInteger(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return false;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (v > (kMax - digit) / 10) return false;
    v = v * 10 + digit;
  }
  return !negative && v > 0;
}

}  // namespace

Cursor NewCursor(std::string_view camera_id, std::string_view source, std::int64_t from_ms) {
  return Cursor{.Binding = sidecar::NewDetectionFeedBinding(camera_id, source),
                .FromMS = from_ms,
                .AfterID = {}};
}

platform::Result<Cursor> LoadCursor(std::string_view path, std::string_view camera_id,
                                    std::string_view source, std::int64_t initial_from_ms) {
  const sidecar::FeedBinding expected = sidecar::NewDetectionFeedBinding(camera_id, source);
  Cursor stored;
  auto found = sidecar::LoadJSON(path, kLabel, stored);
  if (!found) return platform::Fail(std::move(found).error());
  if (initial_from_ms < 0) return platform::Fail("initial from_ms must be non-negative");
  if (!*found) return NewCursor(camera_id, source, initial_from_ms);
  if (stored.FromMS < 0) return platform::Fail("decode cursor: from_ms must be non-negative");
  if (!stored.AfterID.empty() && !IsPositiveInteger(stored.AfterID)) {
    return platform::Fail("decode cursor: after_id must be a positive integer string");
  }
  if (stored.Binding.Matches(expected)) return stored;
  return NewCursor(camera_id, source, initial_from_ms);
}

platform::Status SaveCursor(std::string_view path, const Cursor& cursor) {
  return sidecar::SaveJSONAtomic(path, kLabel, cursor);
}

}  // namespace router
