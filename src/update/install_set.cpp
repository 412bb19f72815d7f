/*
 * Names the files that make up an install on each system and tests whether a path is one of them.
 * The module names all get their ending from module_suffix, so the lists and the single names
 * agree.
 */
#include "update/install_set.h"

namespace vvd::updater {

std::string_view module_suffix(Os os) {
    switch (os) {
        case Os::windows:
            return ".dll";
        case Os::mac:
            return ".dylib";
        case Os::other:
            break;
    }
    return ".so";
}

// Built on the first call and kept for the program's life, so the reference stays valid.
const std::vector<std::string>& mac_files() {
    static const std::vector<std::string> names = [] {
        std::vector<std::string> list;
        for (const char* module : {"crypto2", "desktop", "file_transfer", "input_control",
                                   "mac_support", "photo_transfer", "updater"}) {
            list.push_back(std::string(module) + std::string(module_suffix()));
        }
        // Lies in a subfolder, so whoever installs the set must create parent folders.
        list.push_back("web/icon192.png");
        return list;
    }();
    return names;
}

const std::vector<std::string>& windows_files() {
    static const std::vector<std::string> names{WINDOWS_EXECUTABLE};
    return names;
}

std::string desktop_module_name() {
    return "desktop" + std::string(module_suffix());
}

std::string update_helper_name() {
    return "update-helper" + std::string(module_suffix());
}

// Compares the native text, because operator== on paths goes by elements and would take "a//b" for
// "a/b".
bool in_install_set(const std::filesystem::path& file, const std::filesystem::path& install_dir,
                    const std::vector<std::string>& names) {
    for (const std::string& name : names) {
        if (file.native() == (install_dir / std::filesystem::path(name)).native()) return true;
    }
    return false;
}

}  // namespace vvd::updater
