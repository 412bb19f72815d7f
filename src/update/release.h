#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "update/install_form.h"

namespace vvd::updater {

inline constexpr std::size_t ENVELOPE_LIMIT = 65'536;
inline constexpr std::int64_t MAX_ARTIFACT_SIZE = 100'000'000;

struct Artifact {
    std::string file;
    std::string sha256;  // 64 lowercase hexadecimal digits
    std::int64_t size = 0;
};

struct Release {
    boost::json::object document;
    std::string version;  // as published, e.g. "2.7.3"
    Artifact artifact;    // the one for the install form asked for
};

// SHA-256 as 64 lowercase hexadecimal digits, the form of "sha256".
std::string sha256_hex(std::string_view bytes);

// Whether downloaded or staged bytes are the signed artifact: its size and its SHA-256.
bool matches(std::string_view bytes, const Artifact& artifact);
// The same for a file, read piece by piece; an unreadable file does not match.
bool file_matches(const std::filesystem::path& file, const Artifact& artifact);

// The release-signing public key of the build (44 characters of Base64).
std::string_view public_key();

// Checks a release envelope for one install form: the Ed25519 signature over the payload bytes
// first, then the document's version, validity period and artifact. `now` is seconds since the
// Unix epoch (the wall clock when absent); `key` is the Base64 public key.
Release verify(const boost::json::value& envelope, InstallForm platform,
               std::optional<std::int64_t> now = std::nullopt, std::string_view key = public_key());

}  // namespace vvd::updater
