#include "remote/photo_receiver.h"

#include <gtest/gtest.h>
#include <png.h>
#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers' allocator counts (GCC ships no header that declares it).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#define VVD_SANITIZER_HEAP
#elif defined(__GLIBC__)
#include <malloc.h>
#endif

#include <cstdio>
// After <cstdio>: jpeglib.h uses FILE without including anything.
#include <jpeglib.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/error.h"
#include "core/utf8.h"
#include "crypto/base64.h"
#include "crypto/bytes.h"
#include "fakes/fake_input_facility.h"
#include "remote/input.h"
#include "remote/photo_image.h"
#include "remote/photo_paste.h"
#include "support/test_paths.h"

namespace vvd {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace json = boost::json;
using std::chrono::seconds;

// Made by make_photos.py (Pillow) at build time, so no large file is kept in the repository.
const fs::path& photos_dir() {
    static const fs::path dir = test::test_photos_dir();
    return dir;
}

std::string photo(const std::string& name) {
    return test::read_file(photos_dir() / name);
}

// The pixels of a saved PNG, read back by libpng's own simple reader.
struct Decoded {
    int width = 0, height = 0;
    bool rgb8 = false;  // 8-bit RGB without alpha
    std::vector<std::uint8_t> pixels;
};
Decoded decode(const fs::path& png) {
    // From memory: libpng's file reader takes a narrow name, which a Windows path may not have.
    const std::string bytes = test::read_file(png);
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()))
        throw std::runtime_error(image.message);
    Decoded d{static_cast<int>(image.width),
              static_cast<int>(image.height),
              image.format == PNG_FORMAT_RGB,
              {}};
    image.format = PNG_FORMAT_RGB;
    d.pixels.resize(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, d.pixels.data(), 0, nullptr)) {
        throw std::runtime_error(image.message);
    }
    return d;
}

asio::awaitable<void> record(std::vector<std::string>* log, json::object message) {
    log->push_back("reply " + json::serialize(message));
    co_return;
}

// Records what a platform would do, into the same log as the replies and keys.
class FakePhotoClipboard : public PhotoClipboard {
  public:
    explicit FakePhotoClipboard(std::vector<std::string>& log) : log_(log) {}
    std::vector<std::uint8_t> dib;
    std::vector<std::string> ran, started;
    bool fail_open = false;

    void set_dib(std::span<const std::uint8_t> bytes) override {
        dib.assign(bytes.begin(), bytes.end());
        log_.push_back("clipboard dib");
    }
    void run(const std::vector<std::string>& command, std::chrono::milliseconds limit) override {
        ran = command;
        log_.push_back("clipboard run " + std::to_string(limit.count()));
    }
    void start(const std::vector<std::string>& command) override {
        started = command;
        log_.push_back("start " + command.front());
        if (fail_open) throw Error("open failed");
    }
    void shell_open(const fs::path& file) override {
        log_.push_back("shell open " + file.filename().string());
        if (fail_open) throw Error("open failed");
    }

  private:
    std::vector<std::string>& log_;
};

class PhotoTest : public ::testing::Test {
  protected:
    PhotoTest()
        // A user name beyond any one code page: Cyrillic and CJK.
        : folder(test::make_temp_dir("delivery") / utf8::to_path("\xD0\x96\xE6\x9D\xB1") /
                 "Downloads" / "Vivavivodo"),
          photos(decoders.get_executor(), folder, timing()),
          clipboard(log),
          inputs(Monitor{0, 0, 1920, 1080}, facility, Os::other) {}

    PhotoTiming timing() {
        PhotoTiming t;
        t.now = [this] { return clock; };
        return t;
    }

    // One command through the dispatcher's photo branch; the replies, keys and platform calls
    // land in `log`, in order.
    void send(const json::object& command, Os os = Os::other) {
        asio::io_context io;
        PhotoServices services{inputs, clipboard, events, os};
        asio::co_spawn(io,
                       photo_command(photos, command, services,
                                     [this](const json::object& m) { return record(&log, m); }),
                       [](std::exception_ptr e) {
                           if (e) std::rethrow_exception(e);
                       });
        io.run();
    }

    // Sends `bytes` as one photo in chunks of 2,048; the last reply, if any.
    std::string transfer(const std::string& bytes, json::object end_fields = {}, Os os = Os::other,
                         const std::string& id = "p") {
        send({{"action", "photo_begin"}, {"id", id}, {"size", bytes.size()}});
        for (std::size_t at = 0; at < bytes.size(); at += 2048) {
            std::string_view piece = std::string_view(bytes).substr(at, 2048);
            send({{"action", "photo_chunk"},
                  {"id", id},
                  {"data", crypto::encode(crypto::byte_view(piece))}});
        }
        log.clear();
        end_fields["action"] = "photo_end";
        end_fields["id"] = id;
        send(end_fields, os);
        return last_reply();
    }

    std::string last_reply() const {
        for (auto it = log.rbegin(); it != log.rend(); ++it) {
            if (it->starts_with("reply ")) return it->substr(6);
        }
        return "";
    }
    std::string error_message() const {
        json::value reply = json::parse(last_reply());
        if (reply.at("type") != "photo_error") return "";
        return std::string(reply.at("message").as_string());
    }
    std::string saved_name() const {
        json::value reply = json::parse(last_reply());
        if (reply.at("type") != "photo_saved") return "";
        return std::string(reply.at("name").as_string());
    }
    std::set<std::string> stored() const {
        std::set<std::string> names;
        if (fs::exists(folder)) {
            for (const auto& e : fs::directory_iterator(folder)) {
                names.insert(e.path().filename().string());
            }
        }
        return names;
    }

    fs::path folder;
    std::chrono::steady_clock::time_point clock{};
    asio::thread_pool decoders{1};
    PhotoReceiver photos;
    std::vector<std::string> log;
    FakePhotoClipboard clipboard;
    EventQueue events;
    test::FakeInputFacility facility;
    Input inputs;
};

TEST_F(PhotoTest, SavesJpegPngAndWebpAsRgbPng) {
    // "Photo-" + %Y%m%d-%H%M%S + "-" + 8 lowercase hexadecimal digits + ".png"
    auto name_form = [](const std::string& name) {
        const std::string form = "Photo-dddddddd-dddddd-xxxxxxxx.png";
        if (name.size() != form.size()) return false;
        for (std::size_t i = 0; i < form.size(); ++i) {
            char c = name[i];
            bool ok = form[i] == 'd' ? std::isdigit(static_cast<unsigned char>(c)) != 0
                      : form[i] == 'x'
                          ? std::string_view("0123456789abcdef").find(c) != std::string_view::npos
                          : c == form[i];
            if (!ok) return false;
        }
        return true;
    };
    for (const char* file : {"photo.jpg", "photo.png", "photo.webp"}) {
        log.clear();
        transfer(photo(file));
        std::string name = saved_name();
        ASSERT_TRUE(name_form(name)) << file << ": " << last_reply();
        EXPECT_EQ(last_reply(), R"({"type":"photo_saved","id":"p","name":")" + name + "\"}");
        Decoded saved = decode(folder / name);
        EXPECT_EQ(saved.width, 64);
        EXPECT_EQ(saved.height, 48);
        EXPECT_TRUE(saved.rgb8);
        if (std::string(file) != "photo.jpg") {  // lossless: the very pixels
            EXPECT_EQ(saved.pixels[(47 * 64 + 63) * 3 + 0], 63 * 4) << file;
            EXPECT_EQ(saved.pixels[(47 * 64 + 63) * 3 + 1], 47 * 5) << file;
        }
        auto event = events.try_take();
        ASSERT_TRUE(event.has_value());
        ASSERT_TRUE(std::holds_alternative<StatusEvent>(*event));
        EXPECT_EQ(std::get<StatusEvent>(*event).text,
                  "Photo received: " + utf8::from_path(folder / name));
    }
    EXPECT_EQ(stored().size(), 3u);
}

TEST_F(PhotoTest, AlphaIsDroppedNotBlended) {
    transfer(photo("alpha.png"));
    Decoded rgba = decode(folder / saved_name());
    ASSERT_TRUE(rgba.rgb8);
    EXPECT_EQ(rgba.pixels, (std::vector<std::uint8_t>{200, 100, 50, 1, 2, 3, 255, 255, 255, 10, 20,
                                                      30, 40, 50, 60, 0, 0, 0}));
    transfer(photo("grey-alpha.png"));
    Decoded grey = decode(folder / saved_name());
    EXPECT_EQ(grey.pixels, (std::vector<std::uint8_t>{77, 77, 77, 200, 200, 200}));
}

// Judged by the header alone: an image that is refused never reaches the decoder.
TEST_F(PhotoTest, RefusesOtherFormatsAndTooManyPixels) {
    const std::string refused = "Unsupported or oversized image";
    for (const char* file : {"photo.gif", "photo.bmp", "photo.tif", "over-limit.png", "bomb.png",
                             "wraps-32-bits.png", "bomb.jpg"}) {
        log.clear();
        transfer(photo(file));
        EXPECT_EQ(error_message(), refused) << file;
    }
    EXPECT_TRUE(stored().empty());

    // The header check itself: no pixel memory is taken for a header that claims 10^10 pixels.
    std::string bomb = photo("bomb.png");
    EXPECT_THROW(photo::CheckedPhoto(crypto::byte_view(bomb)), Error);
}

TEST_F(PhotoTest, ExactlyTwentyMillionPixelsPass) {
    transfer(photo("limit.png"));
    ASSERT_FALSE(saved_name().empty()) << last_reply();
    Decoded saved = decode(folder / saved_name());
    EXPECT_EQ(saved.width, 5000);
    EXPECT_EQ(saved.height, 4000);
    EXPECT_EQ(saved.pixels[3 * 12'345'678 + 2], 7);
}

TEST_F(PhotoTest, DataTheCodecCannotReadFailsWithItsTextAndLeavesNoFile) {
    std::string jpeg = photo("photo.jpg");
    std::string png = photo("photo.png");
    std::string random;
    std::uint32_t x = 12345;
    for (int i = 0; i < 3000; ++i) {
        x = x * 1664525 + 1013904223;
        random += static_cast<char>(x >> 24);
    }
    // Cut in its tables, the JPEG fails at the header; cut in its pixels, while the PNG is
    // being written, which must not leave half a picture behind.
    for (const auto& [name, bytes] :
         {std::pair{"truncated JPEG", jpeg.substr(0, jpeg.size() / 2)},
          std::pair{"JPEG cut in its pixels", jpeg.substr(0, jpeg.size() - 300)},
          std::pair{"truncated PNG", png.substr(0, png.size() - 20)},
          std::pair{"random bytes", random}}) {
        log.clear();
        transfer(bytes);
        std::string message = error_message();
        EXPECT_FALSE(message.empty()) << name << ": " << last_reply();
        EXPECT_NE(message, "Unsupported or oversized image") << name;
        EXPECT_LE(message.size(), 250u);
    }
    EXPECT_TRUE(stored().empty());
}

// Every form the three formats come in, against what Pillow reads from the same file.
TEST_F(PhotoTest, ReadsEveryFormOfTheThreeFormats) {
    struct Form {
        const char* file;
        int tolerance;  // per sample; JPEG decoders may round their transforms differently
    };
    const Form forms[] = {
        {"photo.jpg", 2},
        {"grey.jpg", 2},
        {"progressive.jpg", 2},
        {"exif-rotated.jpg", 2},  // the orientation is recorded, not applied
        {"photo.png", 0},
        {"grey.png", 0},
        {"bits.png", 0},
        {"palette.png", 0},
        {"palette-transparent.png", 0},
        {"rgb16.png", 0},
        {"interlaced.png", 0},
        {"alpha.png", 0},
        {"grey-alpha.png", 0},
        {"photo.webp", 0},
        {"lossy.webp", 2},
        {"alpha.webp", 0},
        {"alpha-lossy.webp", 2},
        {"palette.webp", 0},
        {"animated.webp", 0},  // the first frame only
    };
    for (const Form& form : forms) {
        log.clear();
        transfer(photo(form.file));
        ASSERT_FALSE(saved_name().empty()) << form.file << ": " << last_reply();
        Decoded saved = decode(folder / saved_name());
        Decoded expected = decode(photos_dir() / (std::string(form.file) + ".rgb.png"));
        EXPECT_TRUE(saved.rgb8) << form.file;
        ASSERT_EQ(saved.width, expected.width) << form.file;
        ASSERT_EQ(saved.height, expected.height) << form.file;
        int worst = 0;
        for (std::size_t i = 0; i < saved.pixels.size(); ++i) {
            worst = std::max(worst, std::abs(saved.pixels[i] - expected.pixels[i]));
        }
        EXPECT_LE(worst, form.tolerance) << form.file;
    }
}

// Red and mid grey, with inverted (Adobe) and plain inks; no colour profile is applied.
TEST_F(PhotoTest, CmykJpegsWithAndWithoutTheAdobeMarker) {
    for (const char* file : {"cmyk-adobe.jpg", "cmyk-plain.jpg"}) {
        transfer(photo(file));
        ASSERT_FALSE(saved_name().empty()) << file << ": " << last_reply();
        Decoded saved = decode(folder / saved_name());
        ASSERT_EQ(saved.pixels.size(), 6u);
        const int expected[6] = {255, 0, 0, 127, 127, 127};
        for (int i = 0; i < 6; ++i) EXPECT_NEAR(saved.pixels[i], expected[i], 3) << file << i;
    }
}

// A damaged PNG is refused as a whole: no all-black picture, no "photo_saved", no file.
TEST_F(PhotoTest, DamagedDataNeverGivesAFileOrSuccess) {
    for (const char* file : {"bad-crc-ihdr.png", "bad-crc-idat.png", "bad-crc-iend.png",
                             "flipped-idat.png", "truncated.webp"}) {
        log.clear();
        transfer(photo(file));
        EXPECT_TRUE(saved_name().empty()) << file << ": " << last_reply();
        EXPECT_FALSE(error_message().empty()) << file;
    }
    EXPECT_TRUE(stored().empty());
}

// A grey progressive JPEG: DC in `dc_scans` successive-approximation scans, then each of the
// 63 AC coefficients in a scan of its own; a valid progression, only long.
std::string progressive_jpeg(int dc_scans) {
    jpeg_compress_struct c{};
    jpeg_error_mgr errors{};
    c.err = jpeg_std_error(&errors);
    jpeg_create_compress(&c);
    unsigned char* out = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&c, &out, &size);
    c.image_width = 64;
    c.image_height = 48;
    c.input_components = 1;
    c.in_color_space = JCS_GRAYSCALE;
    jpeg_set_defaults(&c);
    std::vector<jpeg_scan_info> scans;
    for (int i = 0; i < dc_scans; ++i) {
        jpeg_scan_info scan{};
        scan.comps_in_scan = 1;
        scan.Ah = i == 0 ? 0 : dc_scans - i;
        scan.Al = dc_scans - 1 - i;
        scans.push_back(scan);
    }
    for (int k = 1; k < 64; ++k) {
        jpeg_scan_info scan{};
        scan.comps_in_scan = 1;
        scan.Ss = scan.Se = k;
        scans.push_back(scan);
    }
    c.scan_info = scans.data();
    c.num_scans = static_cast<int>(scans.size());
    jpeg_start_compress(&c, TRUE);
    std::vector<unsigned char> row(64);
    while (c.next_scanline < c.image_height) {
        for (int x = 0; x < 64; ++x) row[x] = static_cast<unsigned char>(x * 4 + c.next_scanline);
        JSAMPROW rows[1] = {row.data()};
        jpeg_write_scanlines(&c, rows, 1);
    }
    jpeg_finish_compress(&c);
    std::string bytes(reinterpret_cast<char*>(out), size);
    std::free(out);
    jpeg_destroy_compress(&c);
    return bytes;
}

// One scan revisits the whole picture: a small file with thousands of them decodes for minutes.
TEST_F(PhotoTest, AProgressiveJpegOfMoreThan64ScansIsRefused) {
    transfer(progressive_jpeg(1));  // 64 scans
    EXPECT_FALSE(saved_name().empty()) << last_reply();
    transfer(progressive_jpeg(2));  // 65
    EXPECT_EQ(error_message(), "The JPEG has more than 64 scans");
    EXPECT_EQ(stored().size(), 1u);
}

// Bytes this process has taken from the heap and not given back, where it can be told.
std::optional<std::size_t> heap_in_use() {
#if defined(VVD_SANITIZER_HEAP)
    return __sanitizer_get_current_allocated_bytes();
#elif defined(__GLIBC__)
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
#else
    return std::nullopt;
#endif
}

// What comes before the pixels (text, profiles, palette suggestions, markers) is skipped, not
// kept: once the header is read, the decoder holds next to nothing, however much of it there
// was. libpng used to inflate and keep every text chunk: 3 zTXt and 3 iTXt of almost 8 MB each
// in a file of 400 KB held 54 MB until the end of the decode.
TEST(PhotoCost, TheHeaderReadKeepsNothingOfWhatPrecedesThePixels) {
    if (!heap_in_use()) GTEST_SKIP() << "no heap counter on this platform";
    constexpr std::size_t BOUND = 1 << 20;
    for (const char* file : {"chunks-before-pixels.png", "markers-before-pixels.jpg"}) {
        const std::string bytes = photo(file);
        const std::size_t before = *heap_in_use();
        photo::CheckedPhoto checked(crypto::byte_view(bytes));
        const std::size_t held = *heap_in_use() - before;
        EXPECT_LT(held, BOUND) << file;
        std::size_t rows = 0;
        checked.decode([&](const std::uint8_t*) { ++rows; });
        EXPECT_EQ(rows, static_cast<std::size_t>(checked.height())) << file;
    }
}

// Every group of prefix codes that a lossless WEBP's meta image names costs libwebp 12 KB or
// more of tables before the first pixel; 65,536 of them, in a file of 300 KB, took 370 MB and
// seconds that no stop could cut short. More than 4,096 are refused before libwebp sees them.
TEST_F(PhotoTest, ALosslessWebpNamingTooManyPrefixCodeGroupsIsRefused) {
    struct Case {
        const char* file;
        std::string expected;  // empty: saved
    } cases[] = {
        {"groups-4096.webp", ""},
        {"groups-3-of-60001.webp", ""},  // named up to 60,000, but libwebp builds the 3 used
        {"groups-4097.webp", "WEBP: more than 4096 prefix-code groups"},
        {"groups-65536.webp", "WEBP: more than 4096 prefix-code groups"},
    };
    for (const Case& c : cases) {
        log.clear();
        transfer(photo(c.file));
        EXPECT_EQ(error_message(), c.expected) << c.file << ": " << last_reply();
    }
    EXPECT_EQ(stored().size(), 2u);
}

// A stop is honoured from the first byte of the header on, in every format.
TEST(PhotoDecoder, AStopIsSeenWhileTheHeaderIsRead) {
    std::atomic<bool> stop{true};
    for (const char* file : {"photo.jpg", "markers-before-pixels.jpg", "photo.png",
                             "chunks-before-pixels.png", "lossy.webp", "groups-4096.webp"}) {
        const std::string bytes = photo(file);
        try {
            photo::CheckedPhoto checked(crypto::byte_view(bytes), &stop);
            ADD_FAILURE() << file << ": the header was read whole";
        } catch (const Error& e) {
            EXPECT_EQ(std::string(e.what()), "Cancelled") << file;
        }
    }
}

// The session's event loop goes on while a photo is decoded: a handler queued behind the
// photo's end runs before the photo is answered.
TEST_F(PhotoTest, DecodesOffTheSessionThread) {
    const std::string png = photo("photo.png");
    send({{"action", "photo_begin"}, {"id", "p"}, {"size", png.size()}});
    send(
        {{"action", "photo_chunk"}, {"id", "p"}, {"data", crypto::encode(crypto::byte_view(png))}});
    log.clear();
    asio::io_context io;
    PhotoServices services{inputs, clipboard, events, Os::other};
    const json::object end{{"action", "photo_end"}, {"id", "p"}};
    asio::co_spawn(io,
                   photo_command(photos, end, services,
                                 [this](const json::object& m) { return record(&log, m); }),
                   [](std::exception_ptr e) {
                       if (e) std::rethrow_exception(e);
                   });
    asio::post(io, [this] { log.push_back("stream goes on"); });
    io.run();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0], "stream goes on");
    EXPECT_TRUE(log[1].starts_with(R"(reply {"type":"photo_saved")")) << log[1];
}

// A session that ends while its photo waits for the decoder stops the decode; no file stays.
TEST(PhotoDecoder, CancellingTheEndStopsTheDecodeAndLeavesNoFile) {
    const fs::path folder = test::make_temp_dir("cancelled");
    asio::thread_pool decoders(1);
    std::promise<void> release;
    // The decoder thread is busy until the cancellation has been asked for.
    asio::post(decoders, [wait = release.get_future().share()] { wait.wait(); });
    PhotoReceiver photos(decoders.get_executor(), folder);
    const std::string png = photo("limit.png");
    photos.event({{"action", "photo_begin"}, {"id", ""}, {"size", png.size()}});
    for (std::size_t at = 0; at < png.size(); at += 2048) {
        std::string_view piece = std::string_view(png).substr(at, 2048);
        photos.event({{"action", "photo_chunk"},
                      {"id", ""},
                      {"data", crypto::encode(crypto::byte_view(piece))}});
    }
    asio::io_context io;
    asio::cancellation_signal cancel;
    std::exception_ptr failure;
    bool ended = false;
    const json::object end{{"action", "photo_end"}, {"id", ""}};
    asio::co_spawn(io, photos.event_async(end),
                   asio::bind_cancellation_slot(cancel.slot(),
                                                [&](std::exception_ptr e, std::optional<fs::path>) {
                                                    failure = e;
                                                    ended = true;
                                                }));
    asio::post(io, [&] {
        cancel.emit(asio::cancellation_type::terminal);
        release.set_value();
    });
    io.run();
    EXPECT_TRUE(ended);
    EXPECT_TRUE(failure);
    EXPECT_TRUE(fs::is_empty(folder) || !fs::exists(folder));
}

TEST_F(PhotoTest, BeginChecksSizeAndId) {
    const std::string invalid = "Invalid photo size or ID";
    struct Case {
        const char* name;
        json::value size;
        json::value id;
        std::string expected;
    } cases[] = {
        {"largest", 8'388'608, "a", ""},
        {"one byte more", 8'388'609, "a", invalid},
        {"zero", 0, "a", invalid},
        {"with a point", 5.0, "a", invalid},
        {"text", "5", "a", invalid},
        {"boolean", true, "a", invalid},
        {"empty id", 1, "", ""},
        {"64-character id", 1, json::string(std::string(64, 'i')), ""},
        {"65-character id", 1, json::string(std::string(65, 'i')), invalid},
        {"numeric id", 1, 4, invalid},
        {"null id", 1, nullptr, invalid},
    };
    for (const Case& c : cases) {
        log.clear();
        send({{"action", "photo_begin"}, {"id", c.id}, {"size", c.size}});
        EXPECT_EQ(log.empty() ? "" : error_message(), c.expected) << c.name;
        EXPECT_EQ(photos.pending(), c.expected.empty()) << c.name;
    }
}

TEST_F(PhotoTest, EveryFailureDropsThePhotoInProgress) {
    auto begin = [&](const char* id = "p") {
        photos.drop();
        send({{"action", "photo_begin"}, {"id", id}, {"size", 10}});
        ASSERT_TRUE(photos.pending());
    };
    auto chunk = [&](const char* id, std::string_view bytes) {
        return json::object{{"action", "photo_chunk"},
                            {"id", id},
                            {"data", crypto::encode(crypto::byte_view(bytes))}};
    };
    struct Case {
        const char* name;
        json::object command;
        std::string expected;
    } cases[] = {
        {"another id", chunk("q", "x"), "Photo transfer is not active"},
        {"numeric id", {{"action", "photo_chunk"}, {"id", 1}}, "Photo transfer is not active"},
        {"beyond the size", chunk("p", "12345678901"), "Photo exceeds announced size"},
        {"bad Base64",
         {{"action", "photo_chunk"}, {"id", "p"}, {"data", "a b="}},
         "Invalid Base64"},
        {"unknown action", {{"action", "photo_rotate"}, {"id", "p"}}, "Unknown photo command"},
        {"incomplete", {{"action", "photo_end"}, {"id", "p"}}, "Incomplete photo"},
    };
    for (const Case& c : cases) {
        begin();
        log.clear();
        send(c.command);
        EXPECT_EQ(error_message(), c.expected) << c.name;
        EXPECT_FALSE(photos.pending()) << c.name;
    }

    // Chunks count decoded bytes: 2,048 pass, 2,049 do not.
    send({{"action", "photo_begin"}, {"id", "big"}, {"size", 5000}});
    log.clear();
    send(chunk("big", std::string(2048, 'x')));
    EXPECT_TRUE(log.empty());
    send(chunk("big", std::string(2049, 'x')));
    EXPECT_EQ(error_message(), "Photo exceeds announced size");

    // Without a photo in progress, any photo_ action is "not active".
    log.clear();
    send({{"action", "photo_whatever"}});
    EXPECT_EQ(error_message(), "Photo transfer is not active");
    EXPECT_EQ(last_reply(),
              R"({"type":"photo_error","id":null,"message":"Photo transfer is not active"})");
}

TEST_F(PhotoTest, TimeLimitAndReplacedBegin) {
    send({{"action", "photo_begin"}, {"id", "p"}, {"size", 2}});
    clock += seconds(180);
    send({{"action", "photo_chunk"}, {"id", "p"}, {"data", "YQ=="}});
    EXPECT_TRUE(log.empty());
    clock += seconds(1);
    send({{"action", "photo_chunk"}, {"id", "p"}, {"data", "YQ=="}});
    EXPECT_EQ(error_message(), "Photo transfer timed out");
    EXPECT_FALSE(photos.pending());

    log.clear();
    send({{"action", "photo_begin"}, {"id", "first"}, {"size", 5}});
    send({{"action", "photo_begin"}, {"id", "second"}, {"size", 5}});
    EXPECT_TRUE(log.empty());
    send({{"action", "photo_chunk"}, {"id", "first"}, {"data", "YQ=="}});
    EXPECT_EQ(error_message(), "Photo transfer is not active");
}

TEST_F(PhotoTest, TwoPhotosInOneSecondGetTwoNames) {
    std::string jpeg = photo("photo.jpg");
    transfer(jpeg);
    std::string first = saved_name();
    transfer(jpeg);
    EXPECT_NE(saved_name(), first);
    EXPECT_EQ(stored().size(), 2u);
}

TEST_F(PhotoTest, PasteElsewhereFailsButKeepsTheFile) {
    transfer(photo("photo.png"), {{"paste", true}, {"open", true}});
    EXPECT_EQ(error_message(), "Photo paste is supported on Windows and Mac.");
    EXPECT_EQ(stored().size(), 1u);
    EXPECT_TRUE(facility.log.empty());
    EXPECT_FALSE(events.try_take().has_value());
    for (const auto& line : log) EXPECT_FALSE(line.find("photo_saved") != std::string::npos);
}

TEST_F(PhotoTest, OnlyTrueAsksForPasteOrOpen) {
    for (json::value flag : {json::value(1), json::value("true"), json::value(nullptr)}) {
        transfer(photo("photo.png"), {{"paste", flag}, {"open", flag}}, Os::mac);
        EXPECT_FALSE(saved_name().empty()) << flag;
        EXPECT_EQ(log.size(), 1u) << flag;  // only the reply
        EXPECT_TRUE(facility.log.empty());
    }
}

// Paste, then "photo_saved", then open; the viewer's held keys are let go before the shortcut.
TEST_F(PhotoTest, MacPastesThroughTheScriptThenOpens) {
    Input mac_inputs(Monitor{0, 0, 1920, 1080}, facility, Os::mac);
    PhotoServices services{mac_inputs, clipboard, events, Os::mac};
    mac_inputs.event({{"action", "key"}, {"key", "shift"}, {"down", true}});
    facility.log.clear();

    std::string png = photo("photo.png");
    send({{"action", "photo_begin"}, {"id", 7}, {"size", png.size()}});  // refused: id not text
    ASSERT_EQ(error_message(), "Invalid photo size or ID");
    log.clear();
    send({{"action", "photo_begin"}, {"id", "m"}, {"size", png.size()}});
    send(
        {{"action", "photo_chunk"}, {"id", "m"}, {"data", crypto::encode(crypto::byte_view(png))}});
    asio::io_context io;
    const json::object end{{"action", "photo_end"}, {"id", "m"}, {"paste", true}, {"open", true}};
    asio::co_spawn(io,
                   photo_command(photos, end, services,
                                 [this](const json::object& m) { return record(&log, m); }),
                   [](std::exception_ptr e) {
                       if (e) std::rethrow_exception(e);
                   });
    io.run();

    std::string name = utf8::from_path(folder / *stored().begin());
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0], "clipboard run 15000");
    EXPECT_TRUE(log[1].starts_with(R"(reply {"type":"photo_saved","id":"m")")) << log[1];
    EXPECT_EQ(log[2], "start /usr/bin/open");
    EXPECT_EQ(clipboard.ran, osascript_paste_command(utf8::to_path(name)));
    EXPECT_EQ(clipboard.started, (std::vector<std::string>{"/usr/bin/open", name}));
    EXPECT_EQ(facility.log, (std::vector<std::string>{"release shift", "press cmd", "press char:v",
                                                      "release char:v", "release cmd"}));
}

TEST(PastePieces, OsascriptCommandLine) {
    EXPECT_EQ(osascript_paste_command("/Users/me/Downloads/Vivavivodo/Photo-1.png"),
              (std::vector<std::string>{
                  "/usr/bin/osascript", "-e",
                  "on run argv\nset the clipboard to (read (POSIX file (item 1 of argv)) as "
                  "\u00abclass PNGf\u00bb)\nend run",
                  "/Users/me/Downloads/Vivavivodo/Photo-1.png"}));
}

TEST(PastePieces, ModifierIsReleasedEvenWhenVFails) {
    test::FakeInputFacility facility;
    facility.fail_on = {"press char:v"};
    Input inputs(Monitor{0, 0, 100, 100}, facility, Os::windows);
    EXPECT_THROW(paste_shortcut(inputs, Os::windows), Error);
    EXPECT_EQ(facility.log,
              (std::vector<std::string>{"press ctrl", "press char:v", "release ctrl"}));
}

// The bitmap is what Pillow's BMP writer produces for the same picture, minus its 14-byte
// file header; a width of 5 makes every row need padding.
TEST_F(PhotoTest, WindowsPastesAPackedDibLikeABmpFileWithoutItsHeader) {
    std::string bmp = photo("small.bmp");
    std::vector<std::uint8_t> reference(bmp.begin() + 14, bmp.end());
    EXPECT_EQ(photo::packed_dib(photo::read_rgb(photos_dir() / "small.png")), reference);

    transfer(photo("small.png"), {{"paste", true}, {"open", true}}, Os::windows);
    EXPECT_EQ(clipboard.dib, reference);
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0], "clipboard dib");
    EXPECT_EQ(log[2], "shell open " + saved_name());
    EXPECT_EQ(facility.log, (std::vector<std::string>{"press ctrl", "press char:v",
                                                      "release char:v", "release ctrl"}));
}

TEST_F(PhotoTest, AnOpenFailureFollowsPhotoSaved) {
    clipboard.fail_open = true;
    transfer(photo("photo.png"), {{"open", true}}, Os::windows);
    ASSERT_EQ(log.size(), 3u);
    EXPECT_TRUE(log[0].starts_with(R"(reply {"type":"photo_saved")"));
    EXPECT_EQ(log[2], R"(reply {"type":"photo_error","id":"p","message":"open failed"})");
}

#ifndef _WIN32
// The program runner that fills the macOS clipboard, exercised with this system's programs (on
// Windows the clipboard is filled directly; its tests are the Windows clipboard's own).
TEST(PhotoClipboardRunner, WaitsChecksTheStatusAndKillsAfterTheLimit) {
    auto runner = make_photo_clipboard();
    EXPECT_NO_THROW(runner->run({"/bin/true"}, std::chrono::seconds(20)));
    try {
        runner->run({"/bin/sh", "-c", "exit 3"}, std::chrono::seconds(20));
        ADD_FAILURE() << "a failing program passed";
    } catch (const Error& e) {
        EXPECT_EQ(std::string(e.what()), "sh exited with status 3");
    }
    auto started = std::chrono::steady_clock::now();
    EXPECT_THROW(runner->run({"/bin/sleep", "30"}, std::chrono::milliseconds(200)), Timeout);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    EXPECT_THROW(runner->run({"/nonexistent/program"}, std::chrono::seconds(1)), Error);
}

// osascript and /usr/bin/open get the standard streams and nothing else: never the session's
// connection. A descriptor this process leaves inheritable stands for it.
TEST(PhotoClipboardRunner, HandsDownOnlyTheStandardStreams) {
    const int inheritable = 57;
    const int opened = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(opened, 0);
    ASSERT_EQ(::dup2(opened, inheritable), inheritable);  // without close-on-exec
    ::close(opened);
    const std::string check = "test -e /proc/$$/fd/57 && exit 7; test -e /proc/$$/fd/2 || exit 8";
    auto runner = make_photo_clipboard();
    EXPECT_NO_THROW(runner->run({"/bin/sh", "-c", check}, std::chrono::seconds(20)));

    const fs::path marker = test::make_temp_dir("started") / "marker";
    runner->start({"/bin/sh", "-c", check + "; echo clean > '" + marker.string() + "'"});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!fs::exists(marker) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(fs::exists(marker)) << "the started program saw descriptor 57";
    ::close(inheritable);
}
#endif

}  // namespace
}  // namespace vvd
