// The update process checks the staged artifact once and installs exactly those bytes. It holds
// them for up to 90 s while the old host exits, and another process of the same user must not be
// able to change them in that time, nor the new executable on its way into place.
#include "update/payload.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "platform/files/files.h"
#include "support/test_paths.h"
#include "update/installer.h"
#include "update/release.h"

namespace vvd::updater {
namespace {

namespace fs = std::filesystem;

// What another process gets when it opens the file to change it: whether it could, and if so,
// the planted bytes are written.
bool plant(const fs::path& file) {
    std::FILE* writer = open_file(file, "r+b");
    if (writer == nullptr) return false;
    std::fputs("planted", writer);
    std::fclose(writer);
    return true;
}

TEST(Payload, NothingElseCanChangeTheVerifiedBytesBeforeTheyAreInstalled) {
    fs::path dir = test::make_temp_dir();
    std::ofstream(dir / "artifact", std::ios::binary) << "signed program";
    fs::create_directories(dir / "app");
    std::ofstream(dir / "app" / WINDOWS_EXECUTABLE, std::ios::binary) << "old program";

    bool planted_beside = false;
    {
        Payload payload = Payload::copy_of(dir / "artifact", dir / "backup");
        EXPECT_EQ(payload.sha256(), sha256_hex("signed program"));
        EXPECT_FALSE(plant(dir / "backup" / "payload")) << "the held copy was opened for writing";
        std::ofstream(dir / "artifact", std::ios::binary) << "changed at its staged path";

        RenameHooks hooks;
        hooks.rename = [&](const fs::path& from, const fs::path& to, std::error_code& ec) {
#ifdef _WIN32
            // POSIX has no lock that keeps another writer out of the ".update-new" file.
            planted_beside = plant(from);
#endif
            rename_replacing(from, to, ec);
        };
        install_files(std::move(payload), dir / "app" / WINDOWS_EXECUTABLE, InstallForm::windows,
                      dir / "backup", hooks);
    }
    EXPECT_FALSE(planted_beside) << "the new executable was opened for writing before its rename";
    EXPECT_EQ(test::read_file(dir / "app" / WINDOWS_EXECUTABLE), "signed program");
    EXPECT_FALSE(fs::exists(dir / "backup" / "payload")) << "the held copy outlived its use";
}

}  // namespace
}  // namespace vvd::updater
