// The detection feed of one camera as a Zanth server keeps it, without any HTTP: rows ordered by
// time and id, read back a page at a time under the plugin API's paging contract. The simulator
// serves its feeds from it, and the tests' fake Zanth server pages by it, so that every stand-in for
// the server follows one rule.
//
// Thread safety: none; each user guards a feed with its own mutex.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pelvane/router/records.hpp"
#include "platform/error.hpp"
#include "platform/url.hpp"

namespace zanth_feed {

// The order of detection ids within one time: ids made only of ASCII digits by their integer
// value (of any length), before all other ids, which go by their bytes; two ids of equal value
// ("7", "007") by their bytes, so that the order is total.
std::strong_ordering CompareIds(std::string_view a, std::string_view b);

// One page request, already validated.
struct PageQuery {
  std::int64_t from = 0;
  std::string after_id;  // empty: rows with TimeMS >= from; else rows after (from, after_id)
  std::size_t limit = 100;
  std::string source;  // when not empty, only rows of this Source
};

// The largest page that one request may ask for.
inline constexpr std::size_t kMaxLimit = 1000;

// A plugin API request's query, raw as it follows "?" in the request target, read as the server
// reads it: each key at most once, since a key given twice shows a key of the base URL that the
// client appended instead of replacing. Error texts are the reasons that a 400 answer gives.
class ApiQuery {
 public:
  explicit ApiQuery(std::string_view raw_query) : values_(platform::url::ParseQuery(raw_query)) {}

  // The one value of `key`, "" when it is absent. Errors: "<key> is given more than once".
  platform::Result<std::string> Text(const std::string& key) const;
  // The value of `key` as a decimal integer. Errors: as Text's, and "<key> must be a decimal
  // integer" when it is absent or not one.
  platform::Result<std::int64_t> Integer(const std::string& key) const;

 private:
  platform::url::Values values_;
};

// A page request's query read as ApiQuery reads it: `cursor` must be "ingest" and `order` "asc",
// `from` a decimal integer, `limit` an integer from 1 to kMaxLimit; `after_id` and `source` are
// optional.
platform::Result<PageQuery> ParsePageQuery(std::string_view raw_query);

// The JSON body of the server's error answers: {"error":"<message>"}.
std::string ErrorBody(std::string_view message);

class DetectionFeed {
 public:
  // Adds `d` at its place in (TimeMS, ID) order; among equal keys it goes last. A feed that Append
  // left out of order has no such place: there `d` goes at the end.
  void Add(router::Detection d);

  // Adds `d` at the end, wherever its time and id would place it: a feed kept out of order, as a
  // faulty server might serve it. Rows added only in order keep the feed ordered.
  void Append(router::Detection d);

  // At most `q.limit` rows of `q.source` from the position that `q` names, oldest first. In a feed
  // that Append left out of order, the page starts at the first row, in the feed's own order, that
  // lies at or after the position, and goes on from there in that order.
  std::vector<router::Detection> Page(const PageQuery& q) const;

  std::size_t Size() const { return rows_.size(); }

 private:
  std::vector<router::Detection> rows_;  // by (TimeMS, CompareIds) while ordered_
  bool ordered_ = true;
};

}  // namespace zanth_feed
