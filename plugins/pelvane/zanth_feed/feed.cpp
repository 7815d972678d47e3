/*
 * Turns the raw query of a page request into a checked PageQuery, and answers it from rows held in
 * memory. Both sides share one order, time first and then CompareIds, so the (from, after_id) of a
 * request marks an exact place between rows. DetectionFeed keeps its rows sorted while `ordered_`
 * holds, which lets Page find its start by binary search; once an Append breaks the order, Page
 * scans instead and Add stops looking for a place.
 */
#include "pelvane/zanth_feed/feed.hpp"

#include <algorithm>
#include <charconv>
#include <functional>
#include <optional>

#include "platform/json.hpp"
#include "platform/text.hpp"

namespace zanth_feed {
namespace {

// All of `s` as a decimal integer with an optional '-'; nullopt for anything else, or a value
// beyond 64 bits.
std::optional<std::int64_t> ParseInteger(std::string_view s) {
  std::int64_t value = 0;
  // from_chars stops at the first byte that it cannot use and still reports success: "1e3" gives 1
  // with `end` at the "e". Only the comparison of `end` with the end of the text refuses it.
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// A text of zeros only gives an empty view, so "0" and "000" have equal value and both sort below
// "1".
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

// The Position only views the row's ID, so it must not outlive the row or be used after the row is
// moved from.
Position Of(const router::Detection& d) { return {d.TimeMS, d.ID}; }

// Whether `row` lies at or after the position that `q` names.
bool From(const PageQuery& q, const router::Detection& row) {
  if (q.after_id.empty()) return row.TimeMS >= q.from;
  // Strictly greater, so the row that ended the previous page is not repeated. The named row need
  // not exist: after (2000, "5") the id "9" at 2000 still follows.
  return Compare(Of(row), Position{q.from, q.after_id}) > 0;
}

struct ErrorReply {
  std::string error;
};
constexpr auto JsonFields(std::type_identity<ErrorReply>) {
  return std::tuple{platform::json::Field("error", &ErrorReply::error)};
}

}  // namespace

std::strong_ordering CompareIds(std::string_view a, std::string_view b) {
  const bool da = platform::IsDecimal(a);
  const bool db = platform::IsDecimal(b);
  if (da != db) return da ? std::strong_ordering::less : std::strong_ordering::greater;
  if (da) {
    const std::string_view va = StripZeros(a);
    const std::string_view vb = StripZeros(b);
    // Without leading zeros the longer number is the larger one, and numbers of equal length
    // compare by bytes as by value. No conversion is needed, so ids of any length work: "9" is
    // below "10" because 1 digit is fewer than 2.
    if (const auto c = va.size() <=> vb.size(); c != 0) return c;
    if (const auto c = va <=> vb; c != 0) return c;
  }
  return a <=> b;
}

void DetectionFeed::Add(router::Detection d) {
  if (!ordered_) {
    rows_.push_back(std::move(d));
    return;
  }
  const auto at = std::upper_bound(
      rows_.begin(), rows_.end(), Of(d),
      [](Position p, const router::Detection& row) { return Compare(p, Of(row)) < 0; });
  // The move comes after the search, which compares against a view of d.ID.
  rows_.insert(at, std::move(d));
}

void DetectionFeed::Append(router::Detection d) {
  // An equal position keeps the feed ordered. Nothing sets the flag back to true, so one row out
  // of order changes Add and Page for the rest of the feed's life.
  if (!rows_.empty() && Compare(Of(d), Of(rows_.back())) < 0) ordered_ = false;
  rows_.push_back(std::move(d));
}

std::vector<router::Detection> DetectionFeed::Page(const PageQuery& q) const {
  const auto from = [&q](const router::Detection& row) { return From(q, row); };
  // In order, the rows before the position come first: a binary search finds the start.
  const auto it = ordered_ ? std::partition_point(rows_.begin(), rows_.end(), std::not_fn(from))
                           : std::find_if(rows_.begin(), rows_.end(), from);
  std::vector<router::Detection> page;
  // The limit counts the rows taken, not those looked at: with a source given, the loop may run to
  // the end of the feed to fill the page.
  for (auto row = it; row != rows_.end() && page.size() < q.limit; ++row) {
    if (q.source.empty() || row->Source == q.source) page.push_back(*row);
  }
  return page;
}

platform::Result<std::string> ApiQuery::Text(const std::string& key) const {
  const auto it = values_.find(key);
  // An absent key and a key with an empty value look the same to callers.
  if (it == values_.end()) return std::string();
  if (it->second.size() > 1) return platform::Fail(key + " is given more than once");
  return it->second.front();
}

platform::Result<std::int64_t> ApiQuery::Integer(const std::string& key) const {
  platform::Result<std::string> text = Text(key);
  if (!text) return platform::Fail(text.error());
  const std::optional<std::int64_t> value = ParseInteger(*text);
  if (!value) return platform::Fail(key + " must be a decimal integer");
  return *value;
}

platform::Result<PageQuery> ParsePageQuery(std::string_view raw_query) {
  using platform::Fail;
  using platform::Result;
  const ApiQuery query(raw_query);
  // An absent key reads as "", which differs from the wanted word, so both keys are in effect
  // required.
  for (const auto& [key, want] : {std::pair{"cursor", "ingest"}, std::pair{"order", "asc"}}) {
    Result<std::string> given = query.Text(key);
    if (!given) return Fail(given.error());
    if (*given != want) return Fail(std::string(key) + " must be " + want);
  }
  PageQuery q;
  Result<std::int64_t> from = query.Integer("from");
  if (!from) return Fail(from.error());
  q.from = *from;
  // Read as text, not through Integer, so that an absent, malformed or out-of-range limit all get
  // the one message that states the range.
  Result<std::string> limit_text = query.Text("limit");
  if (!limit_text) return Fail(limit_text.error());
  const std::optional<std::int64_t> limit = ParseInteger(*limit_text);
  if (!limit || *limit < 1 || *limit > static_cast<std::int64_t>(kMaxLimit)) {
    return Fail("limit must be an integer from 1 to " + std::to_string(kMaxLimit));
  }
  q.limit = static_cast<std::size_t>(*limit);
  // Both are optional: an absent one stays "", which Page takes as no id to start after, or no
  // filter by source.
  for (auto [key, field] : {std::pair{"after_id", &PageQuery::after_id},
                            std::pair{"source", &PageQuery::source}}) {
    Result<std::string> given = query.Text(key);
    if (!given) return Fail(given.error());
    q.*field = std::move(*given);
  }
  return q;
}

std::string ErrorBody(std::string_view message) {
  return platform::json::Marshal(ErrorReply{std::string(message)}).value();
}

}  // namespace zanth_feed
