/*
 * Checks the Lanczos shrinker from several sides: the SIMD paths against the scalar one, the
 * result against a slow double-precision calculation and against Pillow, then flat colour, padded
 * rows, reuse and rejected sizes. Apart from the reuse and rejection tests, images are shrunk
 * through a helper that builds a new shrinker per call, so no state carries over between cases.
 * The Pillow comparison needs /usr/bin/python3 with PIL and the bench screenshots.
 */
#include "session/frame/lanczos_shrink.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <numbers>
#include <stdexcept>
#include <string>

#include "core/error.h"
#include "session/frame/quality_modes.h"
#include "test_images.h"

namespace vvd::frame {
namespace {

using testing::psnr;
using testing::random_image;
using testing::screenshot;

struct Resize {
    int in_width, in_height, out_width, out_height;
};

std::string describe(const Resize& r) {
    return std::to_string(r.in_width) + "x" + std::to_string(r.in_height) + " -> " +
           std::to_string(r.out_width) + "x" + std::to_string(r.out_height);
}

// A new shrinker each time means that no buffer or weight from an earlier size can influence the
// result, which makes this the baseline for the reuse test.
BgrxImage shrink(const BgrxView& in, int width, int height, SimdPath path) {
    LanczosShrinker shrinker(path);
    BgrxImage out;
    shrinker.shrink(in, width, height, out);
    return out;
}

// Pillow's Lanczos-3 resampling of a picture file to exactly width x height: a reference
// written by others, run through python3 at test time.
BgrxImage pillow_lanczos3(const std::filesystem::path& file, int width, int height) {
    const std::filesystem::path out = test::make_temp_dir("pillow") / "resized.png";
    // The script stands in single quotes for the shell, so its own string literals use double
    // quotes. Converting to RGB first keeps alpha out of the resampling.
    const std::string command =
        "/usr/bin/python3 -c 'import sys; from PIL import Image; "
        "Image.open(sys.argv[1]).convert(\"RGB\").resize((int(sys.argv[2]), int(sys.argv[3])), "
        "Image.LANCZOS).save(sys.argv[4])' '" +
        file.string() + "' " + std::to_string(width) + " " + std::to_string(height) + " '" +
        out.string() + "'";
    // A missing interpreter or PIL also ends in a non-zero status, so the test fails instead of
    // being skipped.
    if (std::system(command.c_str()) != 0) throw std::runtime_error("Pillow failed: " + command);
    return testing::load_bgrx(out);
}

// Lanczos-3 straight from its definition in double precision, edge pixels repeated.
BgrxImage reference_shrink(const BgrxView& in, int width, int height) {
    // Gives one weight per input pixel for output pixel i. Shrinking stretches the kernel by the
    // scale: from 4 pixels to 2 the scale is 2, output 0 is centred at 1.0 in input coordinates,
    // and the kernel reaches 6 input pixels to each side.
    auto weights = [](int in_size, int out_size, int i) {
        std::vector<double> w(in_size, 0.0);
        const double scale = double(in_size) / out_size;
        const double center = (i + 0.5) * scale;
        for (int j = int(std::floor(center - 3 * scale)); j <= int(std::ceil(center + 3 * scale));
             ++j) {
            // Distance between pixel centres, measured in output pixels. In the 4 to 2 example,
            // input 0 lies at (0.5 - 1) / 2 = -0.25 from output 0.
            const double x = (j + 0.5 - center) / scale;
            double v = 0;
            // The formula below would divide zero by zero here; its limit is 1.
            if (x == 0) {
                v = 1;
            } else if (std::abs(x) < 3) {
                const double px = std::numbers::pi * x;
                v = 3 * std::sin(px) * std::sin(px / 3) / (px * px);
            }
            // A kept dimension must be copied exactly. At whole distances the sines give tiny
            // residues instead of zero, so the weights are set outright.
            if (in_size == out_size) v = (j == i) ? 1 : 0;
            // Positions beyond the picture count towards the nearest edge pixel, hence the
            // addition: from 4 to 2, positions -5 to 0 of output 0 all land in w[0].
            w[std::clamp(j, 0, in_size - 1)] += v;
        }
        // The sampled kernel does not add up to exactly one. Dividing by the sum keeps the
        // brightness, so a flat area keeps its value.
        double sum = 0;
        for (double v : w) sum += v;
        for (double& v : w) v /= sum;
        return w;
    };
    BgrxImage out;
    out.resize(width, height);
    for (int y = 0; y < height; ++y) {
        const auto wy = weights(in.height, height, y);
        for (int x = 0; x < width; ++x) {
            const auto wx = weights(in.width, width, x);
            for (int c = 0; c < 4; ++c) {
                double sum = 0;
                for (int j = 0; j < in.height; ++j) {
                    if (wy[j] == 0) continue;
                    double row = 0;
                    for (int i = 0; i < in.width; ++i) row += wx[i] * in.row(j)[i * 4 + c];
                    sum += wy[j] * row;
                }
                // The kernel has negative lobes, so the sum can leave 0 to 255 next to sharp
                // edges; without the clamp the narrowing would wrap. This is the only rounding,
                // since the row sums stay in double.
                out.row(y)[x * 4 + c] = std::uint8_t(std::clamp(std::lround(sum), 0L, 255L));
            }
        }
    }
    return out;
}

// Largest difference over all four bytes of a pixel, the unused one included. The size is taken
// from a alone, so b must be at least as large.
int max_difference(const BgrxView& a, const BgrxView& b) {
    int most = 0;
    for (int y = 0; y < a.height; ++y) {
        for (int i = 0; i < a.width * 4; ++i)
            most = std::max(most, std::abs(a.row(y)[i] - b.row(y)[i]));
    }
    return most;
}

// Lists the SIMD paths this CPU can run, so an AVX2 machine tests SSE4.1 as well. The comparisons
// rely on the order of the SimdPath values. Scalar is left out because it is the reference.
std::vector<SimdPath> simd_paths() {
    std::vector<SimdPath> paths;
    if (best_simd_path() >= SimdPath::sse41) paths.push_back(SimdPath::sse41);
    if (best_simd_path() >= SimdPath::avx2) paths.push_back(SimdPath::avx2);
    return paths;
}

// Odd and tiny sizes, one dimension kept, strong and extreme factors, and whole-number and small
// rational ratios (the fast horizontal pass) with and without a remainder of outputs.
const Resize SMALL_CASES[] = {
    {1, 1, 1, 1},        {3, 2, 1, 1},        {3, 2, 2, 1},      {1, 9, 1, 4},     {9, 1, 4, 1},
    {5, 7, 1, 1},        {67, 45, 31, 20},    {64, 64, 64, 32},  {64, 64, 32, 64}, {100, 3, 33, 1},
    {257, 130, 128, 65}, {1000, 17, 999, 17}, {37, 29, 36, 28},  {800, 6, 3, 1},   {96, 10, 32, 5},
    {90, 9, 60, 6},      {200, 8, 50, 2},     {150, 7, 100, 5},  {45, 5, 15, 5},   {35, 4, 25, 4},
    {16, 4, 2, 1},       {800, 4, 100, 1},    {384, 12, 128, 4}, {18, 18, 12, 12},
};

TEST(LanczosShrink, SimdPathsGiveTheScalarPixels) {
    const auto paths = simd_paths();
    // With no path to compare, the loops below would check nothing and still pass.
    if (paths.empty()) GTEST_SKIP() << "no SIMD path on this CPU";
    unsigned seed = 1;
    for (const Resize& r : SMALL_CASES) {
        const BgrxImage in = random_image(r.in_width, r.in_height, seed++);
        const BgrxImage expected = shrink(in.view(), r.out_width, r.out_height, SimdPath::scalar);
        for (SimdPath path : paths) {
            const BgrxImage got = shrink(in.view(), r.out_width, r.out_height, path);
            EXPECT_EQ(max_difference(got.view(), expected.view()), 0)
                << describe(r) << " path " << int(path);
        }
    }
    // Real screen content at the stream's own ratios.
    for (const char* file : {"desktop_1366x768.png", "desktop_1920x1080.png"}) {
        const BgrxImage& desktop = screenshot(file);
        for (const QualityMode& mode : QUALITY_MODES) {
            const Size size =
                fit_within(desktop.width(), desktop.height(), mode.max_width, mode.max_height);
            // A mode whose limits already hold the desktop leaves its size alone, as 1920x1080
            // does for 1366x768, so there is nothing to resample.
            if (size.width == desktop.width()) continue;
            const BgrxImage expected =
                shrink(desktop.view(), size.width, size.height, SimdPath::scalar);
            for (SimdPath path : paths) {
                const BgrxImage got = shrink(desktop.view(), size.width, size.height, path);
                EXPECT_EQ(max_difference(got.view(), expected.view()), 0)
                    << file << " " << mode.name << " path " << int(path);
            }
        }
    }
}

TEST(LanczosShrink, FollowsTheFilterDefinitionAtOddSizes) {
    unsigned seed = 100;
    for (const Resize& r : SMALL_CASES) {
        const BgrxImage in = random_image(r.in_width, r.in_height, seed++);
        const BgrxImage expected = reference_shrink(in.view(), r.out_width, r.out_height);
        const BgrxImage got = shrink(in.view(), r.out_width, r.out_height, best_simd_path());
        // One level of slack, because a value close to a half can round either way when the
        // arithmetic differs from the reference's doubles.
        EXPECT_LE(max_difference(got.view(), expected.view()), 1) << describe(r);
    }
}

TEST(LanczosShrink, CloseToPillow) {
    struct Case {
        const char* file;
        Size out;
    };
    const Case cases[] = {
        {"desktop_3840x2160_dense.png", {1920, 1080}}, {"desktop_3840x2160_dense.png", {1280, 720}},
        {"desktop_3840x2160_dense.png", {960, 540}},   {"desktop_1920x1080.png", {1280, 720}},
        {"desktop_1920x1080.png", {960, 540}},         {"desktop_1366x768.png", {1280, 720}},
        {"desktop_1366x768.png", {960, 540}},          {"photo_3840x2160.png", {1920, 1080}},
    };
    for (const Case& c : cases) {
        const BgrxImage& in = screenshot(c.file);
        const BgrxImage ours = shrink(in.view(), c.out.width, c.out.height, best_simd_path());
        const BgrxImage pillow =
            pillow_lanczos3(test::shared_dir() / "bench" / c.file, c.out.width, c.out.height);
        // The PSNR leaves out the fourth byte, which has to be so: Pillow's picture comes back
        // with 0xff there, whereas ours has been resampled from the screenshot.
        const double db = psnr(ours.view(), pillow.view());
        // 45 dB stands for a mean squared error of 65025 / 10^4.5, about 2.06, or roughly 1.4
        // levels per channel.
        EXPECT_GT(db, 45.0) << c.file << " to " << c.out.width << "x" << c.out.height;
        // Puts the measured value into the test report. File name and width together are unique
        // among the cases, so no entry replaces another.
        RecordProperty(std::string(c.file) + "_" + std::to_string(c.out.width), std::to_string(db));
    }
}

TEST(LanczosShrink, FlatColourStaysExact) {
    for (const Resize& r :
         {Resize{3840, 2160, 1920, 1080}, Resize{1366, 768, 960, 540}, Resize{13, 11, 2, 3}}) {
        BgrxImage in;
        in.resize(r.in_width, r.in_height);
        for (int y = 0; y < r.in_height; ++y) {
            for (int x = 0; x < r.in_width; ++x) {
                // 0 and 255 sit at the ends of the range and 17 and 200 inside it, where weights
                // that do not add up to one would shift the result. Four different values also
                // expose swapped channels.
                const std::uint8_t pixel[4] = {0, 17, 255, 200};
                std::memcpy(in.row(y) + x * 4, pixel, 4);
            }
        }
        for (SimdPath path : {SimdPath::scalar, best_simd_path()}) {
            const BgrxImage out = shrink(in.view(), r.out_width, r.out_height, path);
            for (int y = 0; y < r.out_height; ++y) {
                for (int x = 0; x < r.out_width; ++x) {
                    // ASSERT stops at the first wrong pixel; a broken filter could otherwise
                    // report millions of failures at 1920x1080.
                    ASSERT_EQ(out.row(y)[x * 4], 0) << describe(r);
                    ASSERT_EQ(out.row(y)[x * 4 + 1], 17) << describe(r);
                    ASSERT_EQ(out.row(y)[x * 4 + 2], 255) << describe(r);
                    ASSERT_EQ(out.row(y)[x * 4 + 3], 200) << describe(r);
                }
            }
        }
    }
}

TEST(LanczosShrink, ReadsOnlyThePixelsOfEachRow) {
    const BgrxImage in = random_image(91, 40, 7);
    // Rows of 364 pixel bytes get a stride of 400. At the right edge a filter that reads on
    // instead of repeating the last pixel would pick up 0xab.
    const auto strided = testing::with_stride(in.view(), 36, 0xab);
    for (SimdPath path : {SimdPath::scalar, best_simd_path()}) {
        EXPECT_EQ(max_difference(shrink(strided.view, 45, 20, path).view(),
                                 shrink(in.view(), 45, 20, path).view()),
                  0);
    }
}

TEST(LanczosShrink, ReusedShrinkerHandlesChangingSizes) {
    LanczosShrinker shrinker;
    BgrxImage out;
    // Large, small, large again, then slightly larger with a ratio close to one: weights or
    // buffers left over from the previous size would show up.
    for (const Resize& r : {Resize{400, 300, 200, 150}, Resize{50, 40, 7, 5},
                            Resize{400, 300, 200, 150}, Resize{401, 301, 399, 299}}) {
        const BgrxImage in = random_image(r.in_width, r.in_height, r.in_width);
        shrinker.shrink(in.view(), r.out_width, r.out_height, out);
        // The comparison holds whichever path the default shrinker takes, because the paths have
        // to agree exactly.
        const BgrxImage fresh = shrink(in.view(), r.out_width, r.out_height, best_simd_path());
        // The sizes must be asserted first, since max_difference reads the second image with the
        // dimensions of the first.
        ASSERT_EQ(out.width(), r.out_width);
        ASSERT_EQ(out.height(), r.out_height);
        EXPECT_EQ(max_difference(out.view(), fresh.view()), 0) << describe(r);
    }
}

TEST(LanczosShrink, RefusesToEnlargeOrVanish) {
    const BgrxImage in = random_image(10, 10, 3);
    LanczosShrinker shrinker;
    BgrxImage out;
    // Each case breaks the rule in one dimension only, so a check that covers just width or just
    // height is caught.
    for (const Resize& r : {Resize{10, 10, 11, 10}, Resize{10, 10, 10, 11}, Resize{10, 10, 0, 5},
                            Resize{10, 10, 5, 0}}) {
        EXPECT_THROW(shrinker.shrink(in.view(), r.out_width, r.out_height, out), Error)
            << describe(r);
    }
}

}  // namespace
}  // namespace vvd::frame
