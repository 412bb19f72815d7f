#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "session/frame/bgrx_image.h"
#include "session/frame/frame_fingerprint.h"
#include "session/frame/jpeg_compressor.h"
#include "session/frame/lanczos_shrink.h"
#include "session/frame/quality_modes.h"

namespace vvd::frame {

// Largest JPEG sent as it comes; above it the quality steps down (85, 75, 65), and as a last
// resort the frame is shrunk to fit 1920 x 1080 and sent at quality 80 whatever its size.
inline constexpr std::size_t MAX_FRAME_BYTES = 3'800'000;

struct EncodedFrame {
    std::span<const std::uint8_t> jpeg;  // valid until the encoder's next call
    std::chrono::milliseconds interval;  // the mode's pause after this frame
    int width = 0;                       // of the JPEG
    int height = 0;
    int quality = 0;        // the quality finally used
    bool repeated = false;  // the previous call's JPEG, returned again for an unchanged screen
};

// Encodes grabbed frames for one session, reusing its TurboJPEG handle and buffers.
// Lives on the encoder pool thread: one call at a time, and the returned bytes are read before the
// next call.
class FrameEncoder {
  public:
    explicit FrameEncoder(std::size_t max_bytes = MAX_FRAME_BYTES,
                          SimdPath path = best_simd_path());
    FrameEncoder(const FrameEncoder&) = delete;
    FrameEncoder& operator=(const FrameEncoder&) = delete;

    // Shrinks to fit the mode's largest frame (never enlarges), encodes at the mode's quality and
    // applies the size ceiling. Failures throw with TurboJPEG's text.
    EncodedFrame encode(const BgrxView& frame, const QualityMode& mode);

    // The same JPEG that encode() would give, but when the pixels and the mode equal those of the
    // previous call of this method (with no encode() since), the previous JPEG is returned without
    // encoding and with `repeated` set. Costs one pass over the pixels (a fingerprint), or nothing
    // when the caller knows the pixels are those of the previous call (`unchanged`).
    EncodedFrame encode_or_repeat(const BgrxView& frame, const QualityMode& mode,
                                  bool unchanged = false);

  private:
    EncodedFrame repeat_previous() const;

    std::size_t max_bytes_;
    JpegCompressor jpeg_;
    LanczosShrinker shrinker_;
    BgrxImage shrunk_;

    struct Previous {
        bool valid = false;
        Fingerprint print;
        int width = 0;
        int height = 0;
        std::string mode_name;  // owned: the caller's mode need not outlive the call
        QualityMode mode{};     // its name is not used
        EncodedFrame frame;
    };
    Previous previous_;
};

struct JpegFrame {
    std::vector<std::uint8_t> jpeg;
    std::chrono::milliseconds interval;
};

// One frame with a fresh encoder. Throws vvd::Error("Unknown quality mode") for a name not in
// QUALITY_MODES. The stream uses a FrameEncoder instead, to keep its buffers and skip still frames.
JpegFrame encode_frame(const BgrxView& frame, std::string_view mode_name);

}  // namespace vvd::frame
