// The Windows test program as the child of the process tests (see win_test_util.h).
#include <windows.h>
// After windows.h, whose types it uses.
#include <shellapi.h>

#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/arguments/arguments.h"
#include "support/win_test_util.h"

namespace vvd::test {
namespace {

std::vector<std::wstring> wide_arguments() {
    int count = 0;
    wchar_t** list = CommandLineToArgvW(GetCommandLineW(), &count);
    std::vector<std::wstring> args(list, list + count);
    LocalFree(list);
    return args;
}

// One record per line of the report: what the child saw, NUL-separated arguments last.
int child_report(const std::vector<std::wstring>& args) {
    std::ofstream out(std::filesystem::path(args[2]), std::ios::binary);
    out << "cwd=" << narrow(std::filesystem::current_path().wstring()) << '\n';
    out << "console=" << (GetConsoleWindow() != nullptr ? "yes" : "no") << '\n';
    DWORD written = 0;
    HANDLE stdout_handle = GetStdHandle(STD_OUTPUT_HANDLE);
    const bool wrote = stdout_handle != nullptr && stdout_handle != INVALID_HANDLE_VALUE &&
                       WriteFile(stdout_handle, "x", 1, &written, nullptr) && written == 1;
    out << "stdout_writable=" << (wrote ? "yes" : "no") << '\n';
    // A handle value the parent made inheritable: whether it reached this process.
    wchar_t probe[32] = {};
    if (GetEnvironmentVariableW(L"VVD_PROBE_HANDLE", probe, 32) > 0) {
        // A file handle: its path tells it apart from a handle of the child's own.
        auto handle = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(std::stoull(probe)));
        wchar_t path[MAX_PATH * 2] = {};
        DWORD n = 0;
        if (GetFileType(handle) == FILE_TYPE_DISK) {
            n = GetFinalPathNameByHandleW(handle, path, MAX_PATH * 2, FILE_NAME_NORMALIZED);
        }
        const std::wstring found(path, n < MAX_PATH * 2 ? n : 0);
        const bool inherited = found.size() >= 9 && found.ends_with(L"probe.txt");
        out << "probe_inherited=" << (inherited ? "yes" : "no") << '\n';
    }
    // Through the entry's own reader, so that the process tests cover it too.
    const std::vector<std::string> utf8 = vvd::utf8_arguments(0, nullptr);
    out << "args=";
    for (std::size_t i = 3; i < utf8.size(); ++i) out << utf8[i] << '\0';
    return CHILD_REPORT_EXIT;
}

}  // namespace

std::optional<int> run_child_mode() {
    const std::vector<std::wstring> args = wide_arguments();
    if (args.size() >= 3 && args[1] == wide(CHILD_REPORT)) return child_report(args);
    if (args.size() >= 3 && args[1] == wide(CHILD_SLEEP)) {
        Sleep(static_cast<DWORD>(std::stoul(args[2])));
        return 0;
    }
    return std::nullopt;
}

}  // namespace vvd::test
