#include "platform/arguments/arguments.h"

namespace vvd {

std::vector<std::string> utf8_arguments(int argc, char** argv) {
    return std::vector<std::string>(argv, argv + argc);
}

}  // namespace vvd
