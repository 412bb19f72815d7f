#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "platform/file_access/file_access.h"

// Photos through small codec libraries (libjpeg-turbo, libpng, libwebp), the same code on every
// platform: the format from the magic bytes, the header judged before any pixel is decoded, then
// rows streamed from the decoder to the PNG writer. Memory that cannot be streamed: a
// progressive or multi-scan JPEG keeps its coefficients (2 bytes per sample), an interlaced PNG
// its whole image (at most 4 bytes per pixel), a WEBP its whole image (3 bytes per pixel, plus
// 4 inside the decoder for a lossless one); all bounded by MAX_PIXELS. What comes before the
// pixels costs little whatever the file holds: no text, profile or other ancillary data is
// kept, JPEG markers are skipped, and a lossless WEBP's prefix codes are counted first.
namespace vvd::photo {

inline constexpr std::uint64_t MAX_PIXELS = 20'000'000;
// Encoders write about ten scans; one scan repeated thousands of times makes a small file that
// decodes for minutes, since every scan revisits the whole image.
inline constexpr int MAX_JPEG_SCANS = 64;

// A photo whose header has been read and judged; no pixel is decoded yet.
class CheckedPhoto {
  public:
    // JPEG, PNG or WEBP of at most MAX_PIXELS; anything else fails with "Unsupported or
    // oversized image", data the codec cannot read with the codec's text, and Cancelled soon
    // after `stop` is set. `data` must outlive the object.
    explicit CheckedPhoto(std::span<const std::uint8_t> data,
                          const std::atomic<bool>* stop = nullptr);
    ~CheckedPhoto();
    CheckedPhoto(const CheckedPhoto&) = delete;
    CheckedPhoto& operator=(const CheckedPhoto&) = delete;

    int width() const;
    int height() const;

    // Decodes the first image as 8-bit RGB rows, top-down, alpha dropped (not blended over
    // anything), orientation as stored, and hands each row to `row` (width * 3 bytes). Once;
    // fails with the codec's text, or with Cancelled soon after `stop` is set.
    void decode(const std::function<void(const std::uint8_t*)>& row,
                const std::atomic<bool>* stop = nullptr);

    // decode() into `out` as PNG: compression 3, the "sub" filter.
    void write_png(files::File& out, const std::atomic<bool>* stop = nullptr);

  private:
    struct Decoder;
    std::unique_ptr<Decoder> decoder_;
};

// Throws Cancelled when `stop` is set.
void check_stop(const std::atomic<bool>* stop);

// 8-bit RGB, rows top-down.
struct RgbImage {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> pixels;
};

RgbImage read_rgb(const std::filesystem::path& file);

// A packed device-independent bitmap (what a BMP file holds after its 14-byte file header):
// BITMAPINFOHEADER for 24 bits, rows bottom-up in blue, green, red, each padded to 4 bytes.
std::vector<std::uint8_t> packed_dib(const RgbImage& image);

}  // namespace vvd::photo
