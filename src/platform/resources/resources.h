#pragma once

#include <optional>
#include <string_view>

#include "platform/resources/resource_ids.h"

namespace vvd {

// Data the program carries inside its own file. Only the Windows program, which is one file with
// nothing beside it, has any.
enum class Resource { icon_png = VVD_RESOURCE_ICON_PNG, ca_bundle = VVD_RESOURCE_CA_BUNDLE };

// The bytes, valid for the life of the process; nothing when the program carries none.
std::optional<std::string_view> embedded_resource(Resource which);

}  // namespace vvd
