#include "app/command_line.h"

namespace vvd {

CommandLine parse_command_line(const std::vector<std::string>& args) {
    CommandLine line;
    auto value_after = [&](std::size_t i) -> std::optional<std::string> {
        if (i + 1 < args.size()) return args[i + 1];
        return std::nullopt;
    };
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--apply-update" && !line.apply_update) {
            line.apply_update = true;
            line.plan_path = value_after(i);
        } else if (args[i] == "--update-health" && !line.health_marker) {
            line.health_marker = value_after(i);
        } else if (args[i] == "--smoke-test") {
            line.smoke_test = true;
        }
    }
    return line;
}

}  // namespace vvd
