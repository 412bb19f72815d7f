#pragma once

#include <cstdint>

#include "session/frame/bgrx_image.h"

namespace vvd::frame {

// A 128-bit hash of a frame's pixels (the bytes of each row up to width * 4; the stride's padding
// is not part of it). Not cryptographic: it tells an unchanged screen from a changed one.
struct Fingerprint {
    std::uint64_t low = 0;
    std::uint64_t high = 0;
    friend bool operator==(const Fingerprint&, const Fingerprint&) = default;
};

// Runs at memory speed (SSE2 on x86-64).
Fingerprint fingerprint(const BgrxView& frame);

namespace detail {
// The same function without SIMD; the fast path must give the same result.
Fingerprint fingerprint_scalar(const BgrxView& frame);
}  // namespace detail

}  // namespace vvd::frame
