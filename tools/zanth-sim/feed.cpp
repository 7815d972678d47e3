/*
 * Keeps detections in a sorted vector and finds the start of a page by binary search. Add and the
 * resuming branch of Page order rows through the same Compare, time first and CompareIds second. A
 * reader can therefore hand back the time and id of its last row and continue right behind it.
 */
#include "feed.hpp"

#include <algorithm>

namespace zanth_sim {
namespace {

// An empty id does not count as decimal, so it sorts with the ids that go by bytes.
bool IsDecimal(std::string_view id) {
  return !id.empty() &&
         std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string_view StripZeros(std::string_view digits) {
  const std::size_t first = digits.find_first_not_of('0');
  return first == std::string_view::npos ? std::string_view() : digits.substr(first);
}

// Orders rows, and a (time, id) position against rows.
struct Position {
  std::int64_t time_ms;
  std::string_view id;
};

std::strong_ordering Compare(Position a, Position b) {
  if (const auto c = a.time_ms <=> b.time_ms; c != 0) return c;
  return CompareIds(a.id, b.id);
}

Position Of(const router::Detection& d) { return {d.TimeMS, d.ID}; }

}  // namespace

std::strong_ordering CompareIds(std::string_view a, std::string_view b) {
  const bool da = IsDecimal(a);
  const bool db = IsDecimal(b);
  if (da != db) return da ? std::strong_ordering::less : std::strong_ordering::greater;
  if (da) {
    // Without leading zeros the longer number is the larger, so "10" follows "9" without any
    // conversion that could overflow; "000" strips to nothing and ranks lowest.
    const std::string_view va = StripZeros(a);
    const std::string_view vb = StripZeros(b);
    if (const auto c = va.size() <=> vb.size(); c != 0) return c;
    if (const auto c = va <=> vb; c != 0) return c;
  }
  return a <=> b;
}

void DetectionFeed::Add(router::Detection d) {
  const auto at = std::upper_bound(
      rows_.begin(), rows_.end(), Of(d),
      [](Position p, const router::Detection& row) { return Compare(p, Of(row)) < 0; });
  rows_.insert(at, std::move(d));
}

std::vector<router::Detection> DetectionFeed::Page(const PageQuery& q) const {
  std::vector<router::Detection>::const_iterator it;
  if (q.after_id.empty()) {
    it = std::lower_bound(
        rows_.begin(), rows_.end(), q.from,
        [](const router::Detection& row, std::int64_t from) { return row.TimeMS < from; });
  } else {
    // The named row need not exist: the search lands just behind the place where it would stand.
    it = std::upper_bound(
        rows_.begin(), rows_.end(), Position{q.from, q.after_id},
        [](Position p, const router::Detection& row) { return Compare(p, Of(row)) < 0; });
  }
  std::vector<router::Detection> page;
  // The limit counts matching rows, so with a source filter the scan may pass many more.
  for (; it != rows_.end() && page.size() < q.limit; ++it) {
    if (q.source.empty() || it->Source == q.source) page.push_back(*it);
  }
  return page;
}

}  // namespace zanth_sim
