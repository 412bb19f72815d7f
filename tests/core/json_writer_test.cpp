/*
 * Checks the exact text that write_json produces from Boost.JSON values, since parsing alone would
 * not notice a change of spacing or escaping. The cases cover recorded messages, single strings
 * with special characters, and the spaced and compact forms.
 */
#include "core/json_writer.h"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "support/test_paths.h"

namespace vvd {
namespace {

// The vectors give each message as its exact text; parsing keeps member order, so writing the
// parsed object again must give the same bytes.
TEST(JsonWriter, ReproducesEverySessionMessageVector) {
    auto doc =
        boost::json::parse(test::read_file(test::shared_dir() / "vectors/session_messages.json"));
    const auto& examples = doc.at("examples").as_array();
    // With no examples the loop below would run zero times and the test would pass without
    // checking anything.
    ASSERT_FALSE(examples.empty());
    for (const auto& example : examples) {
        std::string expected(example.at("bytes_ascii").as_string());
        EXPECT_EQ(write_json(boost::json::parse(expected)), expected);
    }
}

TEST(JsonWriter, EscapesControlAndNonAsciiCharacters) {
    struct Case {
        const char* name;
        std::string input;
        std::string expected;
    };
    // In the last case U+1F600 is above 16 bits: less 0x10000 it is 0xF600, which splits into
    // 0xD800 + 0x3D and 0xDC00 + 0x200.
    const Case cases[] = {
        {"short escapes", "\"\\\b\f\n\r\t", R"("\"\\\b\f\n\r\t")"},
        {"other controls and DEL", std::string("\x01\x7f", 2), R"("\u0001\u007f")"},
        {"slash stays", "a/b", R"("a/b")"},
        {"em dash lower hex", "\xE2\x80\x94", R"("\u2014")"},
        {"surrogate pair", "\xF0\x9F\x98\x80", R"("\ud83d\ude00")"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(write_json(boost::json::string(c.input)), c.expected) << c.name;
    }
}

TEST(JsonWriter, CompactFormAndNumbers) {
    boost::json::value v = boost::json::parse(R"({"a": [1, -2, 0.5, 1.0, true, null], "b": {}})");
    // The second argument drops the spaces after commas and colons. In both forms 1.0 keeps its
    // fraction and does not turn into the integer 1.
    EXPECT_EQ(write_json(v, true), R"({"a":[1,-2,0.5,1.0,true,null],"b":{}})");
    EXPECT_EQ(write_json(v), R"({"a": [1, -2, 0.5, 1.0, true, null], "b": {}})");
}

}  // namespace
}  // namespace vvd
