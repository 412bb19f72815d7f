#include "platform/text_case/text_case.h"

#include <gtest/gtest.h>

namespace vvd {
namespace {

TEST(LowerCase, MapsEveryPlaneByTheSystemsTables) {
    struct Case {
        char32_t upper;
        char32_t lower;
    };
    const Case cases[] = {
        {U'A', U'a'},         {U'Z', U'z'},          {U'a', U'a'},
        {U'0', U'0'},         {U'_', U'_'},          {U'\u00C9', U'\u00E9'},  // É
        {U'\u0394', U'\u03B4'},                                            // Δ
        {U'\u0416', U'\u0436'},                                            // Ж
        {U'\U00010400', U'\U00010428'},  // Deseret, beyond the basic plane
        {U'\u6F22', U'\u6F22'},          // no case
    };
    for (const Case& c : cases) {
        EXPECT_EQ(lower_case(c.upper), c.lower) << static_cast<unsigned>(c.upper);
    }
}

}  // namespace
}  // namespace vvd
