#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <vector>

#include "platform/file_access/file_access.h"

// Photos through the image codec (libvips): the header is judged before any pixel is decoded,
// then decoding, conversion and PNG writing stream through one pipeline.
namespace vvd::photo {

inline constexpr std::uint64_t MAX_PIXELS = 20'000'000;

// A photo whose header has been read and judged; no pixel is decoded yet.
class CheckedPhoto {
  public:
    // JPEG, PNG or WEBP of at most MAX_PIXELS; anything else fails with "Unsupported or
    // oversized image", data the codec cannot read with the codec's text. `data` must outlive
    // the object.
    explicit CheckedPhoto(std::span<const std::uint8_t> data);
    ~CheckedPhoto();
    CheckedPhoto(const CheckedPhoto&) = delete;
    CheckedPhoto& operator=(const CheckedPhoto&) = delete;

    int width() const;
    int height() const;

    // Decodes the first image and writes it to `out` as 8-bit RGB PNG: alpha dropped (not
    // blended over anything), orientation as stored. Fails with the codec's text.
    void write_png(files::File& out);

  private:
    struct Image;
    std::unique_ptr<Image> image_;
};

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
