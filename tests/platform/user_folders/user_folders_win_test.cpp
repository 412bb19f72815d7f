#include <windows.h>
// After windows.h, whose types it uses.
#include <userenv.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "platform/user_folders/user_folders.h"
#include "platform/windows_text/windows_text.h"

namespace vvd {
namespace {

namespace fs = std::filesystem;

constexpr const wchar_t* SHELL_FOLDERS =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders";

// One value of the user's shell folders, as the shell or a backup setting moves a folder; put
// back as it was when the test ends.
class MovedFolder {
  public:
    MovedFolder(const wchar_t* name, const std::wstring& to) : name_(name) {
        DWORD size = 0;
        if (::RegGetValueW(HKEY_CURRENT_USER, SHELL_FOLDERS, name_, RRF_RT_ANY | RRF_NOEXPAND,
                           nullptr, nullptr, &size) == ERROR_SUCCESS) {
            std::wstring value(size / sizeof(wchar_t), L'\0');
            ::RegGetValueW(HKEY_CURRENT_USER, SHELL_FOLDERS, name_, RRF_RT_ANY | RRF_NOEXPAND,
                           nullptr, value.data(), &size);
            value.resize(value.find(L'\0') == std::wstring::npos ? value.size()
                                                                 : value.find(L'\0'));
            before_ = value;
        }
        set(to);
    }
    MovedFolder(const MovedFolder&) = delete;
    MovedFolder& operator=(const MovedFolder&) = delete;
    ~MovedFolder() {
        if (before_) {
            set(*before_);
        } else {
            ::RegDeleteKeyValueW(HKEY_CURRENT_USER, SHELL_FOLDERS, name_);
        }
    }

  private:
    void set(const std::wstring& value) {
        EXPECT_EQ(
            ::RegSetKeyValueW(HKEY_CURRENT_USER, SHELL_FOLDERS, name_, REG_EXPAND_SZ, value.c_str(),
                              static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t))),
            ERROR_SUCCESS);
    }

    const wchar_t* name_;
    std::optional<std::wstring> before_;
};

// HOME as developer tools set it; put back when the test ends.
class HomeVariable {
  public:
    explicit HomeVariable(const wchar_t* value) {
        if (const wchar_t* before = ::_wgetenv(L"HOME")) before_ = before;
        EXPECT_EQ(::_wputenv_s(L"HOME", value), 0);
    }
    HomeVariable(const HomeVariable&) = delete;
    HomeVariable& operator=(const HomeVariable&) = delete;
    ~HomeVariable() { ::_wputenv_s(L"HOME", before_.c_str()); }

  private:
    std::wstring before_;
};

// The system's own answer, which the environment does not change (the tests' main points
// USERPROFILE at a temporary folder).
fs::path profile() {
    HANDLE token = nullptr;
    EXPECT_TRUE(::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token));
    std::wstring path(32'768, L'\0');
    DWORD size = static_cast<DWORD>(path.size());
    EXPECT_TRUE(::GetUserProfileDirectoryW(token, path.data(), &size));
    ::CloseHandle(token);
    path.resize(size > 0 ? size - 1 : 0);
    return path;
}

bool below(const fs::path& path, const fs::path& folder) {
    const std::wstring p = path.wstring();
    const std::wstring f = folder.wstring();
    return p.size() >= f.size() &&
           ::CompareStringOrdinal(p.data(), static_cast<int>(f.size()), f.data(),
                                  static_cast<int>(f.size()), TRUE) == CSTR_EQUAL;
}

TEST(UserFoldersWin, TheProfileAndItsFoldersComeFromTheSystemNotFromHome) {
    HomeVariable home(L"C:\\tools\\home");
    const UserFolders folders = user_folders();
    ASSERT_FALSE(profile().empty());
    EXPECT_EQ(folders.home, profile());
    for (const fs::path& folder : {folders.desktop, folders.documents, folders.downloads}) {
        EXPECT_FALSE(below(folder, L"C:\\tools\\home")) << folder.string();
        EXPECT_FALSE(folder.empty());
    }
}

// Wherever the shell or a backup setting moved them, under any name: the roots are those.
TEST(UserFoldersWin, MovedFoldersAreWhereTheSystemSays) {
    const UserFolders before = user_folders();
    const std::wstring downloads = L"D:\\T\u00E9l\u00E9chargements";
    MovedFolder moved_desktop(L"Desktop", L"%USERPROFILE%\\OneDrive\\B\u00FCro \u5F20");
    MovedFolder moved_downloads(L"{374DE290-123F-4565-9164-39C4925E467B}", downloads);
    const UserFolders folders = user_folders();
    EXPECT_EQ(folders.desktop, before.home / L"OneDrive" / L"B\u00FCro \u5F20");
    EXPECT_EQ(folders.documents, before.documents);
    EXPECT_EQ(folders.downloads, fs::path(downloads));
}

}  // namespace
}  // namespace vvd
