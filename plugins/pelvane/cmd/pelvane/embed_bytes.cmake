# Writes OUT, a C++ source that defines the std::string_view NAME (qualified, declared in HEADER)
# as the bytes of the file IN.
# Usage: cmake -DIN=file -DOUT=file.cpp -DNAME=ns::kName -DHEADER=name.hpp -P embed_bytes.cmake
file(READ "${IN}" hex HEX)
string(LENGTH "${hex}" digits)
math(EXPR size "${digits} / 2")
# One string literal of 32 bytes per line, each byte as \xNN.
set(lines "")
set(at 0)
while(at LESS digits)
  string(SUBSTRING "${hex}" ${at} 64 piece)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" piece "${piece}")
  string(APPEND lines "    \"${piece}\"\n")
  math(EXPR at "${at} + 64")
endwhile()
get_filename_component(in_name "${IN}" NAME)
file(WRITE "${OUT}.tmp" "// Generated from ${in_name} by embed_bytes.cmake.\n#include \"${HEADER}\"\n\n"
  "const std::string_view ${NAME}(\n${lines}    , ${size});\n")
file(RENAME "${OUT}.tmp" "${OUT}")
