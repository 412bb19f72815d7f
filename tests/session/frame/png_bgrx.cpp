/*
 * Reads a PNG through libpng's simplified interface in two steps, header and then pixels, so that
 * the output can be sized in between.
 */
#include "png_bgrx.h"

#include <png.h>

#include <stdexcept>
#include <string>

namespace vvd::frame::testing {

BgrxImage load_bgrx(const std::filesystem::path& path) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str())) {
        throw std::runtime_error(path.string() + ": " + image.message);
    }
    // Opaque pictures come with alpha 0xff.
    image.format = PNG_FORMAT_BGRA;
    BgrxImage out;
    out.resize(static_cast<int>(image.width), static_cast<int>(image.height));
    // libpng counts the stride in components, which are single bytes in this format.
    if (!png_image_finish_read(&image, nullptr, out.row(0), out.stride(), nullptr)) {
        png_image_free(&image);
        throw std::runtime_error(path.string() + ": " + image.message);
    }
    return out;
}

}  // namespace vvd::frame::testing
