#include <dlfcn.h>

#include "core/error.h"
#include "platform/permissions/permissions.h"

namespace vvd::mac_support {
namespace {

class DlFrameworkLoader : public FrameworkLoader {
  public:
    void* open(const std::string& path) override {
        void* handle = dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
        if (handle == nullptr) throw Error(dlerror());
        return handle;
    }
    void* symbol(void* framework, const std::string& name) override {
        dlerror();
        void* found = dlsym(framework, name.c_str());
        if (found == nullptr) {
            const char* text = dlerror();
            throw Error(text ? text : name + " not found");
        }
        return found;
    }
};

}  // namespace

std::unique_ptr<FrameworkLoader> make_framework_loader() {
    return std::make_unique<DlFrameworkLoader>();
}

}  // namespace vvd::mac_support
