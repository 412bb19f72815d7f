#pragma once

#include <cstdint>
#include <span>

#include "session/frame/bgrx_image.h"

namespace vvd::frame {

// TurboJPEG compression straight from BGRX into one reused output buffer. 4:4:4 with the accurate
// DCT, which costs the same here as the fast one and matches the common encoders byte for byte.
// One thread at a time (the encoder pool thread).
class JpegCompressor {
  public:
    JpegCompressor();
    ~JpegCompressor();
    JpegCompressor(const JpegCompressor&) = delete;
    JpegCompressor& operator=(const JpegCompressor&) = delete;

    // The bytes stay valid until the next call. Failures throw with TurboJPEG's text.
    std::span<const std::uint8_t> compress(const BgrxView& image, int quality);

  private:
    void* handle_;
    unsigned char* buffer_ = nullptr;
    unsigned long capacity_ = 0;
};

}  // namespace vvd::frame
