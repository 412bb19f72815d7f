#include <windows.h>

#include <gtest/gtest.h>

#include "core/error.h"
#include "core/process_paths.h"
#include "platform/windows_text/windows_text.h"
#include "support/win_test_util.h"

namespace vvd {
namespace {

TEST(WindowsText, Utf8RoundTripsThroughUtf16) {
    const std::string cases[] = {"", "plain", "Café Büro", "✓ 漢字", "😀 beyond the BMP"};
    for (const std::string& text : cases) {
        EXPECT_EQ(wide(text), test::wide(text)) << text;
        EXPECT_EQ(narrow(wide(text)), text) << text;
    }
    EXPECT_EQ(wide("😀").size(), 2u) << "a surrogate pair";
}

TEST(WindowsText, InvalidUtf8IsRefused) {
    for (const std::string& bad : {std::string("\xff"), std::string("a\xc3"),
                                   std::string("\xed\xa0\x80")}) {
        EXPECT_THROW(wide(bad), Error);
    }
}

TEST(WindowsText, SystemErrorTextHasNoLineEnd) {
    std::string text = system_error_text(ERROR_FILE_NOT_FOUND);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.find("Windows error"), std::string::npos) << text;
    EXPECT_NE(text.back(), '\n');
    EXPECT_NE(text.back(), '\r');
    EXPECT_NE(text.back(), ' ');
    // A code the system has no text for.
    EXPECT_EQ(system_error_text(0x2FFFFFFF), "Windows error 805306367");
}

TEST(ProgramPathWin, TheSystemReportsThisTestProgram) {
    std::filesystem::path self = program_path();
    EXPECT_TRUE(self.is_absolute()) << self;
    EXPECT_EQ(self, test::self_path());
    EXPECT_EQ(program_directory(), self.parent_path());
    EXPECT_EQ(module_path(reinterpret_cast<const void*>(&system_program_path)), self);
}

}  // namespace
}  // namespace vvd
