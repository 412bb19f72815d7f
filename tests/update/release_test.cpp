#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <functional>

#include "core/json_writer.h"
#include "crypto/base64.h"
#include "release_signer.h"
#include "support/failure_text.h"
#include "update/release.h"
#include "update/version.h"

namespace vvd::updater {
namespace {

using test::release_document;
using test::ReleaseSigner;

constexpr long long NOW = 1'800'000'000;
const std::string DIGEST(64, 'a');

using test::failure_of;

TEST(Version, ReadsThreeGroupsAndComparesByNumber) {
    EXPECT_GT(version(boost::json::value("2.7.10")), version(boost::json::value("2.7.9")));
    EXPECT_EQ(version(boost::json::value("2.07.2")), version(boost::json::value("2.7.2")));
    EXPECT_LT(version(boost::json::value("2.7.2")), version(boost::json::value("3.0.0")));
    EXPECT_EQ(version(boost::json::value("0000.9999.0")), (VersionTriple{0, 9999, 0}));
}

TEST(Version, RefusesEverythingElse) {
    for (boost::json::value bad :
         {boost::json::value("2.7"), boost::json::value("2.7.2.1"), boost::json::value("2.7.12345"),
          boost::json::value(" 2.7.2"), boost::json::value("2.7.2\n"), boost::json::value("2.7.x"),
          boost::json::value("v2.7.2"), boost::json::value(""), boost::json::value("2..7"),
          boost::json::value(272), boost::json::value(nullptr)}) {
        EXPECT_EQ(failure_of([&] { version(bad); }), "Invalid release version") << write_json(bad);
    }
}

struct DocumentCase {
    const char* name;
    std::function<boost::json::object()> document;
    const char* failure;  // nullptr: accepted
};

boost::json::object base_document() {
    return boost::json::parse(
               release_document("2.7.3", NOW - 10, NOW + 3600, "host-2.7.3.zip", DIGEST, 1234))
        .as_object();
}

boost::json::object with(std::function<void(boost::json::object&)> change) {
    boost::json::object document = base_document();
    change(document);
    return document;
}

boost::json::object& artifact(boost::json::object& document) {
    return document["artifacts"].as_object()["mac-source"].as_object();
}

class VerifyDocument : public testing::TestWithParam<DocumentCase> {};

TEST_P(VerifyDocument, AppliesTheDocumentRules) {
    static ReleaseSigner signer;
    std::string payload = write_json(GetParam().document(), true);
    auto run = [&] {
        return verify(signer.envelope(payload), InstallForm::mac_source, NOW, signer.public_key());
    };
    if (GetParam().failure == nullptr) {
        Release release = run();
        EXPECT_EQ(release.version, release.document.at("version").as_string());
    } else {
        EXPECT_EQ(failure_of([&] { run(); }), GetParam().failure);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, VerifyDocument,
    testing::Values(
        DocumentCase{"valid", base_document, nullptr},
        DocumentCase{"issued_300_s_ahead",
                     [] { return with([](auto& d) { d["issued"] = NOW + 300; }); }, nullptr},
        DocumentCase{"issued_301_s_ahead",
                     [] { return with([](auto& d) { d["issued"] = NOW + 301; }); },
                     "Release metadata is expired or not yet valid"},
        DocumentCase{"expires_now", [] { return with([](auto& d) { d["expires"] = NOW; }); },
                     nullptr},
        DocumentCase{"expired_a_second_ago",
                     [] { return with([](auto& d) { d["expires"] = NOW - 1; }); },
                     "Release metadata is expired or not yet valid"},
        DocumentCase{"bad_version", [] { return with([](auto& d) { d["version"] = "2.7"; }); },
                     "Invalid release version"},
        // Version and validity are checked before the artifact is looked up.
        DocumentCase{"bad_version_before_missing_form",
                     [] {
                         return with([](auto& d) {
                             d["version"] = "x";
                             d["artifacts"] = boost::json::object{};
                         });
                     },
                     "Invalid release version"},
        DocumentCase{"expired_before_missing_form",
                     [] {
                         return with([](auto& d) {
                             d["expires"] = NOW - 1;
                             d["artifacts"] = boost::json::object{};
                         });
                     },
                     "Release metadata is expired or not yet valid"},
        DocumentCase{"no_artifact_for_form",
                     [] {
                         return with([](auto& d) {
                             d["artifacts"] = boost::json::object{{"windows", artifact(d)}};
                         });
                     },
                     "release's \"artifacts\" has no \"mac-source\""},
        DocumentCase{"size_100000000",
                     [] { return with([](auto& d) { artifact(d)["size"] = 100'000'000; }); },
                     nullptr},
        DocumentCase{"size_100000001",
                     [] { return with([](auto& d) { artifact(d)["size"] = 100'000'001; }); },
                     "Invalid update size"},
        DocumentCase{"size_0", [] { return with([](auto& d) { artifact(d)["size"] = 0; }); },
                     "Invalid update size"},
        DocumentCase{"size_negative",
                     [] { return with([](auto& d) { artifact(d)["size"] = -5; }); },
                     "Invalid update size"},
        DocumentCase{"size_fraction",
                     [] { return with([](auto& d) { artifact(d)["size"] = 12.5; }); },
                     "Invalid update size"},
        DocumentCase{"size_text", [] { return with([](auto& d) { artifact(d)["size"] = "12"; }); },
                     "Invalid update size"},
        DocumentCase{
            "file_letters_digits_dots_hyphens",
            [] { return with([](auto& d) { artifact(d)["file"] = "Host_2.7.3-mac.zip"; }); },
            nullptr},
        DocumentCase{"file_slash",
                     [] { return with([](auto& d) { artifact(d)["file"] = "a/b.zip"; }); },
                     "Invalid update filename"},
        DocumentCase{"file_backslash",
                     [] { return with([](auto& d) { artifact(d)["file"] = "a\\b.zip"; }); },
                     "Invalid update filename"},
        DocumentCase{"file_blank",
                     [] { return with([](auto& d) { artifact(d)["file"] = "a b.zip"; }); },
                     "Invalid update filename"},
        DocumentCase{"file_empty", [] { return with([](auto& d) { artifact(d)["file"] = ""; }); },
                     "Invalid update filename"},
        DocumentCase{"file_dot_dot",
                     [] { return with([](auto& d) { artifact(d)["file"] = ".."; }); },
                     "Invalid update filename"},
        DocumentCase{
            "digest_upper_case",
            [] { return with([](auto& d) { artifact(d)["sha256"] = std::string(64, 'A'); }); },
            "Invalid update checksum"},
        DocumentCase{
            "digest_short",
            [] { return with([](auto& d) { artifact(d)["sha256"] = std::string(63, 'a'); }); },
            "Invalid update checksum"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Verify, AnyChangedPayloadByteFailsAtTheSignature) {
    ReleaseSigner signer;
    std::string payload = release_document("2.7.3", NOW, NOW + 60, "a.zip", DIGEST, 1);
    boost::json::value envelope = signer.envelope(payload);
    ASSERT_NO_THROW(verify(envelope, InstallForm::mac_source, NOW, signer.public_key()));
    for (std::size_t i = 0; i < payload.size(); ++i) {
        std::string changed = payload;
        changed[i] = static_cast<char>(changed[i] ^ 0x01);
        boost::json::value forged = envelope;
        forged.as_object()["payload"] = crypto::encode(crypto::byte_view(changed));
        EXPECT_EQ(
            failure_of([&] { verify(forged, InstallForm::mac_source, NOW, signer.public_key()); }),
            "Invalid release signature")
            << "byte " << i;
    }
    // Even white space added outside the JSON values.
    boost::json::value spaced = envelope;
    spaced.as_object()["payload"] = crypto::encode(crypto::byte_view(payload + " "));
    EXPECT_EQ(
        failure_of([&] { verify(spaced, InstallForm::mac_source, NOW, signer.public_key()); }),
        "Invalid release signature");
}

TEST(Verify, RefusesAnotherKeyAndBrokenEnvelopes) {
    ReleaseSigner publisher;
    ReleaseSigner stranger;
    std::string payload = release_document("2.7.3", NOW, NOW + 60, "a.zip", DIGEST, 1);
    EXPECT_EQ(failure_of([&] {
                  verify(stranger.envelope(payload), InstallForm::mac_source, NOW,
                         publisher.public_key());
              }),
              "Invalid release signature");

    boost::json::object envelope = publisher.envelope(payload).as_object();
    boost::json::object no_signature = envelope;
    no_signature.erase("signature");
    boost::json::object bad_base64 = envelope;
    bad_base64["payload"] = "not base64!";
    boost::json::object not_json = publisher.envelope("not json").as_object();
    for (const boost::json::value& broken :
         {boost::json::value(no_signature), boost::json::value(bad_base64),
          boost::json::value(not_json), boost::json::value("text")}) {
        EXPECT_NE(failure_of([&] {
                      verify(broken, InstallForm::mac_source, NOW, publisher.public_key());
                  }),
                  "(no failure)")
            << write_json(broken);
    }
}

TEST(Verify, ReserialisedEnvelopeStaysValid) {
    ReleaseSigner signer;
    std::string payload = release_document("2.7.3", NOW, NOW + 60, "a.zip", DIGEST, 1);
    boost::json::value stored = boost::json::parse(write_json(signer.envelope(payload)));
    EXPECT_EQ(verify(stored, InstallForm::mac_source, NOW, signer.public_key()).artifact.file,
              "a.zip");
}

}  // namespace
}  // namespace vvd::updater
