// Must not compile: a Result dropped without a look (the build's dropped-result test).
#include <string>

#include "platform/error.hpp"

platform::Result<std::string> Load() { return std::string("cursor"); }

int main() {
  Load();  // the error
  (void)Load();  // a deliberate drop compiles
}
