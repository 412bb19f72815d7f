#include <windows.h>
// After windows.h, whose types they use.
#include <knownfolders.h>
#include <shlobj.h>

#include <string>

#include "core/error.h"
#include "platform/user_folders/user_folders.h"
#include "platform/windows_text/windows_text.h"

namespace vvd {
namespace {

std::filesystem::path known_folder(REFKNOWNFOLDERID id, const char* what) {
    PWSTR path = nullptr;
    // Not verified: a root that does not exist is still a root, and a folder moved to a share
    // is not visited before the viewer asks for it.
    HRESULT result = ::SHGetKnownFolderPath(id, KF_FLAG_DONT_VERIFY, nullptr, &path);
    std::wstring text = SUCCEEDED(result) && path != nullptr ? path : L"";
    ::CoTaskMemFree(path);
    if (text.empty()) {
        throw Error(std::string("The ") + what +
                    " folder is unknown: " + system_error_text(static_cast<std::uint32_t>(result)));
    }
    return std::filesystem::path(text);
}

}  // namespace

UserFolders user_folders() {
    return {known_folder(FOLDERID_Profile, "home"), known_folder(FOLDERID_Desktop, "Desktop"),
            known_folder(FOLDERID_Documents, "Documents"),
            known_folder(FOLDERID_Downloads, "Downloads")};
}

}  // namespace vvd
