/*
 * Encodes stored screenshots and checks each JPEG's size, quality, interval and bytes. Expected
 * bytes come from running JpegCompressor directly on the same pixels, so no reference JPEGs are
 * stored. encode() lowers the quality, and at last the size, to meet a byte ceiling, while
 * encode_or_repeat() may hand back the JPEG of the call before. The encoder reuses its output
 * buffer, so a result needed after the next call is first copied with bytes().
 */
#include "session/frame/frame_encoder.h"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <limits>
#include <string>
#include <vector>

#include "core/error.h"
#include "test_images.h"

namespace vvd::frame {
namespace {

using testing::screenshot;

struct Header {
    int width = 0;
    int height = 0;
    // Starts at -1 because TJSAMP_444 is 0: a zero default would pass for 4:4:4 when the header
    // could not be read.
    int subsampling = -1;
};

// Parses the header only and decodes no pixels. A failed parse is recorded with EXPECT, since
// gtest's ASSERT macros cannot be used in a function that returns a value; the caller then goes on
// with whatever the header holds.
Header read_header(std::span<const std::uint8_t> jpeg) {
    tjhandle handle = tjInitDecompress();
    Header header;
    int colorspace = 0;
    const int status = tjDecompressHeader3(handle, jpeg.data(), jpeg.size(), &header.width,
                                           &header.height, &header.subsampling, &colorspace);
    tjDestroy(handle);
    EXPECT_EQ(status, 0) << "not a JPEG";
    return header;
}

std::vector<std::uint8_t> bytes(std::span<const std::uint8_t> jpeg) {
    return {jpeg.begin(), jpeg.end()};
}

// The yardstick for the encoder: one compression at the given quality, with no mode, ceiling or
// shrinking. The copy is needed because the compressor is destroyed on return.
std::vector<std::uint8_t> plain_jpeg(const BgrxView& image, int quality) {
    JpegCompressor compressor;
    return bytes(compressor.compress(image, quality));
}

// No JPEG can exceed this, so an encoder built with it stays at the mode's own quality.
constexpr std::size_t NO_CEILING = std::numeric_limits<std::size_t>::max();

TEST(FrameEncoder, FitsEachModeAt444) {
    struct Case {
        const char* file;
        const char* mode;
        int width, height;
    };
    // Frames are shrunk to fit but not enlarged, so 1366 x 768 stays as it is in "sharp" and
    // "fullhd". For "balanced", 1280 / 1366 * 768 is about 719.6, expected as 720; for "data", 960
    // / 1366 * 768 is about 539.7, expected as 540.
    const Case cases[] = {
        {"desktop_1366x768.png", "sharp", 1366, 768},
        {"desktop_1366x768.png", "fullhd", 1366, 768},
        {"desktop_1366x768.png", "balanced", 1280, 720},
        {"desktop_1366x768.png", "data", 960, 540},
        {"desktop_3840x2160_dense.png", "sharp", 3840, 2160},
        {"desktop_3840x2160_dense.png", "fullhd", 1920, 1080},
        {"desktop_3840x2160_dense.png", "balanced", 1280, 720},
        {"desktop_3840x2160_dense.png", "data", 960, 540},
    };
    // One encoder takes all cases, so frame sizes go down and up again and anything left over from
    // a larger frame would show.
    FrameEncoder encoder;
    for (const Case& c : cases) {
        const QualityMode& mode = quality_mode(c.mode);
        const EncodedFrame frame = encoder.encode(screenshot(c.file).view(), mode);
        const Header header = read_header(frame.jpeg);
        const std::string what = std::string(c.file) + " " + c.mode;
        EXPECT_EQ(header.width, c.width) << what;
        EXPECT_EQ(header.height, c.height) << what;
        EXPECT_EQ(header.subsampling, TJSAMP_444) << what;
        EXPECT_EQ(frame.width, c.width) << what;
        EXPECT_EQ(frame.height, c.height) << what;
        // Holds only while these screenshots fit the default ceiling at the mode's first quality.
        EXPECT_EQ(frame.quality, mode.quality) << what;
        EXPECT_EQ(frame.interval, mode.interval) << what;
        EXPECT_FALSE(frame.repeated);
    }
}

TEST(FrameEncoder, UnshrunkFrameIsEncodedAsGrabbed) {
    const BgrxImage& desktop = screenshot("desktop_1366x768.png");
    const auto strided = testing::with_stride(desktop.view(), 256, 0x33);
    FrameEncoder encoder;
    const auto expected = plain_jpeg(desktop.view(), 95);
    // Equal bytes show both that row padding stays out of the JPEG and that a frame which already
    // fits is not resampled.
    EXPECT_EQ(bytes(encoder.encode(strided.view, quality_mode("sharp")).jpeg), expected);
    EXPECT_EQ(bytes(encoder.encode(desktop.view(), quality_mode("fullhd")).jpeg), expected);
}

TEST(FrameEncoder, CeilingStepsQualityDown) {
    // The desktop's JPEG sizes at each step serve as ceilings: a JPEG of exactly the ceiling is
    // kept, one byte more moves on to the next quality.
    const BgrxView desktop = screenshot("desktop_1366x768.png").view();
    // Indexed by quality, hence 101 entries for 0 to 100; those not measured stay zero.
    std::size_t size[101] = {};
    for (int quality : {95, 85, 75, 65, 80}) size[quality] = plain_jpeg(desktop, quality).size();
    // The table below needs strictly falling sizes: only if size[95] is greater than size[85] does
    // a ceiling of size[95] - 1 still admit the JPEG at 85. ASSERT ends the test here, as the
    // cases would mean nothing otherwise.
    ASSERT_GT(size[95], size[85]);
    ASSERT_GT(size[85], size[75]);
    ASSERT_GT(size[75], size[65]);

    struct Case {
        std::size_t ceiling;
        int quality;
    };
    const Case cases[] = {
        {size[95], 95},
        {size[95] - 1, 85},
        {size[85], 85},
        {size[85] - 1, 75},
        {size[75] - 1, 65},
        {size[65], 65},
        // Nothing fits: 1366 x 768 already fits 1920 x 1080, so only the quality changes, and
        // the result is sent although it is above the ceiling.
        {size[65] - 1, 80},
        {1, 80},
    };
    for (const Case& c : cases) {
        // The ceiling is given at construction, so each case needs its own encoder.
        FrameEncoder encoder(c.ceiling);
        const EncodedFrame frame = encoder.encode(desktop, quality_mode("sharp"));
        EXPECT_EQ(frame.quality, c.quality) << "ceiling " << c.ceiling;
        EXPECT_EQ(bytes(frame.jpeg), plain_jpeg(desktop, c.quality)) << "ceiling " << c.ceiling;
        EXPECT_EQ(frame.width, 1366);
    }
}

TEST(FrameEncoder, LastResortKeepsAFrameThatFitsFullHd) {
    const BgrxView desktop = screenshot("desktop_1366x768.png").view();
    // No JPEG fits in one byte, so every quality step is passed over. The frame keeps the 960 x
    // 540 of its mode and is not scaled up towards 1920 x 1080.
    FrameEncoder encoder(1);
    const EncodedFrame frame = encoder.encode(desktop, quality_mode("data"));
    EXPECT_EQ(frame.quality, 80);
    EXPECT_EQ(frame.width, 960);
    EXPECT_EQ(frame.height, 540);
    EXPECT_EQ(frame.interval, std::chrono::milliseconds(200));
}

TEST(FrameEncoder, PhotoAboveCeilingIsSentAt85) {
    const BgrxView photo = screenshot("photo_3840x2160.png").view();
    FrameEncoder encoder;
    const EncodedFrame frame = encoder.encode(photo, quality_mode("sharp"));
    EXPECT_EQ(frame.quality, 85);
    EXPECT_LE(frame.jpeg.size(), MAX_FRAME_BYTES);
    // Shows that the ceiling caused the drop to 85: at 95 the photo really is too large. The width
    // stays 3840 because quality gives way before size.
    EXPECT_GT(plain_jpeg(photo, 95).size(), MAX_FRAME_BYTES);
    EXPECT_EQ(read_header(frame.jpeg).width, 3840);
}

TEST(FrameEncoder, LastResortShrinksToFullHd) {
    const BgrxView photo = screenshot("photo_3840x2160.png").view();
    FrameEncoder encoder(1000);
    const EncodedFrame frame = encoder.encode(photo, quality_mode("sharp"));
    const Header header = read_header(frame.jpeg);
    EXPECT_EQ(frame.quality, 80);
    EXPECT_EQ(header.width, 1920);
    EXPECT_EQ(header.height, 1080);
    EXPECT_EQ(header.subsampling, TJSAMP_444);
    // The last resort is sent even though it is still above the ceiling.
    EXPECT_GT(frame.jpeg.size(), 1000u);

    // Same pixels as the mode that shrinks to 1920 x 1080 in the first place.
    FrameEncoder fullhd(NO_CEILING);
    const auto shrunk = bytes(fullhd.encode(photo, quality_mode("fullhd")).jpeg);
    LanczosShrinker shrinker;
    BgrxImage image;
    shrinker.shrink(photo, 1920, 1080, image);
    EXPECT_EQ(bytes(frame.jpeg), plain_jpeg(image.view(), 80));
    EXPECT_EQ(shrunk, plain_jpeg(image.view(), 95));
}

TEST(FrameEncoder, RepeatsTheJpegOfAnUnchangedScreen) {
    const BgrxImage& desktop = screenshot("desktop_1920x1080.png");
    FrameEncoder encoder;
    const QualityMode& sharp = quality_mode("sharp");
    // Copied at once, because the next call on this encoder may overwrite the memory behind the
    // result.
    const auto first = bytes(encoder.encode_or_repeat(desktop.view(), sharp).jpeg);

    // A new grab with the same pixels, in another buffer with another stride.
    const auto regrab = testing::with_stride(desktop.view(), 64, 0x77);
    const EncodedFrame again = encoder.encode_or_repeat(regrab.view, sharp);
    EXPECT_TRUE(again.repeated);
    EXPECT_EQ(bytes(again.jpeg), first);
    EXPECT_EQ(again.interval, sharp.interval);
    EXPECT_EQ(again.quality, 95);
}

TEST(FrameEncoder, EncodesAgainWhenPixelsOrModeChange) {
    BgrxImage desktop = screenshot("desktop_1366x768.png");
    FrameEncoder encoder;
    const QualityMode& sharp = quality_mode("sharp");
    const auto original = bytes(encoder.encode_or_repeat(desktop.view(), sharp).jpeg);

    // Flips the top bit of the second byte of pixel 1000 in row 700, at four bytes per pixel. That
    // moves the value by 128, enough to still show in a JPEG at quality 95.
    desktop.row(700)[1000 * 4 + 1] ^= 0x80;
    const EncodedFrame changed = encoder.encode_or_repeat(desktop.view(), sharp);
    EXPECT_FALSE(changed.repeated);
    EXPECT_EQ(bytes(changed.jpeg), plain_jpeg(desktop.view(), 95));
    EXPECT_NE(bytes(changed.jpeg), original);

    const EncodedFrame other_mode = encoder.encode_or_repeat(desktop.view(), quality_mode("data"));
    EXPECT_FALSE(other_mode.repeated);
    EXPECT_EQ(other_mode.width, 960);

    EXPECT_TRUE(encoder.encode_or_repeat(desktop.view(), quality_mode("data")).repeated);
    // Only the latest JPEG is remembered: the "data" frames replaced the "sharp" one, so going
    // back means encoding again.
    EXPECT_FALSE(encoder.encode_or_repeat(desktop.view(), sharp).repeated);
}

TEST(FrameEncoder, TrustsTheCaptureOnlyWhileThePreviousJpegFits) {
    // `unchanged` comes from the capture facility, which skipped reading the screen: the encoder
    // then takes its word without looking at the pixels, but only for the same size and mode.
    BgrxImage desktop = screenshot("desktop_1366x768.png");
    FrameEncoder encoder;
    const QualityMode& sharp = quality_mode("sharp");
    const auto original = bytes(encoder.encode_or_repeat(desktop.view(), sharp).jpeg);

    desktop.row(10)[10 * 4] ^= 0x80;  // not looked at
    const EncodedFrame trusted = encoder.encode_or_repeat(desktop.view(), sharp, true);
    // The pixel changed above would have forced a new encode had the pixels been compared.
    EXPECT_TRUE(trusted.repeated);
    EXPECT_EQ(bytes(trusted.jpeg), original);

    // A mode change needs a real encode whatever the capture says.
    const EncodedFrame other_mode =
        encoder.encode_or_repeat(desktop.view(), quality_mode("data"), true);
    EXPECT_FALSE(other_mode.repeated);
    EXPECT_EQ(other_mode.width, 960);

    // So does a first frame, with nothing to repeat yet.
    FrameEncoder fresh;
    const EncodedFrame first = fresh.encode_or_repeat(desktop.view(), sharp, true);
    EXPECT_FALSE(first.repeated);
    EXPECT_EQ(bytes(first.jpeg), plain_jpeg(desktop.view(), 95));
}

TEST(FrameEncoder, PlainEncodeBreaksTheRepeatChain) {
    // encode() reuses the buffer that held the remembered JPEG, so nothing may be repeated after
    // it.
    const BgrxView a = screenshot("desktop_1366x768.png").view();
    const BgrxView b = screenshot("desktop_1920x1080.png").view();
    FrameEncoder encoder;
    const QualityMode& sharp = quality_mode("sharp");
    encoder.encode_or_repeat(a, sharp);
    // Were the remembered state kept past this call, the next one would find the same pixels and
    // mode as the first and hand out the JPEG of b as if it were a.
    encoder.encode(b, sharp);
    const EncodedFrame frame = encoder.encode_or_repeat(a, sharp);
    EXPECT_FALSE(frame.repeated);
    EXPECT_EQ(bytes(frame.jpeg), plain_jpeg(a, 95));
}

TEST(EncodeFrame, ReturnsJpegAndInterval) {
    const BgrxView desktop = screenshot("desktop_1366x768.png").view();
    const JpegFrame frame = encode_frame(desktop, "data");
    EXPECT_EQ(frame.interval, std::chrono::milliseconds(200));
    const Header header = read_header(frame.jpeg);
    EXPECT_EQ(header.width, 960);
    EXPECT_EQ(header.height, 540);
    FrameEncoder encoder;
    // This JPEG is compared without bytes() because encode_frame returns it in a container of its
    // own, not as a view into an encoder.
    EXPECT_EQ(frame.jpeg, bytes(encoder.encode(desktop, quality_mode("data")).jpeg));
}

TEST(EncodeFrame, Failures) {
    const BgrxView desktop = screenshot("desktop_1366x768.png").view();
    try {
        encode_frame(desktop, "best");
        // Reached only if nothing was thrown; without it the test would pass silently in that
        // case.
        ADD_FAILURE() << "unknown mode accepted";
    } catch (const Error& error) {
        EXPECT_STREQ(error.what(), "Unknown quality mode");
    }
    // TurboJPEG's own text comes through.
    const std::uint8_t pixel[4] = {};
    try {
        // The pointer and stride are valid and only the width is zero. The message belongs to the
        // library, so the check asks only that it is not empty.
        encode_frame(BgrxView{pixel, 0, 1, 4}, "sharp");
        ADD_FAILURE() << "empty frame accepted";
    } catch (const Error& error) {
        EXPECT_NE(std::string(error.what()), "");
    }
}

}  // namespace
}  // namespace vvd::frame
