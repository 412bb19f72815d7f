#include "core/error.h"
#include "platform/permissions/permissions.h"

namespace vvd::mac_support {
namespace {

// Where no macOS framework can exist; `permissions` never asks for one there.
class NoFrameworkLoader : public FrameworkLoader {
  public:
    void* open(const std::string& path) override {
        throw Error(path + ": no macOS frameworks on this system");
    }
    void* symbol(void*, const std::string& name) override {
        throw Error(name + ": no macOS frameworks on this system");
    }
};

}  // namespace

std::unique_ptr<FrameworkLoader> make_framework_loader() {
    return std::make_unique<NoFrameworkLoader>();
}

}  // namespace vvd::mac_support
