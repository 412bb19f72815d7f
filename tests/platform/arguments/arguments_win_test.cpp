#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/arguments/arguments.h"
#include "platform/arguments/command_line_win.h"
#include "platform/process/child_process.h"
#include "support/win_test_util.h"

namespace vvd {
namespace {

using namespace std::chrono_literals;

// "é", "测试" and an emoji outside the BMP (a surrogate pair in UTF-16).
const std::string E_ACUTE = "\xc3\xa9";
const std::string CJK = "\xe6\xb5\x8b\xe8\xaf\x95";
const std::string EMOJI = "\xf0\x9f\x98\x80";

TEST(CommandLineOnWindows, SplitsByTheSystemsRulesIntoUtf8) {
    struct Case {
        const char* name;
        std::wstring line;
        std::vector<std::string> arguments;
    };
    const Case cases[] = {
        {"plain", L"prog.exe --smoke-test", {"prog.exe", "--smoke-test"}},
        {"non-ASCII",
         L"C:\\Programme\\Direvevuvu2.exe --update-health "
         L"C:\\Users\\Jos\u00e9\\\u6d4b\u8bd5\\healthy",
         {"C:\\Programme\\Direvevuvu2.exe", "--update-health",
          "C:\\Users\\Jos" + E_ACUTE + "\\" + CJK + "\\healthy"}},
        {"surrogate pair", L"p \U0001F600", {"p", EMOJI}},
        {"quoted blanks",
         L"\"C:\\Program Files\\a b.exe\" \"x y\" \"\"",
         {"C:\\Program Files\\a b.exe", "x y", ""}},
        {"backslashes and quotes", L"p a\\\\\\\"b \"c:\\dir\\\\\"", {"p", "a\\\"b", "c:\\dir\\"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(split_command_line(c.line), c.arguments) << c.name;
    }
}

// The whole way: a child started with non-ASCII arguments reads them back through the function
// the entry calls (the test program's "--child-report" mode).
TEST(CommandLineOnWindows, ChildReadsNonAsciiArgumentsAsUtf8) {
    const std::filesystem::path dir = test::make_temp_dir("args");
    const std::filesystem::path report = dir / "report.txt";
    const std::vector<std::string> extra{"--update-health", "C:\\Users\\Jos" + E_ACUTE + "\\x",
                                         CJK + " " + EMOJI, "plain"};
    std::vector<std::string> arguments{test::self_path().string(), test::CHILD_REPORT,
                                       report.string()};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    auto child = start_process(ProcessCommand{arguments, dir, true, false, true});
    ASSERT_TRUE(child->wait_for(20s));

    std::ifstream in(report, std::ios::binary);
    std::string text(std::istreambuf_iterator<char>(in), {});
    std::size_t start = text.find("args=");
    ASSERT_NE(start, std::string::npos) << text;
    std::vector<std::string> seen;
    for (std::size_t p = start + 5, q; (q = text.find('\0', p)) != std::string::npos; p = q + 1) {
        seen.push_back(text.substr(p, q - p));
    }
    EXPECT_EQ(seen, extra);
}

}  // namespace
}  // namespace vvd
