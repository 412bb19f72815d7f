/*
 * Reads JSON vector files from the shared directory and converts their string values to text or
 * bytes, throwing on malformed hex so that a damaged file fails the test.
 */
#pragma once

#include <boost/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>

#include "crypto/bytes.h"
#include "support/test_paths.h"

// Loading the shared known-answer files.
namespace vvd::test {

inline boost::json::value load_vectors(std::string_view name) {
    return boost::json::parse(read_file(shared_dir() / "vectors" / name));
}

inline boost::json::value load_wycheproof(std::string_view name) {
    return boost::json::parse(read_file(shared_dir() / "wycheproof" / name));
}

inline crypto::Bytes from_hex(std::string_view hex) {
    if (hex.size() % 2 != 0) throw std::invalid_argument("odd hex length");
    // Accepts both letter cases, as vector files may use either.
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        throw std::invalid_argument("bad hex digit");
    };
    crypto::Bytes out;
    // The first digit of a pair is the high half: "4a" gives 4 << 4 | 10, which is 0x4A. Empty
    // text gives empty Bytes.
    for (std::size_t i = 0; i < hex.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(nibble(hex[i]) << 4 | nibble(hex[i + 1])));
    return out;
}

inline std::string text(const boost::json::value& v) {
    return std::string(v.as_string());
}

inline crypto::Bytes hex_of(const boost::json::value& v) {
    return from_hex(v.as_string());
}

}  // namespace vvd::test
