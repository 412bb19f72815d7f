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

TEST(Utf8, PathsKeepEveryCharacter) {
    const std::string text =
        "caf\xc3\xa9/\xe6\x97\xa5\xe6\x9c\xac/\xf0\x9f\x98\x80.txt";  // café/日本/😀.txt
    std::filesystem::path path = utf8::to_path(text);
    EXPECT_EQ(utf8::from_path(path), text);
    EXPECT_EQ(utf8::from_path(path.filename()), "\xf0\x9f\x98\x80.txt");
#if defined(_WIN32)
    // What the system is given: UTF-16, the emoji as a surrogate pair.
    EXPECT_EQ(path.native(), L"caf\u00e9/\u65e5\u672c/\U0001F600.txt");
#else
    EXPECT_EQ(path.native(), text);
#endif
}

}  // namespace
}  // namespace vvd
