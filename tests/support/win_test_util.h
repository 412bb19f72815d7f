#pragma once

#include <windows.h>

#include <filesystem>
#include <optional>
#include <string>

#include "support/test_paths.h"

namespace vvd::test {

inline std::wstring wide(const std::string& utf8) {
    int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
    return out;
}

inline std::string narrow(const std::wstring& text) {
    int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n,
                        nullptr, nullptr);
    return out;
}

// This test program, which also serves as the child of the process tests.
inline std::filesystem::path self_path() {
    wchar_t buffer[MAX_PATH * 4];
    DWORD n = GetModuleFileNameW(nullptr, buffer, static_cast<DWORD>(std::size(buffer)));
    return std::filesystem::path(std::wstring(buffer, n));
}

// Child modes of this program (child_modes_win.cpp), for the process tests:
//   --child-report FILE ...   writes its arguments, working folder and console state to FILE
//   --child-sleep MS          sleeps, then exits 0
inline constexpr const char* CHILD_REPORT = "--child-report";
inline constexpr const char* CHILD_SLEEP = "--child-sleep";
inline constexpr int CHILD_REPORT_EXIT = 7;
// The exit code when this program was started in a child mode; nothing when it runs the tests.
std::optional<int> run_child_mode();

}  // namespace vvd::test
