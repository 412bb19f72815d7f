#include "remote/photo_image.h"

#include <png.h>
#include <webp/decode.h>
#include <webp/demux.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>

// After <cstdio>: jpeglib.h uses FILE and size_t without including anything.
#include <jerror.h>
#include <jpeglib.h>

#include "core/error.h"
#include "remote/photo_webp_lossless.h"

namespace vvd::photo {

namespace {

const char* const UNSUPPORTED = "Unsupported or oversized image";

// Measured with bench/photo_save.sh on a 5000 x 4000 photo: 4.5 times less CPU than Pillow's
// default (level 6, adaptive filters) for a PNG 14 % larger; level 1 is faster still but over
// 16 % larger.
constexpr int PNG_COMPRESSION = 3;
constexpr int PNG_FILTER = PNG_FILTER_SUB;

enum class Format { jpeg, png, webp, gif, bmp, tiff, other };

Format sniff(std::span<const std::uint8_t> data) {
    auto starts = [&](std::string_view magic, std::size_t at = 0) {
        return data.size() >= at + magic.size() &&
               std::equal(magic.begin(), magic.end(), data.begin() + at,
                          [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
    };
    if (starts("\xFF\xD8\xFF")) return Format::jpeg;
    if (starts("\x89PNG\r\n\x1A\n")) return Format::png;
    if (starts("RIFF") && starts("WEBP", 8)) return Format::webp;
    if (starts("GIF87a") || starts("GIF89a")) return Format::gif;
    if (starts("BM")) return Format::bmp;
    if (starts(std::string_view("II*\0", 4)) || starts(std::string_view("MM\0*", 4))) {
        return Format::tiff;
    }
    return Format::other;
}

void check_pixels(std::uint64_t width, std::uint64_t height) {
    if (width == 0 || height == 0) throw Error("The image has no pixels");
    if (width * height > MAX_PIXELS) throw Error(UNSUPPORTED);
}

// Thrown through the C libraries from their error callbacks; they keep no state of their own
// that outlives the decoder object, which is destroyed on the way out.
struct CodecFailure : Error {
    using Error::Error;
};

// ---- JPEG (libjpeg-turbo) ----

struct JpegErrors : jpeg_error_mgr {
    const std::atomic<bool>* stop = nullptr;
    std::exception_ptr pending;  // a failure of ours raised inside a callback
};

std::string jpeg_text(j_common_ptr info) {
    char text[JMSG_LENGTH_MAX] = {};
    info->err->format_message(info, text);
    return text;
}

[[noreturn]] void jpeg_fail(j_common_ptr info) {
    throw CodecFailure(jpeg_text(info));
}

// Damaged data is only a warning to libjpeg, which then paints the rest grey; a picture that
// is partly made up is refused as a whole. Harmless oddities of real encoders pass.
void jpeg_message(j_common_ptr info, int level) {
    if (level >= 0) return;  // trace messages
    switch (info->err->msg_code) {
        case JWRN_EXTRANEOUS_DATA:
        case JWRN_JFIF_MAJOR:
        case JWRN_ADOBE_XFORM:
        case JWRN_BOGUS_ICC:
            return;
        default:
            throw CodecFailure(jpeg_text(info));
    }
}

void jpeg_progress(j_common_ptr info) {
    auto* errors = static_cast<JpegErrors*>(info->err);
    check_stop(errors->stop);
    auto* decompress = reinterpret_cast<j_decompress_ptr>(info);
    if (decompress->input_scan_number > MAX_JPEG_SCANS) {
        throw CodecFailure("The JPEG has more than " + std::to_string(MAX_JPEG_SCANS) + " scans");
    }
}

// Hands libjpeg the photo a piece at a time, so that a stop is seen while it reads markers too.
struct JpegSource : jpeg_source_mgr {
    std::span<const std::uint8_t> data;
    std::size_t handed = 0;
    const std::atomic<bool>* stop = nullptr;
};

constexpr std::size_t JPEG_PIECE = 1 << 16;

boolean jpeg_source_fill(j_decompress_ptr info) {
    auto* source = static_cast<JpegSource*>(info->src);
    check_stop(source->stop);
    if (source->handed == source->data.size()) {
        // What libjpeg's own memory source does at the end: a warning, then an end marker.
        WARNMS(info, JWRN_JPEG_EOF);
        static const JOCTET END[2] = {0xFF, JPEG_EOI};
        source->next_input_byte = END;
        source->bytes_in_buffer = 2;
        return TRUE;
    }
    const std::size_t piece = std::min(JPEG_PIECE, source->data.size() - source->handed);
    source->next_input_byte = source->data.data() + source->handed;
    source->bytes_in_buffer = piece;
    source->handed += piece;
    return TRUE;
}

void jpeg_source_skip(j_decompress_ptr info, long count) {
    auto* source = static_cast<JpegSource*>(info->src);
    while (count > static_cast<long>(source->bytes_in_buffer)) {
        count -= static_cast<long>(source->bytes_in_buffer);
        jpeg_source_fill(info);
    }
    if (count > 0) {
        source->next_input_byte += count;
        source->bytes_in_buffer -= static_cast<std::size_t>(count);
    }
}

void jpeg_source_nothing(j_decompress_ptr) {}

class JpegDecoder {
  public:
    JpegDecoder(std::span<const std::uint8_t> data, const std::atomic<bool>* stop) {
        info_.err = jpeg_std_error(&errors_);
        errors_.error_exit = jpeg_fail;
        errors_.emit_message = jpeg_message;
        errors_.stop = stop;
        progress_.progress_monitor = jpeg_progress;
        source_.init_source = jpeg_source_nothing;
        source_.fill_input_buffer = jpeg_source_fill;
        source_.skip_input_data = jpeg_source_skip;
        source_.resync_to_restart = jpeg_resync_to_restart;
        source_.term_source = jpeg_source_nothing;
        source_.data = data;
        source_.stop = stop;
        jpeg_create_decompress(&info_);
        try {
            info_.progress = &progress_;
            // Markers are never saved (no jpeg_save_markers): APPn and COM are skipped unread.
            info_.src = &source_;
            jpeg_read_header(&info_, TRUE);
            check_pixels(info_.image_width, info_.image_height);
        } catch (...) {
            jpeg_destroy_decompress(&info_);
            throw;
        }
    }
    ~JpegDecoder() { jpeg_destroy_decompress(&info_); }
    JpegDecoder(const JpegDecoder&) = delete;
    JpegDecoder& operator=(const JpegDecoder&) = delete;

    int width() const { return static_cast<int>(info_.image_width); }
    int height() const { return static_cast<int>(info_.image_height); }

    void decode(const std::function<void(const std::uint8_t*)>& row,
                const std::atomic<bool>* stop) {
        errors_.stop = stop;
        source_.stop = stop;
        const bool cmyk = info_.jpeg_color_space == JCS_CMYK || info_.jpeg_color_space == JCS_YCCK;
        info_.out_color_space = cmyk ? JCS_CMYK : JCS_RGB;
        // Photoshop's CMYK JPEGs (the Adobe marker) store every ink inverted.
        const bool inverted = cmyk && info_.saw_Adobe_marker;
        jpeg_start_decompress(&info_);
        const std::size_t width = info_.output_width;
        std::vector<std::uint8_t> line(width * static_cast<std::size_t>(info_.output_components));
        std::vector<std::uint8_t> rgb(cmyk ? width * 3 : 0);
        while (info_.output_scanline < info_.output_height) {
            check_stop(stop);
            JSAMPROW rows[1] = {line.data()};
            if (jpeg_read_scanlines(&info_, rows, 1) != 1)
                throw CodecFailure("The JPEG ends early");
            if (!cmyk) {
                row(line.data());
                continue;
            }
            // Without a colour profile: each colour is what its ink and black leave of white.
            for (std::size_t x = 0; x < width; ++x) {
                const std::uint8_t* p = &line[x * 4];
                const unsigned k = inverted ? p[3] : 255u - p[3];
                for (int c = 0; c < 3; ++c) {
                    const unsigned left = inverted ? p[c] : 255u - p[c];
                    rgb[x * 3 + c] = static_cast<std::uint8_t>((left * k + 127) / 255);
                }
            }
            row(rgb.data());
        }
        // Reads to the end, so that damage after the last row is found too.
        jpeg_finish_decompress(&info_);
    }

  private:
    jpeg_decompress_struct info_{};
    JpegErrors errors_{};
    jpeg_progress_mgr progress_{};
    JpegSource source_{};
};

// ---- PNG (libpng) ----

struct PngInput {
    std::span<const std::uint8_t> data;
    std::size_t at = 0;
    const std::atomic<bool>* stop = nullptr;
};

[[noreturn]] void png_fail(png_structp, png_const_charp text) {
    throw CodecFailure(text);
}
void png_quiet(png_structp, png_const_charp) {}

void png_read_memory(png_structp png, png_bytep into, png_size_t length) {
    auto* input = static_cast<PngInput*>(png_get_io_ptr(png));
    check_stop(input->stop);
    if (input->data.size() - input->at < length) png_error(png, "The PNG ends early");
    std::memcpy(into, input->data.data() + input->at, length);
    input->at += length;
}

class PngDecoder {
  public:
    PngDecoder(std::span<const std::uint8_t> data, const std::atomic<bool>* stop)
        : input_{data, 0, stop} {
        png_ = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, png_fail, png_quiet);
        if (png_ == nullptr) throw Error("The image codec cannot start");
        try {
            info_ = png_create_info_struct(png_);
            if (info_ == nullptr) throw Error("The image codec cannot start");
            // A bad checksum anywhere means damaged data: never a picture made of it.
            png_set_crc_action(png_, PNG_CRC_ERROR_QUIT, PNG_CRC_ERROR_QUIT);
            // Only IHDR, PLTE, tRNS, IDAT and IEND are kept; every other chunk is passed over
            // once its checksum is checked. libpng would otherwise inflate each text or profile
            // chunk (up to 8 MB apiece) and keep them all to the end: a few hundred kilobytes of
            // them held gigabytes before the first pixel. None of them is applied anyway.
            png_set_keep_unknown_chunks(png_, PNG_HANDLE_CHUNK_NEVER, nullptr, -1);
            png_set_chunk_malloc_max(png_, CHUNK_MEMORY);
            png_set_read_fn(png_, &input_, png_read_memory);
            png_read_info(png_, info_);
            check_pixels(png_get_image_width(png_, info_), png_get_image_height(png_, info_));
        } catch (...) {
            png_destroy_read_struct(&png_, &info_, nullptr);
            throw;
        }
    }
    ~PngDecoder() { png_destroy_read_struct(&png_, &info_, nullptr); }
    PngDecoder(const PngDecoder&) = delete;
    PngDecoder& operator=(const PngDecoder&) = delete;

    int width() const { return static_cast<int>(png_get_image_width(png_, info_)); }
    int height() const { return static_cast<int>(png_get_image_height(png_, info_)); }

    void decode(const std::function<void(const std::uint8_t*)>& row,
                const std::atomic<bool>* stop) {
        input_.stop = stop;
        // 8 bits a sample in grey, grey + alpha, RGB or RGB + alpha (a palette's transparency
        // becomes alpha, dropped below like any other).
        png_set_strip_16(png_);
        png_set_palette_to_rgb(png_);
        png_set_expand_gray_1_2_4_to_8(png_);
        const int passes = png_set_interlace_handling(png_);
        png_read_update_info(png_, info_);
        const std::size_t width = png_get_image_width(png_, info_);
        const std::size_t height = png_get_image_height(png_, info_);
        const int channels = png_get_channels(png_, info_);
        const std::size_t bytes = png_get_rowbytes(png_, info_);
        if (png_get_bit_depth(png_, info_) != 8 || channels < 1 || channels > 4 ||
            bytes != width * static_cast<std::size_t>(channels)) {
            throw CodecFailure("Unexpected PNG layout");
        }
        std::vector<std::uint8_t> rgb(width * 3);
        auto emit = [&](const std::uint8_t* in) {
            if (channels == 3) return row(in);
            const bool grey = channels <= 2;
            for (std::size_t x = 0; x < width; ++x, in += channels) {
                rgb[x * 3] = in[0];
                rgb[x * 3 + 1] = grey ? in[0] : in[1];
                rgb[x * 3 + 2] = grey ? in[0] : in[2];
            }
            row(rgb.data());
        };
        if (passes == 1) {
            std::vector<std::uint8_t> line(bytes);
            for (std::size_t y = 0; y < height; ++y) {
                check_stop(stop);
                png_read_row(png_, line.data(), nullptr);
                emit(line.data());
            }
        } else {
            // Each pass fills pixels all over the picture: the whole image is held, at most
            // MAX_PIXELS times 4 bytes.
            std::vector<std::uint8_t> image(bytes * height);
            for (int pass = 0; pass < passes; ++pass) {
                for (std::size_t y = 0; y < height; ++y) {
                    check_stop(stop);
                    png_read_row(png_, image.data() + y * bytes, nullptr);
                }
            }
            for (std::size_t y = 0; y < height; ++y) emit(image.data() + y * bytes);
        }
        // The checksums of the last data and of every chunk after it.
        png_read_end(png_, nullptr);
    }

  private:
    // The longest chunk but IDAT that libpng accepts at all, skipped or not (libpng's own
    // default); of what it reads, only a palette and its transparency stay, under a kilobyte.
    static constexpr png_alloc_size_t CHUNK_MEMORY = 8'000'000;
    PngInput input_;
    png_structp png_ = nullptr;
    png_infop info_ = nullptr;
};

// ---- WEBP (libwebp) ----

std::string webp_text(VP8StatusCode status) {
    switch (status) {
        case VP8_STATUS_OUT_OF_MEMORY:
            return "WEBP: out of memory";
        case VP8_STATUS_INVALID_PARAM:
            return "WEBP: invalid parameter";
        case VP8_STATUS_BITSTREAM_ERROR:
            return "WEBP: damaged data";
        case VP8_STATUS_UNSUPPORTED_FEATURE:
            return "WEBP: unsupported feature";
        case VP8_STATUS_NOT_ENOUGH_DATA:
            return "WEBP: the data ends early";
        default:
            return "WEBP: cannot decode";
    }
}

struct DemuxFree {
    void operator()(WebPDemuxer* demux) const { WebPDemuxDelete(demux); }
};

std::uint32_t little32(const std::uint8_t* at) {
    return static_cast<std::uint32_t>(at[0]) | static_cast<std::uint32_t>(at[1]) << 8 |
           static_cast<std::uint32_t>(at[2]) << 16 | static_cast<std::uint32_t>(at[3]) << 24;
}

// The payload of the frame's "VP8 " or "VP8L" chunk, the bitstream alone. An "ALPH" chunk
// before it is left out: its alpha would be dropped, and libwebp decodes it whatever the
// output asks for (a lossless alpha plane carries prefix codes of its own).
std::span<const std::uint8_t> image_chunk(std::span<const std::uint8_t> chunks) {
    std::size_t at = 0;
    while (at + 8 <= chunks.size()) {
        const std::uint8_t* header = chunks.data() + at;
        const std::size_t size = little32(header + 4);
        if (size > chunks.size() - at - 8) break;
        if (std::memcmp(header, "VP8 ", 4) == 0 || std::memcmp(header, "VP8L", 4) == 0) {
            return chunks.subspan(at + 8, size);
        }
        at += 8 + size + (size & 1);
    }
    throw CodecFailure(webp_text(VP8_STATUS_BITSTREAM_ERROR));
}

// libwebp has no public row-by-row output: the picture is decoded whole into RGB (3 bytes a
// pixel), then handed on by rows. The first frame of an animation is placed on a canvas of the
// animation's size.
class WebpDecoder {
  public:
    WebpDecoder(std::span<const std::uint8_t> data, const std::atomic<bool>* stop) {
        check_stop(stop);
        WebPBitstreamFeatures features;
        VP8StatusCode status = WebPGetFeatures(data.data(), data.size(), &features);
        if (status != VP8_STATUS_OK) throw CodecFailure(webp_text(status));
        check_pixels(static_cast<std::uint64_t>(features.width),
                     static_cast<std::uint64_t>(features.height));
        WebPData whole{data.data(), data.size()};
        std::unique_ptr<WebPDemuxer, DemuxFree> demux(WebPDemux(&whole));
        if (!demux) throw CodecFailure(webp_text(VP8_STATUS_BITSTREAM_ERROR));
        width_ = static_cast<int>(WebPDemuxGetI(demux.get(), WEBP_FF_CANVAS_WIDTH));
        height_ = static_cast<int>(WebPDemuxGetI(demux.get(), WEBP_FF_CANVAS_HEIGHT));
        check_pixels(static_cast<std::uint64_t>(width_), static_cast<std::uint64_t>(height_));
        WebPIterator frame;
        if (!WebPDemuxGetFrame(demux.get(), 1, &frame)) {
            throw CodecFailure("WEBP: the animation has no frame");
        }
        bitstream_ = image_chunk({frame.fragment.bytes, frame.fragment.size});
        left_ = frame.x_offset;
        top_ = frame.y_offset;
        frame_width_ = frame.width;
        frame_height_ = frame.height;
        WebPDemuxReleaseIterator(&frame);
        if (left_ < 0 || top_ < 0 || left_ + frame_width_ > width_ ||
            top_ + frame_height_ > height_) {
            throw CodecFailure("WEBP: a frame lies outside the canvas");
        }
        check_stop(stop);
        if (!bitstream_.empty() && bitstream_[0] == 0x2f &&
            webp_prefix_groups(bitstream_, stop) > MAX_WEBP_PREFIX_GROUPS) {
            throw CodecFailure("WEBP: more than " + std::to_string(MAX_WEBP_PREFIX_GROUPS) +
                               " prefix-code groups");
        }
    }

    int width() const { return width_; }
    int height() const { return height_; }

    // libwebp decodes in one call: a stop is seen before and after it (up to about 2.5 s for
    // MAX_PIXELS on a busy 2-core machine), then at every row.
    void decode(const std::function<void(const std::uint8_t*)>& row,
                const std::atomic<bool>* stop) {
        check_stop(stop);
        const std::size_t stride = static_cast<std::size_t>(width_) * 3;
        // Outside the first frame, the animation's canvas is transparent black; its alpha goes.
        std::vector<std::uint8_t> image(stride * static_cast<std::size_t>(height_), 0);
        const std::size_t offset =
            static_cast<std::size_t>(top_) * stride + static_cast<std::size_t>(left_) * 3;

        WebPDecoderConfig config;
        if (!WebPInitDecoderConfig(&config)) throw Error("The image codec cannot start");
        config.output.colorspace = MODE_RGB;
        config.output.is_external_memory = 1;
        config.output.u.RGBA.rgba = image.data() + offset;
        config.output.u.RGBA.stride = static_cast<int>(stride);
        config.output.u.RGBA.size = image.size() - offset;
        VP8StatusCode status = WebPDecode(bitstream_.data(), bitstream_.size(), &config);
        WebPFreeDecBuffer(&config.output);
        if (status != VP8_STATUS_OK) throw CodecFailure(webp_text(status));
        if (config.output.width != frame_width_ || config.output.height != frame_height_) {
            throw CodecFailure("WEBP: the frame differs from its header");
        }
        for (int y = 0; y < height_; ++y) {
            check_stop(stop);
            row(image.data() + static_cast<std::size_t>(y) * stride);
        }
    }

  private:
    std::span<const std::uint8_t> bitstream_;
    int width_ = 0;
    int height_ = 0;
    int left_ = 0;
    int top_ = 0;
    int frame_width_ = 0;
    int frame_height_ = 0;
};

// ---- PNG writer ----

struct PngSink {
    files::File* file;
    std::exception_ptr failure;
};

void png_write_file(png_structp png, png_bytep data, png_size_t length) {
    auto* sink = static_cast<PngSink*>(png_get_io_ptr(png));
    try {
        sink->file->write({data, length});
    } catch (...) {
        sink->failure = std::current_exception();
        png_error(png, "write failed");
    }
}
void png_flush_nothing(png_structp) {}

class PngWriter {
  public:
    PngWriter(files::File& out, int width, int height) : sink_{&out, nullptr} {
        png_ = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, png_fail, png_quiet);
        if (png_ == nullptr) throw Error("The image codec cannot start");
        info_ = png_create_info_struct(png_);
        if (info_ == nullptr) {
            png_destroy_write_struct(&png_, nullptr);
            throw Error("The image codec cannot start");
        }
        try {
            start(width, height);
        } catch (...) {
            png_destroy_write_struct(&png_, &info_);
            throw;
        }
    }
    ~PngWriter() { png_destroy_write_struct(&png_, &info_); }
    PngWriter(const PngWriter&) = delete;
    PngWriter& operator=(const PngWriter&) = delete;

    void row(const std::uint8_t* rgb) {
        guarded([&] { png_write_row(png_, const_cast<png_bytep>(rgb)); });
    }
    void finish() {
        guarded([&] { png_write_end(png_, nullptr); });
    }

  private:
    void start(int width, int height) {
        guarded([&] {
            png_set_write_fn(png_, &sink_, png_write_file, png_flush_nothing);
            png_set_compression_level(png_, PNG_COMPRESSION);
            png_set_filter(png_, PNG_FILTER_TYPE_BASE, PNG_FILTER);
            // Fewer, larger writes to the file.
            png_set_compression_buffer_size(png_, 1 << 16);
            png_set_IHDR(png_, info_, static_cast<png_uint_32>(width),
                         static_cast<png_uint_32>(height), 8, PNG_COLOR_TYPE_RGB,
                         PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_BASE, PNG_FILTER_TYPE_BASE);
            png_write_info(png_, info_);
        });
    }

    // The file's own failure, not libpng's word for it.
    template <typename F>
    void guarded(F&& step) {
        try {
            step();
        } catch (const CodecFailure&) {
            if (sink_.failure) std::rethrow_exception(sink_.failure);
            throw;
        }
    }

    PngSink sink_;
    png_structp png_ = nullptr;
    png_infop info_ = nullptr;
};

}  // namespace

void check_stop(const std::atomic<bool>* stop) {
    if (stop != nullptr && stop->load(std::memory_order_relaxed)) throw Error("Cancelled");
}

struct CheckedPhoto::Decoder {
    std::unique_ptr<JpegDecoder> jpeg;
    std::unique_ptr<PngDecoder> png;
    std::unique_ptr<WebpDecoder> webp;

    template <typename F>
    auto visit(F&& f) {
        if (jpeg) return f(*jpeg);
        if (png) return f(*png);
        return f(*webp);
    }
};

CheckedPhoto::CheckedPhoto(std::span<const std::uint8_t> data, const std::atomic<bool>* stop)
    : decoder_(std::make_unique<Decoder>()) {
    switch (sniff(data)) {
        case Format::jpeg:
            decoder_->jpeg = std::make_unique<JpegDecoder>(data, stop);
            break;
        case Format::png:
            decoder_->png = std::make_unique<PngDecoder>(data, stop);
            break;
        case Format::webp:
            decoder_->webp = std::make_unique<WebpDecoder>(data, stop);
            break;
        case Format::gif:
        case Format::bmp:
        case Format::tiff:
            throw Error(UNSUPPORTED);
        case Format::other:
            throw Error("The data is not an image this host knows");
    }
}

CheckedPhoto::~CheckedPhoto() = default;

int CheckedPhoto::width() const {
    return decoder_->visit([](auto& d) { return d.width(); });
}
int CheckedPhoto::height() const {
    return decoder_->visit([](auto& d) { return d.height(); });
}

void CheckedPhoto::decode(const std::function<void(const std::uint8_t*)>& row,
                          const std::atomic<bool>* stop) {
    decoder_->visit([&](auto& d) { d.decode(row, stop); });
}

void CheckedPhoto::write_png(files::File& out, const std::atomic<bool>* stop) {
    PngWriter writer(out, width(), height());
    int rows = 0;
    decode(
        [&](const std::uint8_t* rgb) {
            if (rows++ < height()) writer.row(rgb);
        },
        stop);
    if (rows != height()) throw Error("The image has fewer rows than its header says");
    writer.finish();
}

RgbImage read_rgb(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                    std::istreambuf_iterator<char>());
    if (!in.eof() && !in) throw Error("Cannot read " + file.filename().string());
    CheckedPhoto photo(bytes);
    RgbImage result;
    result.width = photo.width();
    result.height = photo.height();
    result.pixels.reserve(static_cast<std::size_t>(result.width) * result.height * 3);
    photo.decode([&](const std::uint8_t* rgb) {
        result.pixels.insert(result.pixels.end(), rgb, rgb + result.width * 3);
    });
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
