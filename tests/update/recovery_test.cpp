/*
 * Exercises the start-up recovery on real folders after updates that were cut short. The tests
 * build an installation and one stage per version under an updates folder, let install_files write
 * the stage's backup and journal, then call the recovery as the next start would. Where the moment
 * of death matters, a forked child kills itself from the rename hook and the parent waits for it.
 * The outcome is read from disk: installed files, a failed marker beside the stages, and error.txt
 * in the stage.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>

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
    // The package covers eight files with one rename each, so 0 to 7 reaches them all. A number
    // past the last rename would let the child exit normally and fail the WIFSIGNALED check below.
    for (int kill_at = 0; kill_at < 8; ++kill_at) {
        for (bool after_rename : {false, true}) {
            SCOPED_TRACE("rename " + std::to_string(kill_at) +
                         (after_rename ? " done" : " pending"));
            fs::path root = test::make_temp_dir();
            fs::path install = root / "install";
            test::write_install(install, "old");
            // With one packaged file missing beforehand, the update creates it, and the undo has
            // to delete it instead of restoring a backup.
            fs::remove(install / "web" / "icon192.png");
            test::FolderSnapshot before = test::snapshot(install);
            fs::path updates = root / "updates";
            fs::path stage = updates / "2.7.3";
            fs::create_directories(stage);
            std::ofstream(stage / "plan.json") << "{}";
            test::write_zip(stage / "host.zip", test::install_entries("new"));

            // SIGKILL cannot be caught, so the child runs no destructors or cleanup and leaves the
            // disk as it was at that instant.
            pid_t child = ::fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                int renames = 0;
                RenameHooks hooks;
                hooks.rename = [&](const fs::path& from, const fs::path& to, std::error_code& ec) {
                    // With kill_at 2, a pending kill strikes here after two completed renames; a
                    // done kill passes this line and strikes below, right after the third.
                    if (renames == kill_at && !after_rename) ::raise(SIGKILL);
                    fs::rename(from, to, ec);
                    if (renames++ == kill_at) ::raise(SIGKILL);
                };
                install_files(stage / "host.zip", install, InstallForm::mac_source,
                              stage / "backup", hooks);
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
    install_files(updates / "2.7.3" / "host.zip", install, InstallForm::mac_source,
                  updates / "2.7.3" / "backup");
    // install_files and rollback are called directly, so the test itself writes the markers that
    // close a stage: success inside it, or a failed file beside the stages.
    std::ofstream(updates / "2.7.3" / "success") << "2.7.3";
    rollback(install_files(updates / "2.7.4" / "host.zip", install, InstallForm::mac_source,
                           updates / "2.7.4" / "backup"));
    std::ofstream(updates / "failed-2.7.4") << "Update rolled back";
    install_files(updates / "2.7.5" / "host.zip", install, InstallForm::mac_source,
                  updates / "2.7.5" / "backup");
    test::FolderSnapshot installed = test::snapshot(install);

    // 2.7.5 has no closing marker, so this lock alone shows that it is live. flock belongs to the
    // open file description, not the process, so it also conflicts with a separate open of
    // plan.json in this same process.
    int lock = ::open((updates / "2.7.5" / "plan.json").c_str(), O_RDONLY);
    ASSERT_EQ(::flock(lock, LOCK_EX), 0);
    EXPECT_TRUE(recover_interrupted_updates(updates, install).empty());
    EXPECT_EQ(test::snapshot(install), installed);
    ::close(lock);
    // A missing updates folder is no error: the result is simply empty.
    EXPECT_TRUE(recover_interrupted_updates(root / "no such folder", install).empty());
}

// An installation, its updates folder, and stages whose update process died after installing.
class Interrupted : public testing::Test {
  protected:
    void SetUp() override {
        root_ = test::make_temp_dir();
        install_ = root_ / "install";
        updates_ = root_ / "updates";
        test::write_install(install_, "old");
        old_ = test::snapshot(install_);
    }

    // Installs the version in full and leaves its journal as a killed update process would.
    fs::path install_killed(const std::string& version) {
        fs::path stage = updates_ / version;
        fs::create_directories(stage);
        std::ofstream(stage / "plan.json") << "{}";
        test::write_zip(stage / "host.zip", test::install_entries(version));
        // The result that rollback could take is dropped and no success or failed marker is
        // written, so the stage looks interrupted.
        install_files(stage / "host.zip", install_, InstallForm::mac_source, stage / "backup");
        return stage;
    }

    void install_succeeded(const std::string& version) {
        // The success file is the only difference from a killed update; the journal and backups
        // stay.
        std::ofstream(install_killed(version) / "success") << version;
    }

    std::vector<fs::path> recover() { return recover_interrupted_updates(updates_, install_); }

    fs::path root_, install_, updates_;
    test::FolderSnapshot old_;
};

TEST_F(Interrupted, AFailedRecoveryIsFinalAndNeverUndoesALaterSuccess) {
    fs::path stage = install_killed("2.7.3");
    // The first entry's restore cannot be copied into place: the rollback fails after seven files.
    fs::create_directories(install_ / "crypto2.so.update-restore" / "in the way");
    EXPECT_TRUE(recover().empty());
    EXPECT_TRUE(fs::exists(updates_ / "failed-2.7.3")) << "the failure is marked final";
    EXPECT_NE(test::read_file(stage / "error.txt"), "");
    // With the obstacle gone, replaying 2.7.3's journal could work, so the unchanged snapshot
    // below shows that it is not tried again.
    fs::remove_all(install_ / "crypto2.so.update-restore");

    install_succeeded("2.7.4");
    test::FolderSnapshot newer = test::snapshot(install_);
    EXPECT_TRUE(recover().empty());
    EXPECT_EQ(test::snapshot(install_), newer);
}

TEST_F(Interrupted, AJournalOlderThanASucceededUpdateIsNeverReplayed) {
    install_killed("2.7.3");
    install_succeeded("2.7.4");
    test::FolderSnapshot newer = test::snapshot(install_);
    // The 2.7.3 backups hold the original files; replaying them now would put those over 2.7.4.
    EXPECT_TRUE(recover().empty());
    EXPECT_EQ(test::snapshot(install_), newer);
    EXPECT_FALSE(fs::exists(updates_ / "failed-2.7.4"));

    // A newer interrupted update is still undone, back to the update that succeeded.
    install_killed("2.7.5");
    EXPECT_EQ(recover(), std::vector<fs::path>{updates_ / "2.7.5"});
    // The 2.7.5 backups were taken from the 2.7.4 files, so undoing it leads to newer and not to
    // old_.
    EXPECT_EQ(test::snapshot(install_), newer);
}

TEST_F(Interrupted, OnlyFilesThatStillHoldTheUpdatesOwnAreRestored) {
    install_killed("2.7.3");
    // One file gets other content and one disappears, so neither still matches what 2.7.3
    // installed. The undo passes over both and still reports the stage as recovered.
    std::ofstream(install_ / "desktop.so", std::ios::trunc) << "replaced since";
    fs::remove(install_ / "web" / "icon192.png");
    EXPECT_EQ(recover(), std::vector<fs::path>{updates_ / "2.7.3"});
    test::FolderSnapshot expected = old_;
    expected.erase("web/icon192.png");
    expected["desktop.so"].first = "replaced since";
    EXPECT_EQ(test::snapshot(install_), expected);
}

// A journal is refused whole unless every destination is a file of the installation and every
// backup is that stage's own numbered copy: nothing is touched, not even its valid entries.
TEST_F(Interrupted, AJournalNamingAnyOtherPathIsRefusedWhole) {
    struct Case {
        const char* name;
        std::function<void(Journal&, const fs::path& stage)> plant;
    };
    // Both paths are fixed before the loop, while SetUp assigns root_ again for each case. The
    // lambdas read the current install_ and updates_ through this, and both files are rewritten
    // every round.
    fs::path victim = root_ / "victim";
    fs::path planted = root_ / "planted";
    std::vector<Case> cases{
        {"destination outside the installation",
         [&](Journal& j, const fs::path&) { j[0].destination = victim; }},
        {"destination beside the installation's files",
         [&](Journal& j, const fs::path&) { j[0].destination = install_ / "other.so"; }},
        {"destination spelt with ..",
         [&](Journal& j, const fs::path&) {
             // This resolves to the entry's own file, so a check that normalised the path first
             // would accept it; the spelling itself has to be refused.
             j[0].destination = install_ / "web" / ".." / "crypto2.so";
         }},
        {"relative destination",
         [&](Journal& j, const fs::path&) { j[0].destination = "crypto2.so"; }},
        {"a destination that did not exist, to be deleted",
         [&](Journal& j, const fs::path&) {
             // The real entries use backups 0 to 7, so 8 is the right number here and only the
             // destination is wrong. With existed false, an undo would delete victim.
             j.push_back({victim, j[0].backup.parent_path() / "8", false});
         }},
        {"backup outside the stage", [&](Journal& j, const fs::path&) { j[0].backup = planted; }},
        {"backup of another stage",
         [&](Journal& j, const fs::path&) { j[0].backup = updates_ / "2.7.2" / "backup" / "0"; }},
        {"backup under another number",
         [&](Journal& j, const fs::path& stage) { j[0].backup = stage / "backup" / "1"; }},
        {"backup spelt with ..",
         [&](Journal& j, const fs::path& stage) {
             j[0].backup = stage / "backup" / ".." / "backup" / "0";
         }},
        {"backup that is a link",
         [&](Journal&, const fs::path& stage) {
             // The journal stays as it was: its path is correct, and only a look at the file
             // itself shows the link. Following it would bring the planted content into the
             // installation.
             fs::remove(stage / "backup" / "0");
             fs::create_symlink(planted, stage / "backup" / "0");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        std::ofstream(victim) << "precious";
        std::ofstream(planted) << "planted";
        fs::create_directories(updates_ / "2.7.2" / "backup");
        // This backup really exists, so its case cannot pass merely because a file is missing.
        std::ofstream(updates_ / "2.7.2" / "backup" / "0") << "another stage's";
        fs::path stage = install_killed("2.7.3");
        fs::path journal_file = stage / "backup" / "journal.json";
        Journal journal = read_journal(journal_file);
        c.plant(journal, stage);
        // Writing through write_journal keeps the file well formed, so the refusal comes from the
        // planted path and not from a parse error.
        write_journal(journal_file, journal);
        test::FolderSnapshot installed = test::snapshot(install_);

        EXPECT_TRUE(recover().empty());
        EXPECT_EQ(test::snapshot(install_), installed);
        EXPECT_EQ(test::read_file(victim), "precious");
        EXPECT_TRUE(fs::exists(updates_ / "failed-2.7.3")) << "refused for good";
    }
}

// The Windows program: one file, which is also the program that runs the recovery at its start.
class WindowsInterrupted : public testing::Test {
  protected:
    void SetUp() override {
        root_ = test::make_temp_dir();
        program_ = root_ / "Vivavivodo" / "Direvevuvu2.exe";
        fs::create_directories(program_.parent_path());
        std::ofstream(program_) << "2.7.2 program";
        updates_ = root_ / "updates";
        stage_ = updates_ / "2.7.3";
        fs::create_directories(stage_);
        std::ofstream(stage_ / "plan.json") << "{}";
        std::ofstream(stage_ / "vivavivodo-2.7.3-windows.exe") << "2.7.3 program";
    }

    // The update process killed just before or just after its one rename.
    void install_killed(bool after_rename) {
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            RenameHooks hooks;
            // One file means one rename, so no counter is needed and both variants die here.
            // Before the rename the new program lies beside the old one as .update-new; after it,
            // it has taken the program's place.
            hooks.rename = [&](const fs::path& from, const fs::path& to, std::error_code& ec) {
                if (!after_rename) ::raise(SIGKILL);
                fs::rename(from, to, ec);
                ::raise(SIGKILL);
            };
            install_files(stage_ / "vivavivodo-2.7.3-windows.exe", program_, InstallForm::windows,
                          stage_ / "backup", hooks);
            ::_exit(0);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status));
    }

    // True means that the running program was the undone version and must hand over to the
    // restored file. False covers nothing to undo, an update killed before its rename, a failed
    // undo and a refused journal.
    bool recover() { return recover_interrupted_windows_update(updates_, program_); }

    fs::path aside() const {
        // += extends the file name itself, giving Direvevuvu2.exe.update-old in the same folder;
        // /= would add a path level.
        fs::path file = program_;
        file += ".update-old";
        return file;
    }

    fs::path root_, program_, updates_, stage_;
};

TEST_F(WindowsInterrupted, TheProgramGetsItsPreviousVersionBackAndMakesWayWhenItWasTheNewOne) {
    for (bool after_rename : {false, true}) {
        SCOPED_TRACE(after_rename ? "renamed into place" : "not renamed yet");
        SetUp();
        install_killed(after_rename);
        ASSERT_EQ(test::read_file(program_), after_rename ? "2.7.3 program" : "2.7.2 program");

        // Only a running 2.7.3 has to make way and hand over to the 2.7.2 now in its place.
        EXPECT_EQ(recover(), after_rename);
        EXPECT_EQ(test::read_file(program_), "2.7.2 program");
        EXPECT_EQ(fs::exists(aside()), after_rename);
        if (after_rename) {
            EXPECT_EQ(test::read_file(aside()), "2.7.3 program");
        }
        // A kill before the rename leaves the new program under this name, and the recovery has to
        // remove it.
        EXPECT_FALSE(fs::exists(program_.string() + ".update-new"));
        EXPECT_EQ(test::read_file(updates_ / "failed-2.7.3"), "Update rolled back");
        EXPECT_EQ(test::read_file(stage_ / "error.txt"), INTERRUPTED_TEXT);

        // The next start finds nothing to undo and clears what made way.
        EXPECT_FALSE(recover());
        EXPECT_FALSE(fs::exists(aside()));
        EXPECT_EQ(test::read_file(program_), "2.7.2 program");
    }
}

TEST_F(WindowsInterrupted, AFailedRollbackLeavesTheProgramItsFile) {
    install_killed(true);
    // The restored copy cannot be written beside the program.
    fs::create_directories(program_.string() + ".update-restore/in the way");
    EXPECT_FALSE(recover());
    EXPECT_EQ(test::read_file(program_), "2.7.3 program");
    // The program must not be left only under its .update-old name, or nothing could be started at
    // its usual path.
    EXPECT_FALSE(fs::exists(aside()));
    EXPECT_TRUE(fs::exists(updates_ / "failed-2.7.3")) << "the failure is marked final";
    EXPECT_NE(test::read_file(stage_ / "error.txt").find("could not be undone"), std::string::npos);
}

TEST_F(WindowsInterrupted, AJournalNamingAnotherFileOrDeletingTheProgramIsRefused) {
    struct Case {
        const char* name;
        std::function<void(Journal&)> plant;
    };
    // The first three cases name a file other than the running program. The last keeps the path
    // but sets existed to false, which would make the undo delete the program.
    std::vector<Case> cases{
        {"another program beside it",
         [&](Journal& j) { j[0].destination = program_.parent_path() / "Other.exe"; }},
        {"a file of the source install",
         [&](Journal& j) { j[0].destination = program_.parent_path() / desktop_module_name(); }},
        {"the program's name in another folder",
         [&](Journal& j) { j[0].destination = root_ / "Direvevuvu2.exe"; }},
        {"the program as a file the update created", [&](Journal& j) { j[0].existed = false; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        for (const fs::path& file :
             {program_.parent_path() / "Other.exe", program_.parent_path() / desktop_module_name(),
              root_ / "Direvevuvu2.exe"}) {
            // These files hold exactly what 2.7.3 installed, so the rule that spares files changed
            // since cannot be what protects them; only refusing the path can.
            std::ofstream(file) << "2.7.3 program";
        }
        install_killed(true);
        fs::path journal_file = stage_ / "backup" / "journal.json";
        Journal journal = read_journal(journal_file);
        c.plant(journal);
        write_journal(journal_file, journal);
        test::FolderSnapshot before = test::snapshot(root_ / "Vivavivodo");

        EXPECT_FALSE(recover());
        EXPECT_EQ(test::snapshot(root_ / "Vivavivodo"), before);
        EXPECT_EQ(test::read_file(root_ / "Direvevuvu2.exe"), "2.7.3 program");
        EXPECT_TRUE(fs::exists(updates_ / "failed-2.7.3")) << "refused for good";
    }
}

}  // namespace
}  // namespace vvd::updater
