/*
 * Compresses BGRX pixels through TurboJPEG, keeping one handle and one output buffer between calls
 * and replacing the buffer only when a larger image needs it.
 */
#include "session/frame/jpeg_compressor.h"

#include <turbojpeg.h>

#include <limits>

#include "core/error.h"

namespace vvd::frame {

JpegCompressor::JpegCompressor() : handle_(tjInitCompress()) {
    if (handle_ == nullptr) throw Error(tjGetErrorStr2(nullptr));
}

JpegCompressor::~JpegCompressor() {
    tjFree(buffer_);
    tjDestroy(handle_);
}

std::span<const std::uint8_t> JpegCompressor::compress(const BgrxView& image, int quality) {
    // A buffer of the worst-case size never has to move; only the pages written become resident.
    const unsigned long needed = tjBufSize(image.width, image.height, TJSAMP_444);
    if (needed == static_cast<unsigned long>(-1)) throw Error(tjGetErrorStr2(handle_));
    // tjAlloc takes an int, so a larger size would be narrowed by the cast below.
    if (needed > static_cast<unsigned long>(std::numeric_limits<int>::max())) {
        throw Error("The frame is too large");
    }
    if (needed > capacity_) {
        tjFree(buffer_);
        // Reset before the allocation: if that fails, the next call sees no capacity and allocates
        // again instead of compressing into a freed buffer.
        capacity_ = 0;
        buffer_ = tjAlloc(static_cast<int>(needed));
        if (buffer_ == nullptr) throw Error("Out of memory for the frame");
        capacity_ = needed;
    }
    // Goes in as the buffer's size and comes back as the JPEG's length, hence a copy that leaves
    // capacity_ intact.
    unsigned long size = capacity_;
    if (tjCompress2(handle_, image.data, image.width, image.stride, image.height, TJPF_BGRX,
                    &buffer_, &size, TJSAMP_444, quality,
                    TJFLAG_ACCURATEDCT | TJFLAG_NOREALLOC) != 0) {
        throw Error(tjGetErrorStr2(handle_));
    }
    return {buffer_, size};
}

}  // namespace vvd::frame
