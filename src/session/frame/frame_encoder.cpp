/*
 * Turns one grabbed BGRX frame into a JPEG that is held under a byte ceiling where possible:
 * shrink to the mode's bounds, compress, then retry at other qualities while the result is too
 * large. A second path sits in front of this and hands back the last JPEG when neither the pixels
 * nor the mode changed. Both paths return a view into the compressor's single buffer, so any new
 * encoding ends the life of the JPEG recorded for repeating.
 */
#include "session/frame/frame_encoder.h"

namespace vvd::frame {

namespace {

constexpr int FALLBACK_QUALITIES[] = {85, 75, 65};
constexpr int LAST_RESORT_WIDTH = 1920;
constexpr int LAST_RESORT_HEIGHT = 1080;
constexpr int LAST_RESORT_QUALITY = 80;

}  // namespace

FrameEncoder::FrameEncoder(std::size_t max_bytes, SimdPath path)
    : max_bytes_(max_bytes), shrinker_(path) {}

EncodedFrame FrameEncoder::encode(const BgrxView& frame, const QualityMode& mode) {
    previous_.valid = false;  // the buffer that held its JPEG is about to be overwritten

    BgrxView image = frame;
    const Size fitted = fit_within(frame.width, frame.height, mode.max_width, mode.max_height);
    if (fitted != Size{frame.width, frame.height}) {
        shrinker_.shrink(frame, fitted.width, fitted.height, shrunk_);
        image = shrunk_.view();
    }

    int quality = mode.quality;
    std::span<const std::uint8_t> jpeg = jpeg_.compress(image, quality);
    for (const int fallback : FALLBACK_QUALITIES) {
        // Tested before each retry, so a fitting JPEG leaves at once; the attempt at 65 is judged
        // by the test after the loop.
        if (jpeg.size() <= max_bytes_) break;
        quality = fallback;
        jpeg = jpeg_.compress(image, quality);
    }
    if (jpeg.size() > max_bytes_) {
        const Size last =
            fit_within(image.width, image.height, LAST_RESORT_WIDTH, LAST_RESORT_HEIGHT);
        // Here image may already be a view of shrunk_, the destination, so it could not serve as
        // the source.
        if (last != Size{image.width, image.height}) {
            // From the grabbed frame rather than the shrunk one: one resampling instead of two.
            shrinker_.shrink(frame, last.width, last.height, shrunk_);
            image = shrunk_.view();
        }
        quality = LAST_RESORT_QUALITY;
        jpeg = jpeg_.compress(image, quality);
    }
    return {jpeg, mode.interval, image.width, image.height, quality, false};
}

EncodedFrame FrameEncoder::encode_or_repeat(const BgrxView& frame, const QualityMode& mode,
                                            bool unchanged) {
    const Previous& p = previous_;
    const bool same_shape = p.valid && p.width == frame.width && p.height == frame.height &&
                            p.mode_name == mode.name && p.mode.max_width == mode.max_width &&
                            p.mode.max_height == mode.max_height &&
                            p.mode.quality == mode.quality && p.mode.interval == mode.interval;
    // The caller's flag speaks for the pixels alone; a changed mode or size still needs a new
    // JPEG.
    if (same_shape && unchanged) return repeat_previous();
    const Fingerprint print = fingerprint(frame);
    if (same_shape && p.print == print) return repeat_previous();
    // encode() clears previous_.valid before it does anything that can throw, so after a failure
    // the next call encodes afresh instead of repeating overwritten bytes.
    const EncodedFrame encoded = encode(frame, mode);
    previous_.print = print;
    previous_.width = frame.width;
    previous_.height = frame.height;
    previous_.mode_name = mode.name;
    previous_.mode = mode;
    previous_.mode.name = {};
    previous_.frame = encoded;
    // Set last, once every field that the comparison reads is in place.
    previous_.valid = true;
    return encoded;
}

// Copies the record, not the JPEG bytes: the span still points into the compressor's buffer. The
// flag is set on the copy, so the stored record stays unmarked.
EncodedFrame FrameEncoder::repeat_previous() const {
    EncodedFrame again = previous_.frame;
    again.repeated = true;
    return again;
}

JpegFrame encode_frame(const BgrxView& frame, std::string_view mode_name) {
    const QualityMode& mode = quality_mode(mode_name);
    FrameEncoder encoder;
    const EncodedFrame encoded = encoder.encode(frame, mode);
    // The local encoder owns the JPEG's buffer, so the bytes are copied out before it is
    // destroyed.
    return {{encoded.jpeg.begin(), encoded.jpeg.end()}, encoded.interval};
}

}  // namespace vvd::frame
