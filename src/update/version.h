#pragma once

#include <boost/json/value.hpp>
#include <compare>

#include "core/version.h"

namespace vvd::updater {

using vvd::VERSION;

struct VersionTriple {
    int major = 0;
    int minor = 0;
    int patch = 0;
    auto operator<=>(const VersionTriple&) const = default;
};

// Three groups of 1 to 4 decimal digits separated by "." and nothing else; anything else (also a
// value that is not text) fails with "Invalid release version".
VersionTriple version(const boost::json::value& value);

}  // namespace vvd::updater
