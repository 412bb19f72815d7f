/*
 * Checks the frame fingerprint on random images with fixed seeds, so a failure repeats. The
 * dispatching function has to agree with the scalar one, ignore bytes outside the rows, and change
 * with a single flipped bit, with the order of rows and with the shape of the picture.
 */
#include "session/frame/frame_fingerprint.h"

#include <gtest/gtest.h>

#include <set>
#include <utility>

#include "test_images.h"

namespace vvd::frame {
namespace {

using testing::random_image;
using testing::with_stride;

TEST(FrameFingerprint, FastPathGivesTheScalarValue) {
    unsigned seed = 1;
    for (int width : {1, 3, 15, 16, 17, 128, 129, 1366}) {
        for (int height : {1, 2, 7}) {
            const BgrxImage image = random_image(width, height, seed++);
            // The 12 extra bytes make the stride differ from width * 4, 16 instead of 4 for one
            // pixel, so a path that assumes packed rows would mix in 0x5a.
            const auto strided = with_stride(image.view(), 12, 0x5a);
            EXPECT_EQ(fingerprint(strided.view), detail::fingerprint_scalar(strided.view))
                << width << "x" << height;
        }
    }
}

TEST(FrameFingerprint, IgnoresStridePadding) {
    const BgrxImage image = random_image(33, 9, 5);
    EXPECT_EQ(fingerprint(with_stride(image.view(), 4, 0x00).view),
              fingerprint(with_stride(image.view(), 60, 0xff).view));
    EXPECT_EQ(fingerprint(with_stride(image.view(), 60, 0xff).view), fingerprint(image.view()));
}

TEST(FrameFingerprint, EveryByteCounts) {
    // 33 pixels: two whole 64-byte stripes and a tail, so all three code paths are covered.
    BgrxImage image = random_image(33, 9, 11);
    // The set starts with the original value, so an insert fails when a flip goes unnoticed and
    // also when two flips collide. 9 rows of 132 bytes give 1188 flips.
    std::set<std::pair<std::uint64_t, std::uint64_t>> seen;
    const Fingerprint original = fingerprint(image.view());
    seen.insert({original.low, original.high});
    for (int y = 0; y < image.height(); ++y) {
        for (int i = 0; i < image.width() * 4; ++i) {
            image.row(y)[i] ^= 0x01;
            const Fingerprint changed = fingerprint(image.view());
            // Flipping the same bit again restores the image, so each fingerprint is one bit away
            // from the original.
            image.row(y)[i] ^= 0x01;
            EXPECT_TRUE(seen.insert({changed.low, changed.high}).second)
                << "row " << y << " byte " << i;
        }
    }
}

TEST(FrameFingerprint, RowOrderAndShapeCount) {
    // Rows of 512 bytes: exactly one block each, where a hash without a scramble per row would
    // not notice rows trading places.
    const BgrxImage image = random_image(128, 4, 21);
    BgrxImage swapped = image;
    std::swap_ranges(swapped.row(0), swapped.row(0) + 512, swapped.row(2));
    EXPECT_NE(fingerprint(image.view()), fingerprint(swapped.view()));

    // Both views read the same 2048 bytes in the same order, which relies on the image having no
    // gaps between rows. Only width and height can tell them apart.
    const BgrxView as_one_row{image.view().data, 512, 1, 512 * 4};
    const BgrxView as_more_rows{image.view().data, 64, 8, 64 * 4};
    EXPECT_NE(fingerprint(image.view()), fingerprint(as_one_row));
    EXPECT_NE(fingerprint(image.view()), fingerprint(as_more_rows));
}

}  // namespace
}  // namespace vvd::frame
