#include <windows.h>
// After windows.h, whose types they use.
#include <sddl.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "platform/autostart/autostart.h"
#include "platform/autostart/join_cases.h"
#include "support/win_test_util.h"

namespace vvd {
namespace {

// CommandLineToArgvW takes its first argument as a program path, by rules of its own (no
// escapes), so every line is split behind a stand-in program name.
std::vector<std::string> split(const std::string& line) {
    int count = 0;
    wchar_t** list = CommandLineToArgvW(test::wide("prog " + line).c_str(), &count);
    std::vector<std::string> args;
    for (int i = 1; i < count; ++i) args.push_back(test::narrow(list[i]));
    LocalFree(list);
    return args;
}

TEST(JoinCommandLineOnWindows, CommandLineToArgvWGivesTheArgumentsBack) {
    for (const test::JoinCase& c : test::join_cases()) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(join_command_line(c.args), c.line);
        EXPECT_EQ(split(join_command_line(c.args)), c.args);
    }
}

// A registered path is the program name of the line that Windows runs at sign-in.
TEST(JoinCommandLineOnWindows, ProgramPathsSplitAsTheirOwnFirstArgument) {
    for (const std::string& path : {std::string(R"(C:\Apps\Direvevuvu2.exe)"),
                                    std::string(R"(C:\Program Files\V V\Direvevuvu2.exe)")}) {
        int count = 0;
        wchar_t** list =
            CommandLineToArgvW(test::wide(join_command_line({path, "x y"})).c_str(), &count);
        ASSERT_EQ(count, 2);
        EXPECT_EQ(test::narrow(list[0]), path);
        EXPECT_EQ(test::narrow(list[1]), "x y");
        LocalFree(list);
    }
}

std::optional<std::wstring> read_value(const std::string& key, const std::string& name,
                                       DWORD* type = nullptr) {
    DWORD size = 0;
    DWORD found_type = 0;
    const std::wstring key_w = test::wide(key), name_w = test::wide(name);
    if (RegGetValueW(HKEY_CURRENT_USER, key_w.c_str(), name_w.c_str(), RRF_RT_ANY, &found_type,
                     nullptr, &size) != ERROR_SUCCESS) {
        return std::nullopt;
    }
    std::wstring data(size / sizeof(wchar_t), L'\0');
    if (RegGetValueW(HKEY_CURRENT_USER, key_w.c_str(), name_w.c_str(), RRF_RT_ANY, &found_type,
                     data.data(), &size) != ERROR_SUCCESS) {
        return std::nullopt;
    }
    data.resize(size / sizeof(wchar_t));
    while (!data.empty() && data.back() == L'\0') data.pop_back();
    if (type != nullptr) *type = found_type;
    return data;
}

class RunKeyTest : public ::testing::Test {
  protected:
    // The real Run key of the temporary Wine prefix, without an earlier value.
    void SetUp() override {
        RegDeleteKeyValueW(HKEY_CURRENT_USER, test::wide(RUN_KEY).c_str(), L"Direvevuvu2");
    }
};

TEST_F(RunKeyTest, WritesReadsBackAndDeletesTheValue) {
    const std::vector<std::string> command{R"(C:\Program Files\Vivavivodo\Direvevuvu2.exe)"};
    auto registration = make_signin_registration("C:\\home", "C:\\data");
    registration->register_command(command);
    DWORD type = 0;
    EXPECT_EQ(read_value(RUN_KEY, "Direvevuvu2", &type),
              test::wide(R"("C:\Program Files\Vivavivodo\Direvevuvu2.exe")"));
    EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));

    // A host moved elsewhere is registered at its new place.
    registration->register_command({R"(D:\Tools\launcher.exe)", "D:\\Tools\\app\\desktop.pyd"});
    EXPECT_EQ(read_value(RUN_KEY, "Direvevuvu2"),
              test::wide(R"(D:\Tools\launcher.exe D:\Tools\app\desktop.pyd)"));

    registration->unregister();
    EXPECT_EQ(read_value(RUN_KEY, "Direvevuvu2"), std::nullopt);
    EXPECT_NO_THROW(registration->unregister());
}

TEST_F(RunKeyTest, CreatesAMissingKeyAndKeepsNonAsciiPaths) {
    const std::string key = R"(Software\VivavivodoTest\Missing\Run)";
    RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\VivavivodoTest");
    auto registration = make_run_key_registration(key);
    registration->unregister();  // also creates the key, and a missing value is no failure
    const std::string path = "C:\\Users\\Zo\xC3\xAB\\\xE2\x82\xAC\\Direvevuvu2.exe";
    registration->register_command({path});
    EXPECT_EQ(read_value(key, "Direvevuvu2"), test::wide(path));
    RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\VivavivodoTest");
}

TEST_F(RunKeyTest, InvalidUtf8IsRefusedBeforeTheRegistry) {
    auto registration = make_signin_registration({}, {});
    EXPECT_THROW(registration->register_command({"C:\\bad\xFF.exe"}), Error);
    EXPECT_EQ(read_value(RUN_KEY, "Direvevuvu2"), std::nullopt);
}

std::string system_text(DWORD code) {
    wchar_t buffer[512] = {};
    DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                             code, 0, buffer, static_cast<DWORD>(std::size(buffer)), nullptr);
    std::string text = test::narrow(std::wstring(buffer, n));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
        text.pop_back();
    }
    return text;
}

// A key whose access list lets this user read but not write: both directions are refused with
// the registry's text, and the value already there stays.
TEST(RunKeyRefusal, ReadOnlyKeyRefusesWritingAndDeleting) {
    const std::wstring key = L"Software\\VivavivodoTest\\Locked";
    RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\VivavivodoTest");
    HKEY handle = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &handle, nullptr),
              ERROR_SUCCESS);
    const wchar_t old_value[] = L"C:\\old.exe";
    ASSERT_EQ(RegSetValueExW(handle, L"Direvevuvu2", 0, REG_SZ,
                             reinterpret_cast<const BYTE*>(old_value), sizeof old_value),
              ERROR_SUCCESS);
    // Everyone may read; nobody may write. Protected, so nothing is inherited.
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(
        L"D:P(A;;KR;;;WD)", SDDL_REVISION_1, &descriptor, nullptr));
    ASSERT_EQ(RegSetKeySecurity(handle, DACL_SECURITY_INFORMATION, descriptor), ERROR_SUCCESS);
    LocalFree(descriptor);
    RegCloseKey(handle);

    HKEY probe = nullptr;
    LSTATUS writable = RegOpenKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, KEY_SET_VALUE, &probe);
    if (writable == ERROR_SUCCESS) {
        RegCloseKey(probe);
        GTEST_SKIP() << "this registry does not enforce key access lists";
    }

    auto registration = make_run_key_registration(test::narrow(key));
    for (bool writing : {true, false}) {
        SCOPED_TRACE(writing ? "register" : "unregister");
        try {
            if (writing) {
                registration->register_command({"C:\\new.exe"});
            } else {
                registration->unregister();
            }
            ADD_FAILURE() << "not refused";
        } catch (const Error& refusal) {
            EXPECT_EQ(refusal.what(), system_text(ERROR_ACCESS_DENIED));
        }
        EXPECT_EQ(read_value(test::narrow(key), "Direvevuvu2"), std::wstring(L"C:\\old.exe"));
    }
    // The owner may still change the access list back so the key can go.
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, WRITE_DAC, &handle), ERROR_SUCCESS);
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(
        L"D:P(A;;KA;;;WD)", SDDL_REVISION_1, &descriptor, nullptr));
    RegSetKeySecurity(handle, DACL_SECURITY_INFORMATION, descriptor);
    LocalFree(descriptor);
    RegCloseKey(handle);
    RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\VivavivodoTest");
}

}  // namespace
}  // namespace vvd
