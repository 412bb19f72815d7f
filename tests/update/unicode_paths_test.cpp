// The update's files in folders whose names need more than ASCII, as a Windows user's profile
// folder (and so the data folder) or a chosen install folder often does. The paths travel as
// UTF-8 text through the plan, the journal and the command lines, and must come back the same.
#include <gtest/gtest.h>

#include <fstream>

#include "core/utf8.h"
#include "crypto/bytes.h"
#include "crypto/primitives.h"
#include "support/test_paths.h"
#include "update/installer.h"
#include "update/journal.h"
#include "update/payload.h"
#include "update/plan.h"
#include "update/stage.h"

namespace vvd::updater {
namespace {

namespace fs = std::filesystem;

class UnicodePaths : public testing::Test {
  protected:
    void SetUp() override {
        folder_ = test::make_temp_dir() / utf8::to_path("Jürgen – 漢字");
        fs::create_directories(folder_);
    }

    fs::path folder_;
};

TEST_F(UnicodePaths, ThePayloadIsReadAndWrittenThere) {
    const std::string content(100'000, 'x');
    std::ofstream(folder_ / "vivavivodo-2.7.3-windows.exe", std::ios::binary) << content;

    Payload payload =
        Payload::copy_of(folder_ / "vivavivodo-2.7.3-windows.exe", folder_ / "backup");
    EXPECT_EQ(payload.size(), 100'000);
    crypto::Sha256 hash;
    hash.update(crypto::byte_view(content));
    EXPECT_EQ(payload.sha256(), crypto::to_hex(hash.finish()));
    payload.write_to(folder_ / "Direvevuvu2.exe");
    EXPECT_EQ(test::read_file(folder_ / "Direvevuvu2.exe"), content);
}

TEST_F(UnicodePaths, ThePlanAndTheJournalGiveTheSamePathsBack) {
    UpdatePlan plan{InstallForm::windows, folder_ / "Direvevuvu2.exe", folder_ / "Direvevuvu2.exe",
                    42, folder_ / "data"};
    write_plan(folder_ / "plan.json", plan);
    UpdatePlan read = read_plan(folder_ / "plan.json");
    EXPECT_EQ(read.target, plan.target);
    EXPECT_EQ(read.launcher, plan.launcher);
    EXPECT_EQ(read.data_dir, plan.data_dir);

    Journal journal{{folder_ / "Direvevuvu2.exe", folder_ / "backup" / "0", true}};
    write_journal(folder_ / "journal.json", journal);
    EXPECT_EQ(read_journal(folder_ / "journal.json"), journal);
}

// Both arrive as UTF-8 text on the command line.
TEST_F(UnicodePaths, TheHealthMarkerAndTheInstallersErrorLandThere) {
    fs::path stage = folder_ / "updates" / "2.7.3";
    fs::create_directories(stage);
    EXPECT_TRUE(report_healthy(utf8::from_path(stage / "healthy"), folder_));
    EXPECT_TRUE(fs::exists(stage / "healthy"));

    // No plan there: the installer fails and says so beside the plan it was given.
    EXPECT_EQ(run_installer(utf8::from_path(stage / "plan.json")), 1);
    EXPECT_FALSE(test::read_file(stage / "error.txt").empty());
}

}  // namespace
}  // namespace vvd::updater
