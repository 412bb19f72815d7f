// Proves the static Windows libraries of scripts/windows-deps: each is linked into this one
// executable and does a small real job under Wine. Prints OK, or what failed and exits 1.
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <png.h>
#include <turbojpeg.h>
#include <webp/decode.h>
#include <webp/encode.h>
#include <zip.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

int failures = 0;

void expect(bool ok, const char* what) {
    if (!ok) {
        std::printf("FAILED: %s\n", what);
        ++failures;
    }
}

constexpr int kWidth = 16;
constexpr int kHeight = 8;

std::vector<unsigned char> gradient() {
    std::vector<unsigned char> rgb(kWidth * kHeight * 3);
    for (std::size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<unsigned char>(i * 7);
    return rgb;
}

void check_openssl() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    const char text[] = "abc";
    expect(EVP_Digest(text, 3, digest, &length, EVP_sha256(), nullptr) == 1 && length == 32,
           "OpenSSL SHA-256 runs");
    // The first bytes of SHA-256("abc").
    const unsigned char expected[] = {0xba, 0x78, 0x16, 0xbf, 0x8f, 0x01, 0xcf, 0xea};
    expect(std::memcmp(digest, expected, sizeof expected) == 0, "OpenSSL SHA-256 of abc");
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    expect(ctx != nullptr, "OpenSSL SSL_CTX_new");
    if (ctx) {
        expect(SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) == 1, "OpenSSL TLS 1.2 minimum");
        SSL_CTX_free(ctx);
    }
}

void check_turbojpeg() {
    std::vector<unsigned char> rgb = gradient();
    tjhandle compressor = tjInitCompress();
    expect(compressor != nullptr, "TurboJPEG tjInitCompress");
    if (!compressor) return;
    unsigned char* jpeg = nullptr;
    unsigned long size = 0;
    int rc = tjCompress2(compressor, rgb.data(), kWidth, 0, kHeight, TJPF_RGB, &jpeg, &size,
                         TJSAMP_420, 80, 0);
    expect(rc == 0 && size > 4 && jpeg[0] == 0xFF && jpeg[1] == 0xD8, "TurboJPEG compresses");
    tjhandle decompressor = tjInitDecompress();
    int width = 0, height = 0, subsampling = 0, colorspace = 0;
    expect(decompressor &&
               tjDecompressHeader3(decompressor, jpeg, size, &width, &height, &subsampling,
                                   &colorspace) == 0 &&
               width == kWidth && height == kHeight,
           "TurboJPEG reads back the size");
    if (decompressor) tjDestroy(decompressor);
    tjFree(jpeg);
    tjDestroy(compressor);
}

void check_png() {
    std::vector<unsigned char> rgb = gradient();
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = kWidth;
    image.height = kHeight;
    image.format = PNG_FORMAT_RGB;
    png_alloc_size_t size = 0;
    expect(png_image_write_to_memory(&image, nullptr, &size, 0, rgb.data(), 0, nullptr) && size > 0,
           "libpng measures");
    std::vector<unsigned char> png(size);
    expect(png_image_write_to_memory(&image, png.data(), &size, 0, rgb.data(), 0, nullptr),
           "libpng writes");
    png_image back{};
    back.version = PNG_IMAGE_VERSION;
    expect(png_image_begin_read_from_memory(&back, png.data(), size) && back.width == kWidth &&
               back.height == kHeight,
           "libpng reads back the size");
    back.format = PNG_FORMAT_RGB;
    std::vector<unsigned char> pixels(PNG_IMAGE_SIZE(back));
    expect(png_image_finish_read(&back, nullptr, pixels.data(), 0, nullptr) && pixels == rgb,
           "libpng reads back the pixels");
}

void check_webp() {
    std::vector<unsigned char> rgb = gradient();
    uint8_t* webp = nullptr;
    size_t size = WebPEncodeLosslessRGB(rgb.data(), kWidth, kHeight, kWidth * 3, &webp);
    expect(size > 0, "libwebp encodes");
    int width = 0, height = 0;
    expect(WebPGetInfo(webp, size, &width, &height) && width == kWidth && height == kHeight,
           "libwebp reads the header");
    uint8_t* pixels = WebPDecodeRGB(webp, size, &width, &height);
    expect(pixels && std::memcmp(pixels, rgb.data(), rgb.size()) == 0,
           "libwebp decodes the lossless pixels");
    WebPFree(pixels);
    WebPFree(webp);
}

void check_zip() {
    // An archive written to memory with one deflated entry, then opened from memory and read.
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* memory = zip_source_buffer_create(nullptr, 0, 0, &error);
    expect(memory != nullptr, "libzip memory source");
    if (!memory) return;
    zip_source_keep(memory);
    zip_t* out = zip_open_from_source(memory, ZIP_TRUNCATE, &error);
    expect(out != nullptr, "libzip opens a new archive in memory");
    if (!out) return;
    const std::string text(1000, 'a');
    zip_source_t* entry = zip_source_buffer(out, text.data(), text.size(), 0);
    zip_int64_t index = zip_file_add(out, "a.txt", entry, ZIP_FL_ENC_UTF_8);
    expect(index == 0 && zip_set_file_compression(out, 0, ZIP_CM_DEFLATE, 9) == 0,
           "libzip adds a deflated entry");
    expect(zip_close(out) == 0, "libzip writes the archive");

    zip_stat_t stat;
    std::vector<unsigned char> archive;
    if (zip_source_stat(memory, &stat) == 0 && zip_source_open(memory) == 0) {
        archive.resize(stat.size);
        expect(zip_source_read(memory, archive.data(), stat.size) ==
                   static_cast<zip_int64_t>(stat.size),
               "libzip reads the archive's bytes");
        zip_source_close(memory);
    }
    zip_source_free(memory);
    expect(archive.size() > 4 && archive.size() < text.size(), "libzip compressed the entry");

    zip_source_t* in_memory = zip_source_buffer_create(archive.data(), archive.size(), 0, &error);
    zip_t* in =
        in_memory ? zip_open_from_source(in_memory, ZIP_RDONLY | ZIP_CHECKCONS, &error) : nullptr;
    expect(in != nullptr, "libzip opens the archive from memory");
    if (!in) return;
    std::string read(text.size() + 1, '\0');
    zip_file_t* file = zip_fopen(in, "a.txt", 0);
    zip_int64_t got = file ? zip_fread(file, read.data(), read.size()) : -1;
    read.resize(got < 0 ? 0 : static_cast<std::size_t>(got));
    expect(read == text, "libzip inflates the entry");
    if (file) zip_fclose(file);
    zip_close(in);
}

}  // namespace

int main() {
    check_openssl();
    check_turbojpeg();
    check_png();
    check_webp();
    check_zip();
    if (failures != 0) return 1;
    std::printf("OK\n");
    return 0;
}
