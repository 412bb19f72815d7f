#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <fstream>
#include <functional>

#include "account/dev_service.h"
#include "core/json_writer.h"
#include "release_signer.h"
#include "support/failure_text.h"
#include "support/test_paths.h"
#include "update/installer.h"
#include "update/release.h"
#include "update/stage.h"
#include "update/version.h"

// The update check against the development service's release server (real TLS, real redirects),
// the hand-off's plan and command, and the health report's marker.
namespace vvd::updater {
namespace {

namespace fs = std::filesystem;
using test::DevService;
using test::read_file;

using test::failure_of;

class UpdateCheck : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        if (DevService::missing()) return;
        service_ = new DevService();
        // Eight small files in the source install's layout: enough for the release side.
        fs::path bin = test::make_temp_dir("bin");
        for (const std::string& name : mac_files()) {
            fs::create_directories((bin / name).parent_path());
            std::ofstream(bin / name) << name << " 2.7.3";
        }
        bin_ = new fs::path(bin);
    }
    static void TearDownTestSuite() {
        delete service_;
        delete bin_;
    }

    void SetUp() override {
        if (auto why = DevService::missing()) GTEST_SKIP() << *why;
        service_->control("POST", "/control/reset");
        publish("2.7.3");
        data_ = test::make_temp_dir("data");
    }

    void publish(const std::string& version) {
        service_->control("POST", "/control/release",
                          boost::json::object{{"from", bin_->string()}, {"version", version}});
    }

    void fault(const std::string& name, const std::string& on = "metadata") {
        service_->control("POST", "/control/release/fault",
                          boost::json::object{{"fault", name}, {"on", on}});
    }

    ReleaseSource source() const {
        ReleaseSource source;
        source.platform = InstallForm::mac_source;
        source.server = DownloadOptions{
            service_->origin(), service_->ca_file(), std::chrono::milliseconds(2000), {}};
        source.public_key = read_file(test::source_dir() / ".state" / "release_public.b64");
        while (!source.public_key.empty() &&
               std::isspace(static_cast<unsigned char>(source.public_key.back()))) {
            source.public_key.pop_back();
        }
        return source;
    }

    // Paths of the release downloads the service answered since the last reset.
    std::vector<std::string> downloads() const {
        std::vector<std::string> paths;
        boost::json::value log = service_->control("GET", "/control/log");
        for (const auto& request : log.at("requests").as_array()) {
            std::string path(request.at("path").as_string());
            if (path.starts_with("/downloads/")) paths.push_back(path);
        }
        return paths;
    }

    static DevService* service_;
    static fs::path* bin_;
    fs::path data_;
};

DevService* UpdateCheck::service_ = nullptr;
fs::path* UpdateCheck::bin_ = nullptr;

TEST_F(UpdateCheck, StagesANewerRelease) {
    std::optional<fs::path> stage = check(data_, source());
    ASSERT_TRUE(stage);
    EXPECT_EQ(*stage, data_ / "updates" / "2.7.3");
    Release release = verify(boost::json::parse(read_file(*stage / "release.json")),
                             InstallForm::mac_source, std::nullopt, source().public_key);
    EXPECT_TRUE(matches(read_file(*stage / release.artifact.file), release.artifact));
    // Stored in the system's JSON form.
    std::string stored = read_file(*stage / "release.json");
    EXPECT_EQ(stored, write_json(boost::json::parse(stored)));
}

struct CheckCase {
    const char* name;
    const char* fault;  // nullptr: none
    const char* on;
    const char* failure;  // nullptr: succeeds; "" : nothing newer; "*": any text
};

class CheckFault : public UpdateCheck, public testing::WithParamInterface<CheckCase> {};

TEST_P(CheckFault, EndsWithItsText) {
    const CheckCase& c = GetParam();
    if (c.fault) fault(c.fault, c.on);
    std::optional<fs::path> stage;
    std::string failure = failure_of([&] { stage = check(data_, source()); });
    if (c.failure == nullptr) {
        EXPECT_EQ(failure, "(no failure)");
        EXPECT_TRUE(stage);
    } else if (std::string(c.failure).empty()) {
        EXPECT_EQ(failure, "(no failure)");
        EXPECT_FALSE(stage);
        EXPECT_FALSE(fs::exists(data_ / "updates"));
    } else if (std::string(c.failure) == "*") {
        EXPECT_NE(failure, "(no failure)");
    } else {
        EXPECT_EQ(failure, c.failure);
    }
    if (c.failure != nullptr) {
        // Nothing of a refused download stays, not even the part streamed to disk.
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(data_ / "updates" / "2.7.3", ec)) {
            ADD_FAILURE() << "left behind: " << entry.path();
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CheckFault,
    testing::Values(
        CheckCase{"older", "older", "metadata", ""},
        CheckCase{"same_version", "same-version", "metadata", ""},
        CheckCase{"wrong_key", "wrong-key", "metadata", "Invalid release signature"},
        CheckCase{"changed_payload", "changed-payload", "metadata", "Invalid release signature"},
        CheckCase{"expired", "expired", "metadata", "Release metadata is expired or not yet valid"},
        CheckCase{"issued_in_the_future", "future", "metadata",
                  "Release metadata is expired or not yet valid"},
        CheckCase{"no_artifact_for_the_form", "no-mac-source", "metadata",
                  "release's \"artifacts\" has no \"mac-source\""},
        CheckCase{"metadata_at_limit", "metadata-at-limit", "metadata", nullptr},
        CheckCase{"metadata_oversized", "oversized", "metadata", "Update exceeds expected size"},
        CheckCase{"metadata_endless", "endless", "metadata", "Update exceeds expected size"},
        CheckCase{"metadata_slow", "slow", "metadata", "*"},
        CheckCase{"metadata_redirect_outside", "redirect-outside", "metadata",
                  "Update redirected outside the release server"},
        CheckCase{"metadata_redirect_inside", "redirect-inside", "metadata", nullptr},
        CheckCase{"metadata_not_found", "not-found", "metadata", "*"},
        CheckCase{"certificate_from_another_ca", "other-ca", "metadata", "*"},
        CheckCase{"artifact_changed", "changed-artifact", "metadata", "Update checksum mismatch"},
        CheckCase{"artifact_short", "short-artifact", "metadata", "Update checksum mismatch"},
        CheckCase{"artifact_oversized", "oversized", "artifact", "Update exceeds expected size"},
        CheckCase{"artifact_endless", "endless", "artifact", "Update exceeds expected size"},
        CheckCase{"artifact_redirect_outside", "redirect-outside", "artifact",
                  "Update redirected outside the release server"},
        CheckCase{"artifact_redirect_inside", "redirect-inside", "artifact", nullptr},
        CheckCase{"artifact_not_found", "not-found", "artifact", "*"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(UpdateCheck, ARolledBackVersionIsNotDownloadedAgain) {
    fs::create_directories(data_ / "updates");
    std::ofstream(data_ / "updates" / "failed-2.7.3") << "Update rolled back";
    EXPECT_EQ(failure_of([&] { check(data_, source()); }),
              "The previous update was rolled back. Waiting for a newer release.");
    EXPECT_EQ(downloads(), std::vector<std::string>{"/downloads/updates/stable.json"});
    EXPECT_FALSE(fs::exists(data_ / "updates" / "2.7.3"));
    // A newer release than the rolled-back one is staged as usual.
    publish("2.7.4");
    EXPECT_EQ(check(data_, source()), data_ / "updates" / "2.7.4");
}

class HandOffTest : public UpdateCheck {
  protected:
    void SetUp() override {
        UpdateCheck::SetUp();
        if (IsSkipped()) return;
        stage_ = check(data_, source()).value();
        install_ = test::make_temp_dir("install");
        std::ofstream(install_ / "updater.so") << "the updater module";
        hand_off_.platform = InstallForm::mac_source;
        hand_off_.public_key = source().public_key;
        hand_off_.launcher = install_ / "vivavivodo";
        hand_off_.module_file = install_ / "updater.so";
        hand_off_.pid = 4242;
        hand_off_.start = [this](const std::vector<std::string>& arguments,
                                 const fs::path& directory) {
            started_ = arguments;
            started_in_ = directory;
        };
    }

    fs::path stage_, install_;
    HandOff hand_off_;
    std::vector<std::string> started_;
    fs::path started_in_;
};

TEST_F(HandOffTest, WritesThePlanCopiesTheUpdaterAndStartsIt) {
    launch_helper(stage_, data_, hand_off_);
    EXPECT_EQ(read_file(stage_ / "plan.json"),
              "{\"platform\": \"mac-source\", \"target\": \"" + install_.string() +
                  "\", \"launcher\": \"" + (install_ / "vivavivodo").string() +
                  "\", \"parent\": 4242, \"data_dir\": \"" + data_.string() + "\"}");
    EXPECT_EQ(read_file(stage_ / "update-helper.so"), "the updater module");
    EXPECT_EQ(started_,
              (std::vector<std::string>{(install_ / "vivavivodo").string(),
                                        (stage_ / "update-helper.so").string(), "--apply-update",
                                        (stage_ / "plan.json").string()}));
    EXPECT_EQ(started_in_, stage_);
}

TEST_F(HandOffTest, RefusesAStageThatNoLongerVerifies) {
    Release release = verify(boost::json::parse(read_file(stage_ / "release.json")),
                             InstallForm::mac_source, std::nullopt, source().public_key);
    std::ofstream(stage_ / release.artifact.file, std::ios::app) << "x";
    EXPECT_EQ(failure_of([&] { launch_helper(stage_, data_, hand_off_); }),
              "Staged update checksum mismatch");
    hand_off_.public_key = test::ReleaseSigner().public_key();
    EXPECT_EQ(failure_of([&] { launch_helper(stage_, data_, hand_off_); }),
              "Invalid release signature");
    EXPECT_TRUE(started_.empty());
    EXPECT_FALSE(fs::exists(stage_ / "plan.json"));
}

TEST(HealthReport, WritesTheMarkerOnlyInAStageOfThisDataDirectory) {
    fs::path data = test::make_temp_dir("data");
    fs::create_directories(data / "updates" / "2.7.3");
    fs::create_directories(data / "elsewhere" / "2.7.3");
    EXPECT_TRUE(report_healthy((data / "updates" / "2.7.3" / "healthy").string(), data));
    EXPECT_EQ(read_file(data / "updates" / "2.7.3" / "healthy"),
              std::string("{\"version\": \"") + VERSION +
                  "\", \"pid\": " + std::to_string(::getpid()) + "}");
    for (fs::path outside : {data / "elsewhere" / "2.7.3" / "healthy", data / "updates" / "healthy",
                             data / "updates" / "2.7.3" / "deeper" / "healthy"}) {
        EXPECT_FALSE(report_healthy(outside.string(), data)) << outside;
        EXPECT_FALSE(fs::exists(outside)) << outside;
    }
    // A link into the updates folder counts by where it leads.
    fs::create_directory_symlink(data / "updates" / "2.7.3", data / "link");
    EXPECT_TRUE(report_healthy((data / "link" / "healthy").string(), data));
}

}  // namespace
}  // namespace vvd::updater
