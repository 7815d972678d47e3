// Must not compile: signing keys streamed to a log (the build's unprintable-secret test).
#include <iostream>

#include "platform/webhook_signature.hpp"

int main() {
  platform::Result<platform::SigningKeys> keys = platform::SigningKeys::Parse("");
  std::cout << keys->Count() << "\n";  // the count is fine
  std::cerr << *keys << "\n";          // the error
}
