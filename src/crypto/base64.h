#pragma once

#include <string>
#include <string_view>

#include "crypto/bytes.h"

namespace vvd::crypto {

// Standard Base64 (RFC 4648, "+" and "/"), padded with "=".
std::string encode(ByteView bytes);

// Strict standard Base64: the text must consist of whole 4-character groups of the alphabet, with
// "=" only as the one or two final characters. White space, "-", "_" and anything else fail with
// "Invalid Base64". Unused bits in the last group are ignored.
Bytes decode(std::string_view text);

// URL-safe Base64 ("-" and "_") without padding: the form of the device secret.
std::string encode_url(ByteView bytes);

}  // namespace vvd::crypto
