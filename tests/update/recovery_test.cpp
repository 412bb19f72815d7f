#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "install_fixture.h"
#include "support/test_paths.h"
#include "update/installer.h"
#include "update/recovery.h"

namespace vvd::updater {
namespace {

namespace fs = std::filesystem;

// The update process killed (as by power loss or SIGKILL) at every rename of the installation,
// just before it and just after it: the next start's recovery must give back the old files.
TEST(Recovery, EveryKillPointOfTheInstallationIsUndoneAtTheNextStart) {
    for (int kill_at = 0; kill_at < 8; ++kill_at) {
        for (bool after_rename : {false, true}) {
            SCOPED_TRACE("rename " + std::to_string(kill_at) +
                         (after_rename ? " done" : " pending"));
            fs::path root = test::make_temp_dir();
            fs::path install = root / "install";
            test::write_install(install, "old");
            fs::remove(install / "web" / "icon192.png");
            test::FolderSnapshot before = test::snapshot(install);
            fs::path updates = root / "updates";
            fs::path stage = updates / "2.7.3";
            fs::create_directories(stage);
            std::ofstream(stage / "plan.json") << "{}";
            test::write_zip(stage / "host.zip", test::install_entries("new"));

            pid_t child = ::fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                int renames = 0;
                RenameHooks hooks;
                hooks.rename = [&](const fs::path& from, const fs::path& to, std::error_code& ec) {
                    if (renames == kill_at && !after_rename) ::raise(SIGKILL);
                    fs::rename(from, to, ec);
                    if (renames++ == kill_at) ::raise(SIGKILL);
                };
                install_files(stage / "host.zip", install, "mac-source", stage / "backup", hooks);
                ::_exit(0);
            }
            int status = 0;
            ::waitpid(child, &status, 0);
            ASSERT_TRUE(WIFSIGNALED(status));

            EXPECT_EQ(recover_interrupted_updates(updates, install), std::vector<fs::path>{stage});
            EXPECT_EQ(test::snapshot(install), before);
            EXPECT_EQ(test::read_file(updates / "failed-2.7.3"), "Update rolled back");
            EXPECT_EQ(test::read_file(stage / "error.txt"), INTERRUPTED_TEXT);
            EXPECT_TRUE(recover_interrupted_updates(updates, install).empty())
                << "a second start finds nothing";
        }
    }
}

TEST(Recovery, LeavesFinishedAndRunningUpdatesAlone) {
    fs::path root = test::make_temp_dir();
    fs::path install = root / "install";
    test::write_install(install, "old");
    fs::path updates = root / "updates";
    for (const char* version : {"2.7.3", "2.7.4", "2.7.5"}) {
        fs::path stage = updates / version;
        fs::create_directories(stage);
        std::ofstream(stage / "plan.json") << "{}";
        test::write_zip(stage / "host.zip", test::install_entries(version));
    }
    // 2.7.3 succeeded, 2.7.4 was rolled back, 2.7.5 is being installed by a live update process.
    install_files(updates / "2.7.3" / "host.zip", install, "mac-source",
                  updates / "2.7.3" / "backup");
    std::ofstream(updates / "2.7.3" / "success") << "2.7.3";
    rollback(install_files(updates / "2.7.4" / "host.zip", install, "mac-source",
                           updates / "2.7.4" / "backup"));
    std::ofstream(updates / "failed-2.7.4") << "Update rolled back";
    install_files(updates / "2.7.5" / "host.zip", install, "mac-source",
                  updates / "2.7.5" / "backup");
    test::FolderSnapshot installed = test::snapshot(install);

    int lock = ::open((updates / "2.7.5" / "plan.json").c_str(), O_RDONLY);
    ASSERT_EQ(::flock(lock, LOCK_EX), 0);
    EXPECT_TRUE(recover_interrupted_updates(updates, install).empty());
    EXPECT_EQ(test::snapshot(install), installed);
    ::close(lock);
    EXPECT_TRUE(recover_interrupted_updates(root / "no such folder", install).empty());
}

}  // namespace
}  // namespace vvd::updater
