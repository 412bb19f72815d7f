#include "update/version.h"

#include <regex>
#include <string>

#include "core/error.h"

namespace vvd::updater {

VersionTriple version(const boost::json::value& value) {
    static const std::regex pattern(R"(([0-9]{1,4})\.([0-9]{1,4})\.([0-9]{1,4}))");
    const boost::json::string* text = value.if_string();
    std::smatch match;
    std::string copy = text ? std::string(*text) : std::string();
    if (text == nullptr || !std::regex_match(copy, match, pattern)) {
        throw Error("Invalid release version");
    }
    return {std::stoi(match[1]), std::stoi(match[2]), std::stoi(match[3])};
}

}  // namespace vvd::updater
