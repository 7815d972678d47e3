/*
 * Holds detection rows, by time and then id as long as ordered_ is true, and cuts pages out of
 * them from a given position. Add inserts a row at its place; Append takes rows as they come and
 * clears ordered_ once one sorts before its predecessor. From then on Add appends too, and Page
 * scans from the front instead of using a binary search.
 */
#include "feed.hpp"

#include <algorithm>
#include <functional>

#include "platform/text.hpp"

namespace zanth_feed {
namespace {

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

// Whether `row` lies at or after the position that `q` names.
bool From(const PageQuery& q, const router::Detection& row) {
  // Without an id the time bound is inclusive; with one, the row at the position itself is left
  // out, so the next page does not repeat it.
  if (q.after_id.empty()) return row.TimeMS >= q.from;
  return Compare(Of(row), Position{q.from, q.after_id}) > 0;
}

}  // namespace

std::strong_ordering CompareIds(std::string_view a, std::string_view b) {
  const bool da = platform::IsDecimal(a);
  const bool db = platform::IsDecimal(b);
  if (da != db) return da ? std::strong_ordering::less : std::strong_ordering::greater;
  if (da) {
    // Once leading zeros are gone the longer number is the larger, so 9 sorts before 10 and no
    // integer type can overflow.
    const std::string_view va = StripZeros(a);
    const std::string_view vb = StripZeros(b);
    if (const auto c = va.size() <=> vb.size(); c != 0) return c;
    if (const auto c = va <=> vb; c != 0) return c;
  }
  // Equal values such as 007 and 7 are told apart by bytes, so only identical ids compare equal.
  return a <=> b;
}

void DetectionFeed::Add(router::Detection d) {
  if (!ordered_) {
    rows_.push_back(std::move(d));
    return;
  }
  // upper_bound puts the row after those with an equal position.
  const auto at = std::upper_bound(
      rows_.begin(), rows_.end(), Of(d),
      [](Position p, const router::Detection& row) { return Compare(p, Of(row)) < 0; });
  rows_.insert(at, std::move(d));
}

void DetectionFeed::Append(router::Detection d) {
  if (!rows_.empty() && Compare(Of(d), Of(rows_.back())) < 0) ordered_ = false;
  rows_.push_back(std::move(d));
}

std::vector<router::Detection> DetectionFeed::Page(const PageQuery& q) const {
  const auto from = [&q](const router::Detection& row) { return From(q, row); };
  // In order, the rows before the position come first: a binary search finds the start.
  const auto it = ordered_ ? std::partition_point(rows_.begin(), rows_.end(), std::not_fn(from))
                           : std::find_if(rows_.begin(), rows_.end(), from);
  std::vector<router::Detection> page;
  for (auto row = it; row != rows_.end() && page.size() < q.limit; ++row) {
    if (q.source.empty() || row->Source == q.source) page.push_back(*row);
  }
  return page;
}

}  // namespace zanth_feed
