#pragma once

#include <optional>
#include <string>
#include <vector>

namespace vvd {

// Options are recognised anywhere among the arguments; a value is the argument after its option.
struct CommandLine {
    bool apply_update = false;
    std::optional<std::string> plan_path;  // missing when "--apply-update" is the last argument
    std::optional<std::string> health_marker;
    bool smoke_test = false;
};

CommandLine parse_command_line(const std::vector<std::string>& args);

}  // namespace vvd
