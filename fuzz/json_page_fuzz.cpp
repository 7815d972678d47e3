// A detection page as the feed reads it: a FirstValueScanner finds where the body's first JSON
// value ends, so that reading can stop there, and UnmarshalFirst decodes that value into a list of
// detections. Invariants:
// - the scanner's answer does not depend on how the bytes are cut into chunks;
// - whenever the decoder takes a value, the scanner found the same end (it may accept more, as
//   it checks less), and decoding only the bytes up to that end gives the same page;
// - the feed's DetectionPage, which checks the page whole and then decodes one row at a time,
//   takes and refuses the same texts with the same error and hands out the same rows in order;
// - a decoded page is written as compact, HTML-safe JSON that reads back equal and is written
//   again byte for byte the same (decoded texts are always valid UTF-8).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.hpp"
#include "json_checks.hpp"
#include "pelvane/router/feed.hpp"
#include "pelvane/router/records.hpp"
#include "platform/json.hpp"

namespace {

using Page = std::vector<router::Detection>;

// Feeds `text` to a scanner in chunks whose sizes `random` draws (empty ones included), then
// finishes it; the end it reports, or nullopt when it failed.
std::optional<std::size_t> ScanInChunks(std::string_view text, fuzz::Random* random) {
  platform::json::FirstValueScanner scanner;
  std::optional<std::size_t> end;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t n = text.size() - at;
    if (random != nullptr) {
      const std::size_t kinds[] = {0, 1, 1 + random->Below(7), 1 + random->Below(64), n};
      n = std::min(n, kinds[random->Below(std::size(kinds))]);
    }
    auto fed = scanner.Feed(text.substr(at, n));
    if (!fed) return std::nullopt;
    at += n;
    if (*fed) {
      FUZZ_CHECK(**fed <= at, text);
      // Once found, the end stays whatever comes next.
      if (!end) end = **fed;
      FUZZ_CHECK(**fed == *end, text);
    }
  }
  auto finished = scanner.Finish();
  if (!finished) {
    FUZZ_CHECK(!end, text);
    return std::nullopt;
  }
  FUZZ_CHECK(!end || *finished == *end, text);
  return *finished;
}

bool IsJsonSpaceOnly(std::string_view s) {
  return s.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::Bytes(data, size);

  const std::optional<std::size_t> whole = ScanInChunks(text, nullptr);
  fuzz::Random random(fuzz::Hash(text));
  FUZZ_CHECK(ScanInChunks(text, &random) == whole, text);

  Page page;
  const platform::Result<std::size_t> end = platform::json::UnmarshalFirst(text, page);

  const platform::Result<router::DetectionPage> rows =
      router::DetectionPage::Read(std::string(text));
  FUZZ_CHECK(rows.has_value() == end.has_value(), text);
  if (!end) {
    FUZZ_CHECK(rows.error().Message() == end.error().Message(), rows.error().Message());
  } else {
    FUZZ_CHECK(rows->Size() == page.size(), text);
    std::size_t i = 0;
    rows->ForEach([&](const router::Detection& row) {
      FUZZ_CHECK(i < page.size() && row == page[i], text);
      ++i;
      return true;
    });
    FUZZ_CHECK(i == page.size(), text);
  }

  // Unmarshal takes exactly the texts whose first value UnmarshalFirst takes with only white
  // space after it.
  Page strict;
  const bool strict_ok = platform::json::Unmarshal(text, strict).has_value();
  FUZZ_CHECK(strict_ok == (end && IsJsonSpaceOnly(text.substr(*end))), text);
  if (!end) return 0;
  FUZZ_CHECK(strict == page, text);

  FUZZ_CHECK(whole && *whole == *end, text);
  Page prefix;
  const platform::Result<std::size_t> prefix_end =
      platform::json::UnmarshalFirst(text.substr(0, *whole), prefix);
  FUZZ_CHECK(prefix_end && *prefix_end == *end && prefix == page, text);

  const platform::Result<std::string> written = platform::json::Marshal(page);
  FUZZ_CHECK(written.has_value(), text);
  fuzz::CheckWrittenJson(*written);
  Page back;
  FUZZ_CHECK(platform::json::Unmarshal(*written, back).has_value(), *written);
  FUZZ_CHECK(back == page, *written);
  const platform::Result<std::string> rewritten = platform::json::Marshal(back);
  FUZZ_CHECK(rewritten && *rewritten == *written, *written);
  return 0;
}
