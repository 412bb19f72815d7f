#include "remote/command_values.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/error.h"

namespace vvd {
namespace {

boost::json::object with_value(std::string_view json) {
    return boost::json::parse(std::string(R"({"v":)") + std::string(json) + "}").as_object();
}

struct RealCase {
    const char* json;
    double expected;
};

TEST(ReadReal, AcceptsNumbersBooleansAndDecimalTexts) {
    for (const RealCase& c : std::vector<RealCase>{
             {"0.5", 0.5},
             {"-3", -3.0},
             {"18446744073709551615", 18446744073709551615.0},
             {"true", 1.0},
             {"false", 0.0},
             {R"("0.25")", 0.25},
             {R"("+1")", 1.0},
             {R"("-.5")", -0.5},
             {R"("7.")", 7.0},
             {R"("2e-1")", 0.2},
             {R"("1E2")", 100.0},
             {R"("1e999")", std::numeric_limits<double>::infinity()},
             {R"("-1e999")", -std::numeric_limits<double>::infinity()},
             {R"("0.0001e-999")", 0.0},
             {R"("1e-400")", 0.0},
         }) {
        EXPECT_EQ(read_real(with_value(c.json), "v"), c.expected) << c.json;
    }
}

TEST(ReadReal, RejectsEverythingElse) {
    for (const char* json : {"null", "[]", "[1]", "{}", R"("")", R"("abc")", R"("1,5")", R"(" 1")",
                             R"("1 ")", R"("nan")", R"("inf")", R"("0x10")", R"(".")", R"("1e")",
                             R"("1e+")", R"("--1")", R"("1.2.3")"}) {
        EXPECT_THROW(read_real(with_value(json), "v"), Error) << json;
    }
    EXPECT_THROW(read_real(boost::json::object{}, "v"), Error);
}

TEST(ReadReal, FailureNamesTheField) {
    try {
        read_real(boost::json::object{}, "x");
        FAIL();
    } catch (const Error& e) {
        EXPECT_NE(std::string(e.what()).find('x'), std::string::npos);
    }
}

struct WholeCase {
    const char* json;
    std::int64_t expected;
};

TEST(ReadWhole, TruncatesNumbersAndAcceptsWholeTexts) {
    const auto max = std::numeric_limits<std::int64_t>::max();
    const auto min = std::numeric_limits<std::int64_t>::min();
    for (const WholeCase& c : std::vector<WholeCase>{
             {"2.9", 2},
             {"-2.9", -2},
             {"-0.4", 0},
             {"7", 7},
             {"true", 1},
             {"false", 0},
             {R"("3")", 3},
             {R"("-12")", -12},
             {R"("+4")", 4},
             {R"("007")", 7},
             {"1e300", max},
             {"-1e300", min},
             {"18446744073709551615", max},
             {R"("99999999999999999999")", max},
             {R"("-9223372036854775808")", min},
         }) {
        EXPECT_EQ(read_whole(with_value(c.json), "v"), c.expected) << c.json;
    }
}

TEST(ReadWhole, RejectsFractionsNonFiniteAndOtherValues) {
    for (const char* json : {R"("2.5")", R"("2.0")", R"("1e2")", R"("")", R"("+")", R"(" 1")",
                             R"("x")", "null", "[1]", "{}"}) {
        EXPECT_THROW(read_whole(with_value(json), "v"), Error) << json;
    }
    for (double d :
         {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
          -std::numeric_limits<double>::infinity()}) {
        EXPECT_THROW(read_whole(boost::json::object{{"v", d}}, "v"), Error) << d;
    }
    EXPECT_THROW(read_whole(boost::json::object{}, "v"), Error);
}

TEST(Truthy, FollowsTheValueNotItsSpelling) {
    const std::vector<std::pair<const char*, bool>> cases{
        {"true", true},
        {"false", false},
        {"null", false},
        {"0", false},
        {"-0.0", false},
        {"0.0", false},
        {"1", true},
        {"-1", true},
        {"0.001", true},
        {"18446744073709551615", true},
        {R"("")", false},
        {R"("0")", true},
        {R"("false")", true},
        {"[]", false},
        {"[false]", true},
        {"{}", false},
        {R"({"a":null})", true},
    };
    for (auto [json, expected] : cases) {
        EXPECT_EQ(truthy(with_value(json), "v"), expected) << json;
    }
    EXPECT_FALSE(truthy(boost::json::object{}, "v"));
    EXPECT_TRUE(truthy(boost::json::object{{"v", std::numeric_limits<double>::quiet_NaN()}}, "v"));
}

}  // namespace
}  // namespace vvd
