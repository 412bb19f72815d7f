#include "platform/resources/resources.h"

namespace vvd {

// The program's files lie beside it instead.
std::optional<std::string_view> embedded_resource(Resource) {
    return std::nullopt;
}

}  // namespace vvd
