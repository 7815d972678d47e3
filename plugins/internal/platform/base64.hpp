// Base64 with the standard alphabet (A-Z a-z 0-9 + /) and "=" padding, as RFC 4648 section 4
// defines it: the form of webhook signing secrets and signatures, and of CSP hash sources.
// Decoding is strict, so that one text has one meaning: no white space, no other alphabet, and
// only the canonical encoding of each byte string is accepted.
//
// Thread safety: pure functions.
#pragma once

#include <string>
#include <string_view>

#include "error.hpp"

namespace platform {

// The base64 text of `bytes`, padded to a multiple of 4 characters.
std::string Base64Encode(std::string_view bytes);

// Appends the base64 text of `bytes` to `out`.
void AppendBase64(std::string& out, std::string_view bytes);

// The bytes that `text` encodes. Fails with "base64 text is malformed" when the length is not a
// multiple of 4, a character is outside the alphabet (white space included), "=" appears
// anywhere but as one or two final characters, or the bits that padding leaves over are not
// zero. The error never quotes the text: it may be a secret. On failure nothing was decoded, so
// no part of a secret is left behind in memory.
Result<std::string> Base64Decode(std::string_view text);

}  // namespace platform
