#include "core/utf8.h"

#include <gtest/gtest.h>

namespace vvd {
namespace {

TEST(Utf8, CountsCodePointsNotBytes) {
    EXPECT_EQ(utf8::length(""), 0u);
    EXPECT_EQ(utf8::length("abc"), 3u);
    EXPECT_EQ(utf8::length("h\xC3\xA9"), 2u);
    EXPECT_EQ(utf8::length("\xF0\x9F\x98\x80"), 1u);  // an emoji is one character
    EXPECT_EQ(utf8::length("\xFF\xFE"), 2u);          // invalid bytes count one each
}

TEST(Utf8, PrefixNeverSplitsACharacter) {
    EXPECT_EQ(utf8::prefix("h\xC3\xA9llo", 2), "h\xC3\xA9");
    EXPECT_EQ(utf8::prefix("ab", 5), "ab");
    EXPECT_EQ(utf8::prefix("\xF0\x9F\x98\x80x", 1), "\xF0\x9F\x98\x80");
}

TEST(Utf8, RejectsMalformedSequences) {
    EXPECT_TRUE(utf8::is_valid("h\xC3\xA9"));
    EXPECT_FALSE(utf8::is_valid("\xC0\x80"));      // overlong
    EXPECT_FALSE(utf8::is_valid("\xED\xA0\x80"));  // surrogate
    EXPECT_FALSE(utf8::is_valid("\xE2\x80"));      // truncated
}

// Names from the wire are UTF-8 on every system; the path must hold the same characters.
TEST(Utf8, PathsHoldTheCharactersOfTheText) {
    const struct {
        const char* text;
        const wchar_t* characters;
    } cases[] = {
        {"report.txt", L"report.txt"},
        {"caf\xC3\xA9", L"caf\u00e9"},
        {"\xD0\x96\xE6\x9D\xB1\xE2\x82\xAC", L"\u0416\u6771\u20ac"},
        {"\xF0\x9F\x98\x80", L"\U0001F600"},  // beyond 16 bits
    };
    for (const auto& c : cases) {
        const std::filesystem::path path = utf8::to_path(c.text);
#ifdef _WIN32
        EXPECT_EQ(path.native(), c.characters) << c.text;
        EXPECT_EQ(utf8::from_path(std::filesystem::path(c.characters)), c.text);
#else
        EXPECT_EQ(path.native(), c.text);
#endif
        EXPECT_EQ(utf8::from_path(path), c.text);
    }
}

}  // namespace
}  // namespace vvd
