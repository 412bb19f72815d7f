/*
 * Loads pictures and resamples them with libvips, as a reference for tests. Both functions start
 * the library on first use, turn its error text into exceptions and copy the pixels out of a
 * buffer that libvips allocates.
 */
#include "vips_bgrx.h"

#include <vips/vips.h>

#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>

namespace vvd::frame::testing {

namespace {

void start_vips() {
    static std::once_flag once;
    // If the start throws, the flag stays unset and the next call tries again.
    std::call_once(once, [] {
        if (VIPS_INIT("vvd-frame") != 0) throw std::runtime_error(vips_error_buffer());
        // With no operation cache, a repeated resize is computed again instead of being answered
        // from an earlier result.
        vips_cache_set_max(0);
    });
}

[[noreturn]] void fail() {
    // The text has to be copied before the clear, which empties the buffer it points to.
    std::string text = vips_error_buffer();
    vips_error_clear();
    throw std::runtime_error(text);
}

// Owns one reference and drops it on return or exception. Null is allowed, since a failed load is
// wrapped before it is checked.
struct Unref {
    VipsImage* image;
    ~Unref() {
        if (image) g_object_unref(image);
    }
};

}  // namespace

BgrxImage load_bgrx(const std::filesystem::path& path) {
    start_vips();
    Unref loaded{vips_image_new_from_file(path.c_str(), nullptr)};
    if (!loaded.image) fail();
    VipsImage* rgb = nullptr;
    // Grey pictures gain three bands here, which the reads of in[0] to in[2] below depend on.
    if (vips_colourspace(loaded.image, &rgb, VIPS_INTERPRETATION_sRGB, nullptr) != 0) fail();
    Unref rgb_ref{rgb};
    VipsImage* u8 = nullptr;
    if (vips_cast_uchar(rgb, &u8, nullptr) != 0) fail();
    Unref u8_ref{u8};
    std::size_t size = 0;
    auto* bytes = static_cast<unsigned char*>(vips_image_write_to_memory(u8, &size));
    if (!bytes) fail();
    const int width = u8->Xsize, height = u8->Ysize, bands = u8->Bands;
    BgrxImage out;
    out.resize(width, height);
    for (int y = 0; y < height; ++y) {
        // The memory copy is packed, so a row takes width * bands bytes. Stepping by bands skips
        // an alpha band if there is one.
        const unsigned char* in = bytes + static_cast<std::size_t>(y) * width * bands;
        std::uint8_t* row = out.row(y);
        for (int x = 0; x < width; ++x, in += bands, row += 4) {
            row[0] = in[2];
            row[1] = in[1];
            row[2] = in[0];
            row[3] = 0xff;
        }
    }
    g_free(bytes);
    return out;
}

BgrxImage vips_lanczos3(const BgrxView& in, int width, int height) {
    start_vips();
    BgrxImage packed;
    packed.resize(in.width, in.height);
    // libvips takes no stride here, so padding must go first. It also uses the memory without
    // copying it, so packed has to outlive source and is declared before it.
    for (int y = 0; y < in.height; ++y) std::memcpy(packed.row(y), in.row(y), in.width * 4);
    Unref source{vips_image_new_from_memory(packed.row(0),
                                            static_cast<std::size_t>(in.width) * in.height * 4,
                                            in.width, in.height, 4, VIPS_FORMAT_UCHAR)};
    if (!source.image) fail();
    source.image->Type = VIPS_INTERPRETATION_MULTIBAND;  // no alpha handling of the fourth band
    VipsImage* resized = nullptr;
    // The two factors can differ slightly: 1366x768 to 960x540 gives 0.7028 and 0.7031.
    if (vips_resize(source.image, &resized, static_cast<double>(width) / in.width, "vscale",
                    static_cast<double>(height) / in.height, "kernel", VIPS_KERNEL_LANCZOS3, "gap",
                    0.0, nullptr) != 0) {
        fail();
    }
    Unref resized_ref{resized};
    // libvips derives the size from the factors itself, so it is checked before the copy below
    // fills an image of the requested size.
    if (resized->Xsize != width || resized->Ysize != height) {
        throw std::runtime_error("vips_resize gave " + std::to_string(resized->Xsize) + "x" +
                                 std::to_string(resized->Ysize));
    }
    std::size_t size = 0;
    auto* bytes = static_cast<unsigned char*>(vips_image_write_to_memory(resized, &size));
    if (!bytes) fail();
    BgrxImage out;
    out.resize(width, height);
    std::memcpy(out.row(0), bytes, size);
    g_free(bytes);
    return out;
}

}  // namespace vvd::frame::testing
