/*
 * Decides where the polling of a camera's detection feed resumes, and stores that position.
 * LoadCursor reads the file, holds its time and id to the detail checks and only then compares the
 * feeds. SaveCursor hands the cursor to the atomic JSON writer under the same label that prefixes
 * the read errors.
 */
#include "cursor.hpp"

#include <limits>

#include "sidecar/state_file.hpp"

namespace router {
namespace {

constexpr std::string_view kLabel = "cursor";

}  // namespace

namespace detail {

bool IsValidCursorID(std::string_view id) {
  bool negative = false;
  if (!id.empty() && (id.front() == '+' || id.front() == '-')) {
    negative = id.front() == '-';
    id.remove_prefix(1);
  }
  if (id.empty()) return false;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  std::uint64_t v = 0;
  for (char c : id) {
    if (c < '0' || c > '9') return false;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // The bound is tested before multiplying, so v cannot overflow. After 922337203685477580 a
    // digit 7 passes, since (kMax - 7) / 10 is that same number; for a digit 8 the quotient is one
    // less, and the id is refused.
    if (v > (kMax - digit) / 10) return false;
    v = v * 10 + digit;
  }
  return !negative && v > 0;
}

bool IsValidCursorTime(std::int64_t time_ms) { return time_ms >= 0; }

}  // namespace detail

Cursor NewCursor(std::string_view camera_id, std::string_view source, std::int64_t from_ms) {
  return Cursor{.Binding = sidecar::NewDetectionFeedBinding(camera_id, source),
                .FromMS = from_ms,
                .AfterID = {},
                .Cooldown = {}};
}

platform::Result<Cursor> LoadCursor(std::string_view path, std::string_view camera_id,
                                    std::string_view source, std::int64_t initial_from_ms) {
  const sidecar::FeedBinding expected = sidecar::NewDetectionFeedBinding(camera_id, source);
  Cursor stored;
  auto found = sidecar::LoadJSON(path, kLabel, stored);
  if (!found) return platform::Fail(std::move(found).error());
  if (initial_from_ms < 0) return platform::Fail("initial from_ms must be non-negative");
  if (!*found) return NewCursor(camera_id, source, initial_from_ms);
  if (!detail::IsValidCursorTime(stored.FromMS)) {
    return platform::Fail("decode cursor: from_ms must be non-negative");
  }
  // An empty id means that no detection has been passed yet; it must skip the check, which refuses
  // empty text.
  if (!stored.AfterID.empty() && !detail::IsValidCursorID(stored.AfterID)) {
    return platform::Fail("decode cursor: after_id must be a positive integer string");
  }
  // A file holding just {} gets this far with a default binding, which does not match, so it
  // yields a fresh cursor.
  if (stored.Binding.Matches(expected)) return stored;
  return NewCursor(camera_id, source, initial_from_ms);
}

platform::Status SaveCursor(std::string_view path, const Cursor& cursor) {
  return sidecar::SaveJSONAtomic(path, kLabel, cursor);
}

}  // namespace router
