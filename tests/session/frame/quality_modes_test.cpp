/*
 * Pins down the table of quality modes, the lookup by name and the fitting of a frame into a
 * mode's limits. A name has to match exactly, and a fitted size is never larger than the original
 * nor smaller than one pixel per side.
 */
#include "session/frame/quality_modes.h"

#include <gtest/gtest.h>

#include "core/error.h"

namespace vvd::frame {
namespace {

using std::chrono::milliseconds;

TEST(QualityModes, TableInOrder) {
    const QualityMode expected[] = {
        {"sharp", 3840, 2160, 95, milliseconds(120)},
        {"fullhd", 1920, 1080, 95, milliseconds(120)},
        {"balanced", 1280, 720, 82, milliseconds(140)},
        {"data", 960, 540, 72, milliseconds(200)},
    };
    // Has to stop the test on a mismatch, because the loop indexes expected by the table's size.
    ASSERT_EQ(QUALITY_MODES.size(), std::size(expected));
    for (std::size_t i = 0; i < QUALITY_MODES.size(); ++i) {
        EXPECT_EQ(QUALITY_MODES[i], expected[i]) << expected[i].name;
        // Comparing addresses shows that the lookup hands out the table's own entry and not a
        // copy.
        EXPECT_EQ(&quality_mode(expected[i].name), &QUALITY_MODES[i]);
    }
}

TEST(QualityModes, UnknownNameFails) {
    // Near misses in case and spacing: the lookup may neither fold case nor trim.
    for (const char* name : {"", "Sharp", "sharp ", "ultra", "fullHD"}) {
        try {
            quality_mode(name);
            // Without this line a lookup that returns normally would pass unnoticed.
            ADD_FAILURE() << "accepted '" << name << "'";
        } catch (const Error& error) {
            EXPECT_STREQ(error.what(), "Unknown quality mode");
        }
    }
}

TEST(FitWithin, KeepsAspectNeverEnlarges) {
    struct Case {
        const char* name;
        Size in;
        Size limit;
        Size out;
    };
    // The tighter limit sets the factor: 2560x1600 into 1920x1080 allows 0.75 and 0.675, so the
    // width becomes 2560 * 0.675 = 1728. Sizes round to nearest, 607.5 to 608 and 2159.4 to 2159,
    // and the 0.19 pixel height of the thin strip is raised to 1.
    const Case cases[] = {
        {"4k into fullhd", {3840, 2160}, {1920, 1080}, {1920, 1080}},
        {"4k into data", {3840, 2160}, {960, 540}, {960, 540}},
        {"1366 in sharp", {1366, 768}, {3840, 2160}, {1366, 768}},
        {"1366 in fullhd", {1366, 768}, {1920, 1080}, {1366, 768}},
        {"1366 in balanced", {1366, 768}, {1280, 720}, {1280, 720}},
        {"1366 in data", {1366, 768}, {960, 540}, {960, 540}},
        {"small stays", {800, 600}, {1920, 1080}, {800, 600}},
        {"exactly the limit", {1280, 720}, {1280, 720}, {1280, 720}},
        {"16:10 limited by height", {2560, 1600}, {1920, 1080}, {1728, 1080}},
        {"portrait", {1080, 1920}, {1920, 1080}, {608, 1080}},
        {"one pixel too wide", {3841, 2160}, {3840, 2160}, {3840, 2159}},
        {"thin strip keeps 1 px", {5000, 1}, {960, 540}, {960, 1}},
        {"tall strip keeps 1 px", {1, 5000}, {960, 540}, {1, 540}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(fit_within(c.in.width, c.in.height, c.limit.width, c.limit.height), c.out)
            << c.name;
    }
}

}  // namespace
}  // namespace vvd::frame
