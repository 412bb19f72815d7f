#pragma once

#include <filesystem>

namespace vvd {

// The user's folders that the viewer meets: the three it may browse ("Desktop", "Documents" and
// "Downloads", whatever their names on the disk) and the home folder (on Windows the profile).
// Files sent to this computer land below `downloads`.
struct UserFolders {
    std::filesystem::path home;
    std::filesystem::path desktop;
    std::filesystem::path documents;
    std::filesystem::path downloads;
};

// The three as plain subfolders of `home`, named as they are named to the viewer.
UserFolders folders_in(const std::filesystem::path& home);

// This user's, from the system. On Windows the profile and the known folders, wherever the shell
// or a backup setting has moved them, and never from HOME, which developer tools set; elsewhere
// the home folder's subfolders. Throws Error when the system names no home folder.
UserFolders user_folders();

}  // namespace vvd
