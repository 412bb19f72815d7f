#include <windows.h>
// After windows.h, whose types it uses.
#include <shellapi.h>

#include <memory>

#include "core/error.h"
#include "platform/arguments/arguments.h"
#include "platform/arguments/command_line_win.h"
#include "platform/windows_text/windows_text.h"

namespace vvd {

std::vector<std::string> split_command_line(const std::wstring& line) {
    int count = 0;
    std::unique_ptr<LPWSTR, decltype(&::LocalFree)> list(::CommandLineToArgvW(line.c_str(), &count),
                                                         &::LocalFree);
    if (!list) throw Error(system_error_text(::GetLastError()));
    std::vector<std::string> arguments;
    arguments.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) arguments.push_back(narrow(list.get()[i]));
    return arguments;
}

std::vector<std::string> utf8_arguments(int, char**) {
    return split_command_line(::GetCommandLineW());
}

}  // namespace vvd
