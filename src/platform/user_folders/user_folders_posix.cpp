#include "platform/user_folders/user_folders.h"

#include "core/error.h"
#include "core/process_paths.h"

namespace vvd {

UserFolders user_folders() {
    // HOME, else the password database's.
    std::filesystem::path home = system_home_directory();
    if (home.empty()) throw Error("The home folder is unknown");
    return folders_in(home);
}

}  // namespace vvd
