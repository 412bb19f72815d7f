#pragma once

#include <cstdint>
#include <filesystem>

#include "update/payload.h"

namespace vvd::updater {

inline constexpr std::uint64_t MAX_EXPANDED_SIZE = 20'000'000;

// Unpacks the source install's archive below `into`: its entries must be exactly the install set
// (else "Unexpected files in Mac update"), at most MAX_EXPANDED_SIZE bytes unpacked (else
// "Expanded update exceeds limit"). Only the set's own names ever become paths; module files get
// fixed modes, never the archive's. Takes the payload's open file.
void unpack_install_archive(Payload&& payload, const std::filesystem::path& into);

}  // namespace vvd::updater
