#pragma once

#include <string>
#include <vector>

namespace vvd {

// The process's arguments in UTF-8, the program first. On Windows they are read again from the
// wide command line, since `argv` there holds the ANSI code page's rendering, which loses every
// character outside that page; `argc` and `argv` are then not used. Elsewhere `argv` as given.
// Throws Error with the system's text when Windows cannot split its command line.
std::vector<std::string> utf8_arguments(int argc, char** argv);

}  // namespace vvd
