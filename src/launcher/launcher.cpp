// The source install's executable: it loads one module file and runs its entry. It is the one
// file an update never replaces, so it knows nothing of the modules beyond their entry's name.
#include <dlfcn.h>

#include <exception>
#include <filesystem>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "core/process_paths.h"
#include "update/install_set.h"
#include "update/recovery.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* ENTRY = "vvd_module_main";
using ModuleMain = int (*)(int, char**);

bool names_module_file(std::string_view argument) {
    std::string_view suffix = vvd::updater::module_suffix();
    return argument.size() > suffix.size() && argument.ends_with(suffix);
}

// A killed update process may have left the installed modules a mix of two versions: undo it
// from its journal before the main file is loaded. The update helper itself must not do this,
// since it runs before its installer holds the plan.
void recover_before_main_file(const fs::path& module) {
    if (module.filename() != vvd::updater::desktop_module_name()) return;
    try {
        // Only the files beside this launcher are the installation a journal may touch.
        vvd::updater::recover_interrupted_updates(vvd::data_directory() / "updates",
                                                  vvd::program_directory());
    } catch (const std::exception& failure) {
        std::cerr << "vivavivodo: checking for an interrupted update failed: " << failure.what()
                  << "\n";
    }
}

}  // namespace

// vivavivodo [module file] [arguments...]; without a module file it runs the desktop module
// beside itself with every argument.
int main(int argc, char** argv) {
    fs::path module;
    int first_argument = 1;
    if (argc > 1 && names_module_file(argv[1])) {
        module = argv[1];
        first_argument = 2;
    } else {
        try {
            module = vvd::program_directory() / vvd::updater::desktop_module_name();
        } catch (const std::exception& failure) {
            std::cerr << "vivavivodo: " << failure.what() << "\n";
            return 1;
        }
    }
    recover_before_main_file(module);

    // A bare file name would make dlopen search the library path instead of the file.
    std::string module_text =
        module.has_parent_path() ? module.string() : (fs::path(".") / module).string();
    void* handle = ::dlopen(module_text.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* reason = ::dlerror();
        std::cerr << "vivavivodo: cannot load the module file " << module.string() << ": "
                  << (reason ? reason : "unknown error") << "\n";
        return 1;
    }
    auto entry = reinterpret_cast<ModuleMain>(::dlsym(handle, ENTRY));
    if (entry == nullptr) {
        std::cerr << "vivavivodo: the module file " << module.string()
                  << " cannot be run (it has no " << ENTRY << ")\n";
        return 1;
    }

    std::vector<char*> arguments;
    arguments.push_back(module_text.data());
    for (int i = first_argument; i < argc; ++i) arguments.push_back(argv[i]);
    arguments.push_back(nullptr);
    return entry(static_cast<int>(arguments.size() - 1), arguments.data());
}
