// Must not compile: a Status dropped without a look (the build's dropped-result test).
#include "platform/error.hpp"

platform::Status Save() { return platform::Fail("disk full"); }

int main() {
  Save();  // the error
  (void)Save();  // a deliberate drop compiles
}
