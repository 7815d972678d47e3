// Checks of written JSON shared by the JSON fuzz targets.
#pragma once

#include <string_view>

#include "fuzz_check.hpp"
#include "platform/text.hpp"

namespace fuzz {

// Compact JSON as the writer promises it: valid UTF-8; no white space outside strings; no raw
// control characters, "<", ">", "&", U+2028 or U+2029 anywhere, so that the text is safe inside
// HTML and JavaScript.
inline void CheckWrittenJson(std::string_view json) {
  FUZZ_CHECK(platform::IsValidUtf8(json), json);
  FUZZ_CHECK(json.find("\xE2\x80\xA8") == std::string_view::npos, json);
  FUZZ_CHECK(json.find("\xE2\x80\xA9") == std::string_view::npos, json);
  bool in_string = false;
  for (std::size_t i = 0; i < json.size(); ++i) {
    const auto c = static_cast<unsigned char>(json[i]);
    FUZZ_CHECK(c >= 0x20 && c != '<' && c != '>' && c != '&', json);
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else {
      FUZZ_CHECK(c != ' ', json);
      in_string = c == '"';
    }
  }
  FUZZ_CHECK(!in_string, json);
}

}  // namespace fuzz
