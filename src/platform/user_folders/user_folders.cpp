/*
 * Joins fixed folder names onto `home` without looking at the disk.
 */
#include "platform/user_folders/user_folders.h"

namespace vvd {

UserFolders folders_in(const std::filesystem::path& home) {
    return {home, home / "Desktop", home / "Documents", home / "Downloads"};
}

}  // namespace vvd
