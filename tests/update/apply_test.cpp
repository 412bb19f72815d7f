#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <fstream>
#include <thread>

#include "core/json_writer.h"
#include "install_fixture.h"
#include "release_signer.h"
#include "support/test_paths.h"
#include "update/installer.h"
#include "update/plan_lock.h"
#include "update/release.h"

namespace vvd::updater {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::read_file;

// A launcher that stands in for the new version: what it does with "--update-health" is read
// from a file, and every start is logged.
constexpr const char* LAUNCHER = R"SH(#!/bin/sh
echo "$*" >> "$(dirname "$0")/starts.log"
[ "$2" = "--update-health" ] || exit 0
case "$(cat "$(dirname "$0")/behaviour")" in
  healthy) printf '{"version": "2.7.3", "pid": %s}' $$ > "$3.tmp" && mv "$3.tmp" "$3" ;;
  healthy-then-exit) printf '{"version": "2.7.3", "pid": %s}' $$ > "$3" ; exit 0 ;;
  exits) exit 3 ;;
  other-version) printf '{"version": "2.7.2", "pid": %s}' $$ > "$3" ; exec sleep 30 ;;
  half-marker) printf '{"vers' > "$3" ; exec sleep 30 ;;
esac
)SH";

class Apply : public testing::Test {
  protected:
    void SetUp() override {
        root_ = test::make_temp_dir();
        install_ = root_ / "install";
        test::write_install(install_, "old");
        before_ = test::snapshot(install_);
        stage_ = root_ / "data" / "updates" / "2.7.3";
        fs::create_directories(stage_);
        test::write_zip(stage_ / "host.zip", test::install_entries("new"));
        std::string zip = read_file(stage_ / "host.zip");
        std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
        std::string document =
            test::release_document("2.7.3", now - 60, now + 3600, "host.zip", sha256_hex(zip),
                                   static_cast<long long>(zip.size()));
        std::ofstream(stage_ / "release.json") << write_json(signer_.envelope(document));

        std::ofstream(root_ / "launcher.sh") << LAUNCHER;
        fs::permissions(root_ / "launcher.sh", fs::perms(0755));
        behave("healthy");
        write_plan(4'194'303);

        options_.public_key = signer_.public_key();
        // Generous: a healthy start on a loaded machine must never run into them. Only the cases
        // that are about the deadline shorten it.
        options_.parent_wait = 300ms;
        options_.parent_poll = 50ms;
        options_.health_wait = 60s;
        options_.health_poll = 100ms;
        options_.stop_wait = 60s;
    }

    void behave(const std::string& how) { std::ofstream(root_ / "behaviour") << how; }

    void write_plan(long parent) {
        boost::json::object plan{{"platform", "mac-source"},
                                 {"target", install_.string()},
                                 {"launcher", (root_ / "launcher.sh").string()},
                                 {"parent", parent},
                                 {"data_dir", (root_ / "data").string()}};
        std::ofstream(stage_ / "plan.json", std::ios::trunc) << write_json(plan);
    }

    std::string run() {
        try {
            updater::apply((stage_ / "plan.json").string(), options_);
        } catch (const std::exception& failure) {
            return failure.what();
        }
        return "";
    }

    // The old version is started without waiting for it: give its start a moment to be logged.
    std::vector<std::string> starts(std::size_t expected = 0) {
        auto deadline = std::chrono::steady_clock::now() + 60s;
        std::vector<std::string> lines = logged();
        while (lines.size() < expected && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(20ms);
            lines = logged();
        }
        return lines;
    }

    std::vector<std::string> logged() {
        std::vector<std::string> lines;
        std::ifstream in(root_ / "starts.log");
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    fs::path root_, install_, stage_;
    test::FolderSnapshot before_;
    test::ReleaseSigner signer_;
    InstallOptions options_;
};

TEST_F(Apply, AHealthyNewVersionCompletesTheUpdate) {
    for (const char* how : {"healthy", "healthy-then-exit"}) {
        SCOPED_TRACE(how);
        SetUp();
        behave(how);
        EXPECT_EQ(run(), "");
        EXPECT_EQ(read_file(stage_ / "success"), "2.7.3");
        EXPECT_EQ(read_file(install_ / "desktop.so"), "desktop.so new");
        EXPECT_FALSE(fs::exists(stage_.parent_path() / "failed-2.7.3"));
        EXPECT_EQ(starts(),
                  std::vector<std::string>{(install_ / "desktop.so").string() +
                                           " --update-health " + (stage_ / "healthy").string()});
        EXPECT_EQ(read_journal(stage_ / "backup" / "journal.json").size(), 8u);
        EXPECT_TRUE(fs::exists(stage_ / "backup" / "new" / "web" / "icon192.png"));
    }
}

// A version whose start is refused at first (here: its launcher not yet executable) is tried
// again; one never started is rolled back, and the old one's start is tried as often.
TEST_F(Apply, ARefusedStartIsTriedAgainBeforeRollingBack) {
    fs::permissions(root_ / "launcher.sh", fs::perms(0644));
    int refused = 0;
    options_.start_retry_sleep = [&](std::chrono::milliseconds) {
        if (++refused == 2) fs::permissions(root_ / "launcher.sh", fs::perms(0755));
    };
    EXPECT_EQ(run(), "");
    EXPECT_EQ(refused, 2);
    EXPECT_EQ(read_file(stage_ / "success"), "2.7.3");
    EXPECT_EQ(read_file(install_ / "desktop.so"), "desktop.so new");
    EXPECT_EQ(starts().size(), 1u);

    SetUp();
    fs::permissions(root_ / "launcher.sh", fs::perms(0644));
    refused = 0;
    options_.start_retry_sleep = [&](std::chrono::milliseconds) { ++refused; };
    std::string failure = run();
    EXPECT_NE(failure.find((root_ / "launcher.sh").string()), std::string::npos) << failure;
    EXPECT_EQ(refused, 2 * (START_ATTEMPTS - 1));
    EXPECT_EQ(test::snapshot(install_), before_);
    EXPECT_EQ(read_file(stage_.parent_path() / "failed-2.7.3"), "Update rolled back");
    EXPECT_FALSE(fs::exists(stage_ / "success"));
    EXPECT_TRUE(logged().empty());
}

struct Unhealthy {
    const char* behaviour;
    bool waits_out_the_deadline;
};

class ApplyUnhealthy : public Apply, public testing::WithParamInterface<Unhealthy> {};

TEST_P(ApplyUnhealthy, RollsBackMarksTheVersionAndRestartsTheOldOne) {
    behave(GetParam().behaviour);
    // A version that ends at once is seen long before a deadline no start could reach.
    if (GetParam().waits_out_the_deadline) options_.health_wait = 1500ms;
    auto begun = std::chrono::steady_clock::now();
    EXPECT_EQ(run(), "New version did not report a healthy startup");
    auto took = std::chrono::steady_clock::now() - begun;
    if (GetParam().waits_out_the_deadline)
        EXPECT_GE(took, options_.health_wait);
    else
        EXPECT_LT(took, options_.health_wait);
    EXPECT_EQ(test::snapshot(install_), before_);
    EXPECT_EQ(read_file(stage_.parent_path() / "failed-2.7.3"), "Update rolled back");
    EXPECT_FALSE(fs::exists(stage_ / "success"));
    std::vector<std::string> lines = starts(2);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], (install_ / "desktop.so").string());
}

INSTANTIATE_TEST_SUITE_P(Cases, ApplyUnhealthy,
                         testing::Values(Unhealthy{"exits", false},
                                         Unhealthy{"other-version", true},
                                         Unhealthy{"half-marker", true}),
                         [](const auto& info) {
                             std::string name = info.param.behaviour;
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

TEST_F(Apply, FailuresBeforeInstallingChangeNothingAndRestartNothing) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        const char* failure;
    };
    pid_t alive = ::getpid();
    std::vector<Case> cases{
        {"host still running", [&] { write_plan(alive); }, "Host did not exit; update cancelled"},
        {"artifact changed", [&] { std::ofstream(stage_ / "host.zip", std::ios::app) << "x"; },
         "Staged update no longer matches signed release"},
        {"another key", [&] { options_.public_key = test::ReleaseSigner().public_key(); },
         "Invalid release signature"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        c.arrange();
        EXPECT_EQ(run(), c.failure);
        EXPECT_EQ(test::snapshot(install_), before_);
        EXPECT_FALSE(fs::exists(stage_.parent_path() / "failed-2.7.3"));
        EXPECT_TRUE(starts().empty());
    }
}

TEST_F(Apply, AnInstallFailureMarksTheVersionAndRestartsTheOldOne) {
    test::write_zip(stage_ / "host.zip", {{"desktop.so", "only one"}});
    std::string zip = read_file(stage_ / "host.zip");
    std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    std::ofstream(stage_ / "release.json", std::ios::trunc) << write_json(signer_.envelope(
        test::release_document("2.7.3", now - 60, now + 3600, "host.zip", sha256_hex(zip),
                               static_cast<long long>(zip.size()))));
    EXPECT_EQ(run(), "Unexpected files in Mac update");
    EXPECT_EQ(test::snapshot(install_), before_);
    EXPECT_EQ(read_file(stage_.parent_path() / "failed-2.7.3"), "Update rolled back");
    EXPECT_EQ(starts(1), std::vector<std::string>{(install_ / "desktop.so").string()});
}

// The artifact is swapped for another archive while the installer waits for the old host: what
// gets installed is what was verified.
TEST_F(Apply, InstallsTheBytesItVerifiedNotWhatLiesAtThePathAfterTheWait) {
    int polls = 0;
    options_.parent_running = [&](long) {
        if (polls++ == 0) {
            test::write_zip(root_ / "swapped.zip", test::install_entries("swapped"));
            fs::rename(root_ / "swapped.zip", stage_ / "host.zip");
            return true;
        }
        return false;
    };
    EXPECT_EQ(run(), "");
    EXPECT_EQ(polls, 2);
    EXPECT_EQ(read_file(install_ / "desktop.so"), "desktop.so new");
    EXPECT_EQ(read_file(install_ / "updater.so"), "updater.so new");
    EXPECT_EQ(read_file(stage_ / "success"), "2.7.3");
}

// While one update process holds the plan, a second one started on it installs nothing.
TEST_F(Apply, ASecondInstallerOnAPlanInUseIsRefused) {
    PlanLock first(stage_ / "plan.json");
    EXPECT_TRUE(PlanLock::held(stage_ / "plan.json"));
    EXPECT_EQ(run(), "Another update process is installing this release");
    EXPECT_EQ(test::snapshot(install_), before_);
    EXPECT_FALSE(fs::exists(stage_.parent_path() / "failed-2.7.3"));
    EXPECT_FALSE(fs::exists(stage_ / "backup" / "journal.json"));
    EXPECT_TRUE(starts().empty());
}

TEST_F(Apply, TheModuleEntryInstallsOnlyWithExactlyItsTwoArguments) {
    EXPECT_EQ(module_main({}), 0);
    EXPECT_EQ(module_main({"--apply-update"}), 0);
    EXPECT_EQ(module_main({"--apply-update", (stage_ / "plan.json").string(), "more"}), 0);
    EXPECT_EQ(module_main({"--smoke-test"}), 0);
    EXPECT_FALSE(fs::exists(stage_ / "error.txt"));
    EXPECT_TRUE(starts().empty());
    // The build's own key did not sign this release: the failure lands in error.txt.
    EXPECT_EQ(module_main({"--apply-update", (stage_ / "plan.json").string()}), 1);
    EXPECT_EQ(read_file(stage_ / "error.txt"), "Invalid release signature");
    EXPECT_EQ(test::snapshot(install_), before_);
}

}  // namespace
}  // namespace vvd::updater
