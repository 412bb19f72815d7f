#pragma once

#include <string>
#include <vector>

namespace vvd {

// A Windows command line split by the system's rules (CommandLineToArgvW: quotes, backslashes
// before quotes, the program name's own rule), each argument in UTF-8.
std::vector<std::string> split_command_line(const std::wstring& line);

}  // namespace vvd
