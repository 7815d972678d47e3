// The cursor file as LoadCursor reads it: exactly one JSON object with only white space around
// it, decoded into a router::Cursor. When decoding succeeds, the cursor is written as compact,
// HTML-safe JSON that reads back equal and is written again byte for byte the same; the written
// text leaves out an empty after_id and binding.source and always holds every other key.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "json_checks.hpp"
#include "pelvane/router/records.hpp"
#include "platform/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::Bytes(data, size);
  router::Cursor cursor;
  if (!platform::json::Unmarshal(text, cursor)) return 0;

  const platform::Result<std::string> written = platform::json::Marshal(cursor);
  FUZZ_CHECK(written.has_value(), text);
  fuzz::CheckWrittenJson(*written);
  FUZZ_CHECK(written->starts_with("{\"binding\":{\"version\":"), *written);
  FUZZ_CHECK((written->find("\"after_id\":") != std::string::npos) == !cursor.AfterID.empty(),
             *written);
  FUZZ_CHECK((written->find(",\"source\":") != std::string::npos) == !cursor.Binding.Source.empty(),
             *written);

  router::Cursor back;
  FUZZ_CHECK(platform::json::Unmarshal(*written, back).has_value(), *written);
  FUZZ_CHECK(back == cursor, *written);
  const platform::Result<std::string> rewritten = platform::json::Marshal(back);
  FUZZ_CHECK(rewritten && *rewritten == *written, *written);
  return 0;
}
