# Writes OUT, a C++ source that defines inbox::kPageHtml as the bytes of IN (page.html).
# Usage: cmake -DIN=page.html -DOUT=page_html.cpp -P embed.cmake
file(READ "${IN}" text)
string(FIND "${text}" ")page\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${IN} holds the raw string's end marker )page\"")
endif()
file(WRITE "${OUT}.tmp" "// Generated from page.html by embed.cmake.\n#include \"page.hpp\"\n\n"
  "namespace inbox {\n\nconst std::string_view kPageHtml = R\"page(${text})page\";\n\n}  // namespace inbox\n")
file(RENAME "${OUT}.tmp" "${OUT}")
