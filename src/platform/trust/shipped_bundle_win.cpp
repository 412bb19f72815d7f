#include "platform/resources/resources.h"
#include "platform/trust/shipped_bundle.h"

namespace vvd {

// The one-file program carries its bundle as a resource.
std::string shipped_ca_bundle_text() {
    std::optional<std::string_view> bundle = embedded_resource(Resource::ca_bundle);
    return bundle ? std::string(*bundle) : std::string();
}

}  // namespace vvd
