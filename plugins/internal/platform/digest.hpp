// Message digests from OpenSSL's libcrypto, which the HTTP client links already.
//
// Thread safety: pure functions.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// The SHA-256 digest of `data` as 64 lower-case hexadecimal digits.
std::string Sha256Hex(std::string_view data);

}  // namespace platform
