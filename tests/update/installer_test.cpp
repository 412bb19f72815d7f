#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <fstream>
#include <functional>

#include "install_fixture.h"
#include "support/failure_text.h"
#include "support/test_paths.h"
#include "update/installer.h"
#include "update/journal.h"

namespace vvd::updater {
namespace {

namespace fs = std::filesystem;
using test::install_entries;
using test::make_temp_dir;
using test::read_file;
using test::snapshot;
using test::write_install;
using test::write_zip;

using test::failure_of;

void replace_bytes(const fs::path& file, const std::string& from, const std::string& to) {
    std::string content = read_file(file);
    for (std::size_t at = content.find(from); at != std::string::npos;
         at = content.find(from, at + 1)) {
        content.replace(at, from.size(), to);
    }
    std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
}

TEST(Journal, WritesTheSystemFormAndReadsItBack) {
    fs::path dir = make_temp_dir();
    Journal journal{{"/opt/app/crypto2.so", dir / "backup" / "0", true},
                    {"/opt/app/web/icon192.png", dir / "backup" / "1", false}};
    write_journal(dir / "journal.json", journal);
    EXPECT_EQ(read_file(dir / "journal.json"), "[[\"/opt/app/crypto2.so\", \"" +
                                                   (dir / "backup" / "0").string() +
                                                   "\", true], [\"/opt/app/web/icon192.png\", \"" +
                                                   (dir / "backup" / "1").string() + "\", false]]");
    EXPECT_EQ(read_journal(dir / "journal.json"), journal);
    EXPECT_FALSE(fs::exists(dir / "journal.json.new"));
}

struct RetryCase {
    const char* name;
    int refusals;  // attempts that fail before one succeeds
    std::errc refusal;
    bool succeeds;
    int sleeps;
};

class ReplaceRetry : public testing::TestWithParam<RetryCase> {};

TEST_P(ReplaceRetry, RetriesOnlyWhileAccessIsRefused) {
    const RetryCase& c = GetParam();
    fs::path dir = make_temp_dir();
    std::ofstream(dir / "new") << "new";
    std::ofstream(dir / "old") << "old";
    int attempts = 0;
    int sleeps = 0;
    RenameHooks hooks;
    hooks.rename = [&](const fs::path& from, const fs::path& to, std::error_code& ec) {
        if (++attempts <= c.refusals) {
            ec = std::make_error_code(c.refusal);
            return;
        }
        fs::rename(from, to, ec);
    };
    hooks.sleep = [&](std::chrono::milliseconds wait) {
        EXPECT_EQ(wait, std::chrono::seconds(1));
        ++sleeps;
    };
    std::string failure = failure_of([&] { replace_retry(dir / "new", dir / "old", hooks); });
    EXPECT_EQ(failure == "(no failure)", c.succeeds) << failure;
    EXPECT_EQ(sleeps, c.sleeps);
    EXPECT_EQ(read_file(dir / "old"), c.succeeds ? "new" : "old");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReplaceRetry,
    testing::Values(RetryCase{"first_attempt", 0, std::errc::permission_denied, true, 0},
                    RetryCase{"refused_59_times", 59, std::errc::permission_denied, true, 59},
                    RetryCase{"refused_60_times", 60, std::errc::permission_denied, false, 59},
                    RetryCase{"not_permitted_counts_as_refused", 3,
                              std::errc::operation_not_permitted, true, 3},
                    RetryCase{"other_failure_at_once", 1, std::errc::no_such_file_or_directory,
                              false, 0}),
    [](const auto& info) { return std::string(info.param.name); });

class SourceInstall : public testing::Test {
  protected:
    void SetUp() override {
        root_ = make_temp_dir();
        target_ = root_ / "install";
        write_install(target_, "old");
        fs::remove(target_ / "web" / "icon192.png");  // an older install without the icon
        before_ = snapshot(target_);
        backup_ = root_ / "stage" / "backup";
    }

    fs::path root_, target_, backup_;
    test::FolderSnapshot before_;
};

TEST_F(SourceInstall, ReplacesEveryFileWithAJournalledBackup) {
    write_zip(root_ / "update.zip", install_entries("new"));
    Journal journal =
        install_files(root_ / "update.zip", target_, InstallForm::mac_source, backup_);
    ASSERT_EQ(journal.size(), 8u);
    for (std::size_t i = 0; i < journal.size(); ++i) {
        const std::string& name = mac_files()[i];
        EXPECT_EQ(journal[i].destination, target_ / name);
        EXPECT_EQ(journal[i].backup, backup_ / std::to_string(i));
        EXPECT_EQ(read_file(target_ / name), name + " new");
        EXPECT_FALSE(fs::exists(target_ / (name + ".update-new")));
    }
    EXPECT_FALSE(journal[7].existed);
    EXPECT_EQ(read_file(backup_ / "1"), "desktop.so old");
    EXPECT_EQ(fs::status(target_ / "desktop.so").permissions(), fs::perms(0755));
    EXPECT_EQ(read_journal(backup_ / "journal.json"), journal);

    rollback(journal);
    EXPECT_EQ(snapshot(target_), before_);
}

struct ArchiveCase {
    const char* name;
    std::function<void(const fs::path& zip)> make;
    const char* failure;
};

class BadArchive : public SourceInstall, public testing::WithParamInterface<ArchiveCase> {};

TEST_P(BadArchive, IsRefusedBeforeAnyFileIsTouched) {
    fs::path zip = root_ / "update.zip";
    GetParam().make(zip);
    EXPECT_EQ(failure_of([&] { install_files(zip, target_, InstallForm::mac_source, backup_); }),
              GetParam().failure);
    EXPECT_EQ(snapshot(target_), before_);
}

auto entries_with(std::function<void(std::vector<std::pair<std::string, std::string>>&)> change) {
    return [change](const fs::path& zip) {
        auto entries = install_entries("new");
        change(entries);
        write_zip(zip, entries);
    };
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BadArchive,
    testing::Values(
        ArchiveCase{"ninth_entry", entries_with([](auto& e) { e.emplace_back("extra.so", "x"); }),
                    "Unexpected files in Mac update"},
        ArchiveCase{"directory_entry", entries_with([](auto& e) {
                        e.back() = {"web/", ""};
                    }),
                    "Unexpected files in Mac update"},
        ArchiveCase{"directory_entry_as_ninth", entries_with([](auto& e) {
                        e.insert(e.begin(), {"web/", ""});
                    }),
                    "Unexpected files in Mac update"},
        ArchiveCase{"icon_missing", entries_with([](auto& e) { e.pop_back(); }),
                    "Unexpected files in Mac update"},
        ArchiveCase{"path_outside", entries_with([](auto& e) { e[0].first = "../crypto2.so"; }),
                    "Unexpected files in Mac update"},
        ArchiveCase{"name_twice",
                    [](const fs::path& zip) {
                        auto entries = install_entries("new");
                        entries[2].first = "desktop.sX";  // patched into a second "desktop.so"
                        write_zip(zip, entries);
                        replace_bytes(zip, "desktop.sX", "desktop.so");
                    },
                    "Unexpected files in Mac update"},
        ArchiveCase{"expands_to_20000001_bytes", entries_with([](auto& e) {
                        std::size_t others = 0;
                        for (std::size_t i = 1; i < e.size(); ++i) others += e[i].second.size();
                        e[0].second.assign(20'000'001 - others, '\0');
                    }),
                    "Expanded update exceeds limit"},
        ArchiveCase{"not_an_archive",
                    [](const fs::path& zip) { std::ofstream(zip) << "not a zip"; },
                    "Not a zip archive"}),
    [](const auto& info) { return std::string(info.param.name); });

// The limit is on real bytes: an entry that unpacks to more than its headers declare is refused.
TEST_F(SourceInstall, AnEntryLongerThanDeclaredIsRefused) {
    fs::path zip = root_ / "update.zip";
    auto entries = install_entries("new");
    entries[0].second.assign(100'000, 'a');
    write_zip(zip, entries);
    std::string bytes = read_file(zip);
    auto declare_ten = [&](std::size_t header, std::size_t field) {
        ASSERT_NE(header, std::string::npos);
        for (int i = 0; i < 4; ++i) bytes[header + field + i] = i == 0 ? 10 : 0;
    };
    declare_ten(bytes.find("PK\x03\x04"), 22);  // the first entry's local header
    declare_ten(bytes.find("PK\x01\x02"), 24);  // and its central directory record
    std::ofstream(zip, std::ios::binary | std::ios::trunc) << bytes;
    EXPECT_NE(failure_of([&] { install_files(zip, target_, InstallForm::mac_source, backup_); }),
              "(no failure)");
    EXPECT_EQ(snapshot(target_), before_);
}

TEST_F(SourceInstall, ExactlyTheLimitExpandedIsAccepted) {
    auto entries = install_entries("new");
    std::size_t others = 0;
    for (std::size_t i = 1; i < entries.size(); ++i) others += entries[i].second.size();
    entries[0].second.assign(20'000'000 - others, '\0');
    write_zip(root_ / "update.zip", entries);
    EXPECT_EQ(install_files(root_ / "update.zip", target_, InstallForm::mac_source, backup_).size(),
              8u);
}

TEST_F(SourceInstall, RefusesAFolderWithoutTheMainFile) {
    write_zip(root_ / "update.zip", install_entries("new"));
    fs::remove(target_ / "desktop.so");
    before_ = snapshot(target_);
    EXPECT_EQ(failure_of([&] {
                  install_files(root_ / "update.zip", target_, InstallForm::mac_source, backup_);
              }),
              "Mac installation not found");
    EXPECT_EQ(snapshot(target_), before_);
}

TEST_F(SourceInstall, ALockedFileUndoesEveryEarlierReplacement) {
    write_zip(root_ / "update.zip", install_entries("new"));
    RenameHooks hooks;
    int sleeps = 0;
    hooks.sleep = [&](std::chrono::milliseconds) { ++sleeps; };
    // Held open for exactly the 60 attempts of its replacement, then let go: the rollback that
    // follows restores it too.
    int refused = 0;
    hooks.rename = [&refused](const fs::path& from, const fs::path& to, std::error_code& ec) {
        if (to.filename() == "input_control.so" && refused++ < 60) {
            ec = std::make_error_code(std::errc::permission_denied);
            return;
        }
        fs::rename(from, to, ec);
    };
    std::string failure = failure_of([&] {
        install_files(root_ / "update.zip", target_, InstallForm::mac_source, backup_, hooks);
    });
    EXPECT_NE(failure.find("input_control.so"), std::string::npos) << failure;
    EXPECT_EQ(sleeps, 59);
    fs::remove(target_ / "input_control.so.update-new");
    EXPECT_EQ(snapshot(target_), before_);
    EXPECT_EQ(read_journal(backup_ / "journal.json").size(), 4u);
}

TEST(WindowsInstall, ReplacesOnlyTheNamedExecutable) {
    fs::path root = make_temp_dir();
    std::ofstream(root / "new.exe") << "new";
    fs::create_directories(root / "app");
    for (const char* name : {"Direvevuvu2.exe", "Other.exe"})
        std::ofstream(root / "app" / name) << "old";
    fs::create_directories(root / "app" / "folder.exe");

    EXPECT_EQ(failure_of([&] {
                  install_files(root / "new.exe", root / "app" / "Other.exe", InstallForm::windows,
                                root / "b");
              }),
              "Unexpected Windows installation path");
    EXPECT_EQ(failure_of([&] {
                  install_files(root / "new.exe", root / "app" / "Missing.exe",
                                InstallForm::windows, root / "b");
              }),
              "Unexpected Windows installation path");
    Journal journal = install_files(root / "new.exe", root / "app" / "Direvevuvu2.exe",
                                    InstallForm::windows, root / "b");
    ASSERT_EQ(journal.size(), 1u);
    EXPECT_EQ(read_file(root / "app" / "Direvevuvu2.exe"), "new");
    EXPECT_EQ(read_file(root / "app" / "Other.exe"), "old");
}

TEST(ParentRunning, TellsALiveProcessFromAnEndedOne) {
    EXPECT_TRUE(parent_running(static_cast<long>(::getpid())));
    EXPECT_FALSE(parent_running(4'194'303));
}

}  // namespace
}  // namespace vvd::updater
