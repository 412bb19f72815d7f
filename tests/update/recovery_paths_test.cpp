// The start-up recovery finds a killed update's files by their paths, and the program may start
// through another spelling of its folder than the update process wrote into the journal: on
// Windows in other case or by short (8.3) names, anywhere through a link.
#include <gtest/gtest.h>

#include <fstream>

#include "core/utf8.h"
#include "support/test_paths.h"
#include "update/installer.h"
#include "update/recovery.h"

#ifdef _WIN32
#include <windows.h>

#include <cwctype>
#endif

namespace vvd::updater {
namespace {

namespace fs = std::filesystem;

// The same folder spelled otherwise, as Windows or the user may start the program through it.
fs::path another_spelling(const fs::path& folder) {
#ifdef _WIN32
    std::wstring short_name(MAX_PATH, L'\0');
    DWORD length = ::GetShortPathNameW(folder.c_str(), short_name.data(), MAX_PATH);
    EXPECT_GT(length, 0u);
    short_name.resize(length);
    for (wchar_t& c : short_name) c = static_cast<wchar_t>(std::towupper(c));
    return fs::path(short_name);
#else
    fs::path link = folder.parent_path() / "link";
    fs::create_directory_symlink(folder, link);
    return link;
#endif
}

TEST(RecoveryPaths, AnInstallReachedThroughAnotherSpellingIsStillRecovered) {
    fs::path root = test::make_temp_dir();
    fs::path install = root / utf8::to_path("Vivavivodo – Büro");
    fs::create_directories(install);
    std::ofstream(install / WINDOWS_EXECUTABLE) << "2.7.2 program";
    fs::path updates = root / "updates";
    fs::path stage = updates / "2.7.3";
    fs::create_directories(stage);
    std::ofstream(stage / "plan.json") << "{}";
    std::ofstream(stage / "vivavivodo-2.7.3-windows.exe") << "2.7.3 program";
    // Installed in full, then killed before it could report: the journal stays on disk.
    install_files(stage / "vivavivodo-2.7.3-windows.exe", install / WINDOWS_EXECUTABLE,
                  InstallForm::windows, stage / "backup");

    fs::path spelled = another_spelling(install) / WINDOWS_EXECUTABLE;
    ASSERT_NE(spelled, install / WINDOWS_EXECUTABLE);
    EXPECT_TRUE(recover_interrupted_windows_update(updates, spelled));
    EXPECT_EQ(test::read_file(install / WINDOWS_EXECUTABLE), "2.7.2 program");
    EXPECT_EQ(test::read_file(stage / "error.txt"), INTERRUPTED_TEXT);
}

}  // namespace
}  // namespace vvd::updater
