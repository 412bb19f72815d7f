#include "remote/photo_image.h"

#include <vips/vips.h>

#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/error.h"

namespace vvd::photo {

namespace {

const char* const UNSUPPORTED = "Unsupported or oversized image";

// Measured with bench/photo_save.sh on a 5000 x 4000 photo: 4.5 times less CPU than Pillow's
// default (level 6, adaptive filters) for a PNG 14 % larger; level 1 is faster still but over
// 16 % larger.
constexpr int PNG_COMPRESSION = 3;
constexpr int PNG_FILTER = VIPS_FOREIGN_PNG_FILTER_SUB;

void start_codec() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (vips_init("vivavivodo") != 0) throw Error("The image codec cannot start");
        // Loaders read straight from our buffers, which must not outlive a cached operation.
        vips_cache_set_max(0);
        // Nothing from the viewer reaches a loader that is not meant for untrusted data.
        vips_block_untrusted_set(TRUE);
    });
}

// The first line is the cause; later ones only say which stage gave up.
std::string codec_text() {
    std::string text = vips_error_buffer();
    vips_error_clear();
    text = text.substr(0, text.find('\n'));
    return text.empty() ? "The image cannot be read" : text;
}

struct Unref {
    void operator()(void* object) const { g_object_unref(object); }
};
using ImageRef = std::unique_ptr<VipsImage, Unref>;

ImageRef checked(int status, VipsImage* image) {
    ImageRef owned(image);
    if (status != 0) throw Error(codec_text());
    return owned;
}

enum class Format { jpeg, png, webp, other };

Format sniff(std::span<const std::uint8_t> data) {
    auto starts = [&](std::string_view magic, std::size_t at = 0) {
        return data.size() >= at + magic.size() &&
               std::equal(magic.begin(), magic.end(), data.begin() + at,
                          [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
    };
    if (starts("\xFF\xD8\xFF")) return Format::jpeg;
    if (starts("\x89PNG\r\n\x1A\n")) return Format::png;
    if (starts("RIFF") && starts("WEBP", 8)) return Format::webp;
    return Format::other;
}

// Opens the header only; pixels come later, on demand, in order.
ImageRef open_header(std::span<const std::uint8_t> data) {
    const void* bytes = data.data();
    std::size_t size = data.size();
    VipsImage* image = nullptr;
    int status = -1;
    switch (sniff(data)) {
        case Format::jpeg:
            status = vips_jpegload_buffer(const_cast<void*>(bytes), size, &image, "access",
                                          VIPS_ACCESS_SEQUENTIAL, "fail_on", VIPS_FAIL_ON_TRUNCATED,
                                          nullptr);
            break;
        case Format::png:
            status = vips_pngload_buffer(const_cast<void*>(bytes), size, &image, "access",
                                         VIPS_ACCESS_SEQUENTIAL, "fail_on", VIPS_FAIL_ON_TRUNCATED,
                                         nullptr);
            break;
        case Format::webp:
            status = vips_webpload_buffer(const_cast<void*>(bytes), size, &image, "access",
                                          VIPS_ACCESS_SEQUENTIAL, "fail_on", VIPS_FAIL_ON_TRUNCATED,
                                          nullptr);
            break;
        case Format::other:
            // Another image format is refused as such; data that is no image at all gets the
            // codec's own words. BMP has no loader here, so it is told by its signature.
            if (vips_foreign_find_load_buffer(bytes, size) != nullptr ||
                (size >= 2 && data[0] == 'B' && data[1] == 'M')) {
                vips_error_clear();
                throw Error(UNSUPPORTED);
            }
            throw Error(codec_text());
    }
    return checked(status, image);
}

// Takes the result of one codec operation: its status, then its output image.
ImageRef step(ImageRef input, int status, VipsImage* output) {
    input.reset();  // the output keeps what it needs of its input
    return checked(status, output);
}

// 8-bit RGB of the first image: alpha dropped, any other colour space converted.
ImageRef to_rgb(ImageRef image) {
    VipsImage* out = nullptr;
    int status = 0;
    if (vips_image_hasalpha(image.get())) {
        int colours = vips_image_get_bands(image.get()) - 1;
        status = vips_extract_band(image.get(), &out, 0, "n", colours, nullptr);
        image = step(std::move(image), status, out);
    }
    if (vips_image_get_interpretation(image.get()) != VIPS_INTERPRETATION_sRGB ||
        vips_image_get_bands(image.get()) != 3) {
        status = vips_colourspace(image.get(), &out, VIPS_INTERPRETATION_sRGB, nullptr);
        image = step(std::move(image), status, out);
    }
    if (vips_image_get_format(image.get()) != VIPS_FORMAT_UCHAR) {
        status = vips_cast_uchar(image.get(), &out, nullptr);
        image = step(std::move(image), status, out);
    }
    if (vips_image_get_bands(image.get()) > 3) {
        status = vips_extract_band(image.get(), &out, 0, "n", 3, nullptr);
        image = step(std::move(image), status, out);
    }
    return image;
}

struct Sink {
    files::File* file;
    std::exception_ptr failure;
};

gint64 write_to_file(VipsTargetCustom*, const void* data, gint64 length, void* user) {
    auto* sink = static_cast<Sink*>(user);
    try {
        sink->file->write(
            {static_cast<const std::uint8_t*>(data), static_cast<std::size_t>(length)});
        return length;
    } catch (...) {
        sink->failure = std::current_exception();
        return -1;
    }
}

}  // namespace

struct CheckedPhoto::Image {
    explicit Image(VipsImage* image) : owned(image) {}
    ImageRef owned;
};

CheckedPhoto::CheckedPhoto(std::span<const std::uint8_t> data) {
    start_codec();
    image_ = std::make_unique<Image>(open_header(data).release());
    const auto width = static_cast<std::uint64_t>(this->width());
    const auto height = static_cast<std::uint64_t>(this->height());
    if (width * height > MAX_PIXELS) throw Error(UNSUPPORTED);
}

CheckedPhoto::~CheckedPhoto() = default;

int CheckedPhoto::width() const {
    return vips_image_get_width(image_->owned.get());
}
int CheckedPhoto::height() const {
    return vips_image_get_height(image_->owned.get());
}

void CheckedPhoto::write_png(files::File& out) {
    ImageRef rgb = to_rgb(std::move(image_->owned));
    Sink sink{&out, nullptr};
    std::unique_ptr<VipsTargetCustom, Unref> target(vips_target_custom_new());
    g_signal_connect(target.get(), "write", G_CALLBACK(write_to_file), &sink);
    int status = vips_pngsave_target(rgb.get(), VIPS_TARGET(target.get()), "compression",
                                     PNG_COMPRESSION, "filter", PNG_FILTER, nullptr);
    target.reset();
    if (sink.failure) {
        vips_error_clear();
        std::rethrow_exception(sink.failure);
    }
    if (status != 0) throw Error(codec_text());
}

RgbImage read_rgb(const std::filesystem::path& file) {
    start_codec();
    VipsImage* loaded =
        vips_image_new_from_file(file.c_str(), "access", VIPS_ACCESS_SEQUENTIAL, nullptr);
    if (loaded == nullptr) throw Error(codec_text());
    ImageRef rgb = to_rgb(ImageRef(loaded));
    std::size_t size = 0;
    void* memory = vips_image_write_to_memory(rgb.get(), &size);
    if (memory == nullptr) throw Error(codec_text());
    RgbImage result;
    result.width = vips_image_get_width(rgb.get());
    result.height = vips_image_get_height(rgb.get());
    result.pixels.assign(static_cast<std::uint8_t*>(memory),
                         static_cast<std::uint8_t*>(memory) + size);
    g_free(memory);
    return result;
}

std::vector<std::uint8_t> packed_dib(const RgbImage& image) {
    const std::size_t width = static_cast<std::size_t>(image.width);
    const std::size_t height = static_cast<std::size_t>(image.height);
    const std::size_t stride = (width * 3 + 3) & ~std::size_t{3};
    if (image.pixels.size() != width * height * 3) throw Error("Bitmap size mismatch");
    std::vector<std::uint8_t> dib;
    dib.reserve(40 + stride * height);
    auto put32 = [&](std::uint32_t v) {
        for (int i = 0; i < 4; ++i) dib.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    };
    auto put16 = [&](std::uint16_t v) {
        dib.push_back(static_cast<std::uint8_t>(v));
        dib.push_back(static_cast<std::uint8_t>(v >> 8));
    };
    constexpr std::uint32_t PIXELS_PER_METRE = 3780;  // 96 dots per inch
    put32(40);                                        // header size
    put32(static_cast<std::uint32_t>(width));
    put32(static_cast<std::uint32_t>(height));  // positive: rows run bottom-up
    put16(1);                                   // planes
    put16(24);                                  // bits per pixel
    put32(0);                                   // no compression
    put32(static_cast<std::uint32_t>(stride * height));
    put32(PIXELS_PER_METRE);
    put32(PIXELS_PER_METRE);
    put32(0);  // colours used
    put32(0);  // colours important
    for (std::size_t row = height; row-- > 0;) {
        const std::uint8_t* p = image.pixels.data() + row * width * 3;
        for (std::size_t x = 0; x < width; ++x, p += 3) {
            dib.push_back(p[2]);
            dib.push_back(p[1]);
            dib.push_back(p[0]);
        }
        dib.resize(dib.size() + (stride - width * 3), 0);
    }
    return dib;
}

}  // namespace vvd::photo
