#include "account/enrollment.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <functional>

#include "account/tls.h"
#include "core/json_writer.h"
#include "core/process_paths.h"
#include "crypto/vault.h"
#include "fakes/fake_credential_store.h"
#include "test_https_server.h"

namespace vvd {
namespace {

using test::ReceivedRequest;
using test::Reply;
using test::TestHttpsServer;

const std::string SALT = "c2FsdHNhbHRzYWx0c2FsdA==";
const EnrollmentInput INPUT{"owner@example.test", "correct hörse battery", "", "Büro-PC"};

std::string parser_text(const std::string& body) {
    boost::system::error_code ec;
    boost::json::parse(body, ec);
    return ec.message();
}

// Records what enrollment does to the store; can refuse the "device" entry alone, and notes how
// many requests the service had seen when the probe was written.
class RecordingStore : public test::FakeCredentialStore {
  public:
    std::vector<std::string> calls;
    std::optional<std::string> fail_device;
    const TestHttpsServer* server = nullptr;
    std::optional<std::size_t> requests_at_probe;

    void set(const std::string& service, const std::string& user,
             const std::string& value) override {
        EXPECT_EQ(service, SERVICE);
        calls.push_back("set " + user);
        if (user == "probe") {
            EXPECT_EQ(value, "ok");
            if (server) requests_at_probe = server->requests().size();
        }
        if (user == "device" && fail_device) throw Error(*fail_device);
        FakeCredentialStore::set(service, user, value);
    }
    void remove(const std::string& service, const std::string& user) override {
        calls.push_back("remove " + user);
        FakeCredentialStore::remove(service, user);
    }
    std::optional<std::string> entry(const std::string& user) const {
        auto it = entries.find({SERVICE, user});
        if (it == entries.end()) return std::nullopt;
        return it->second;
    }
};

// What the scripted service answers per endpoint.
struct Script {
    Reply login{200, R"({"token": "login-token", "vault_salt": ")" + SALT + R"("})"};
    Reply devices{200, R"({"id": "dev-1", "token": "device-token", "name": "server name", )"
                       R"("created": "2026-01-01", "secret": "server secret"})"};
    Reply removal{200, R"({"ok": true})"};
};

class EnrollmentTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!test::have_certificates())
            GTEST_SKIP() << "no development certificates; run scripts/setup";
    }

    void serve(const Script& script) {
        server_ = std::make_unique<TestHttpsServer>([script](const ReceivedRequest& request) {
            if (request.target == "/api/auth/login") return script.login;
            if (request.target == "/api/devices") return script.devices;
            if (request.target.starts_with("/api/devices/")) return script.removal;
            return Reply{404, R"({"error": "Unknown path."})"};
        });
        api_ = std::make_unique<ServiceApi>(server_->origin(), [] { return tls(test::ca_file()); });
        store_.server = server_.get();
    }

    // The one event enrollment_work posted.
    ControllerEvent run(const EnrollmentInput& input = INPUT) {
        EventQueue events;
        enrollment_work(input, store_, *api_, events);
        auto event = events.try_take();
        EXPECT_TRUE(event.has_value());
        EXPECT_FALSE(events.try_take().has_value());
        return event.value_or(ControllerEvent{});
    }

    std::vector<std::string> requests() const {
        std::vector<std::string> lines;
        for (const auto& request : server_->requests())
            lines.push_back(request.method + " " + request.target);
        return lines;
    }

    RecordingStore store_;
    std::unique_ptr<TestHttpsServer> server_;
    std::unique_ptr<ServiceApi> api_;
};

TEST_F(EnrollmentTest, StoresTheDeviceRecordWithTheHostsMembersLast) {
    serve(Script{});
    ControllerEvent event = run();
    ASSERT_STREQ(kind_of(event), "enrolled")
        << (std::holds_alternative<EnrollErrorEvent>(event) ? std::get<EnrollErrorEvent>(event).text
                                                            : "");
    const auto& record = std::get<EnrolledEvent>(event).record;

    std::vector<std::string> keys;
    for (const auto& member : record) keys.emplace_back(member.key());
    EXPECT_EQ(keys,
              (std::vector<std::string>{"id", "token", "name", "created", "secret", "email"}));
    EXPECT_EQ(record.at("id"), "dev-1");
    EXPECT_EQ(record.at("token"), "device-token");
    EXPECT_EQ(record.at("name"), "Büro-PC");
    EXPECT_EQ(record.at("email"), "owner@example.test");
    std::string secret(record.at("secret").as_string());
    EXPECT_EQ(secret.size(), 43u);
    EXPECT_EQ(secret.find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);

    EXPECT_EQ(store_.entry("device"), write_json(record));
    EXPECT_FALSE(store_.entry("probe"));
    EXPECT_EQ(store_.calls, (std::vector<std::string>{"set probe", "remove probe", "set device"}));
    EXPECT_EQ(store_.requests_at_probe, 0u);
    EXPECT_EQ(requests(), (std::vector<std::string>{"POST /api/auth/login", "POST /api/devices"}));
}

TEST_F(EnrollmentTest, SignsInAndRegistersWithASecretSealedUnderThePassword) {
    serve(Script{});
    ControllerEvent event = run();
    ASSERT_STREQ(kind_of(event), "enrolled");
    const auto& record = std::get<EnrolledEvent>(event).record;
    auto sent = server_->requests();
    ASSERT_EQ(sent.size(), 2u);

    EXPECT_EQ(
        sent[0].body,
        R"({"email": "owner@example.test", "password": "correct h\u00f6rse battery", "otp": ""})");
    EXPECT_FALSE(sent[0].header("authorization"));

    EXPECT_EQ(sent[1].header("authorization"), "Bearer login-token");
    boost::json::object registration = boost::json::parse(sent[1].body).as_object();
    ASSERT_EQ(registration.size(), 2u);
    EXPECT_EQ(registration.begin()->key(), "name");
    EXPECT_EQ(registration.at("name"), "Büro-PC");
    EXPECT_EQ(sent[1].body.find("B\\u00fcro-PC") != std::string::npos, true);
    std::string vault(registration.at("vault").as_string());
    EXPECT_EQ(crypto::open_secret(vault, crypto::vault_key(INPUT.password, SALT)),
              std::string(record.at("secret").as_string()));
}

struct FailureCase {
    const char* name;
    std::function<void(Script&, RecordingStore&)> setup;
    std::string text;
    std::vector<std::string> requests;
};

const std::vector<std::string> LOGIN = {"POST /api/auth/login"};
const std::vector<std::string> REGISTER = {"POST /api/auth/login", "POST /api/devices"};
const std::vector<std::string> COMPENSATE = {"POST /api/auth/login", "POST /api/devices",
                                             "DELETE /api/devices/dev-1"};

const FailureCase FAILURES[] = {
    {"NoStore",
     [](Script&, RecordingStore& s) { s.usable = false; },
     "Keychain / Credential Manager is unavailable.",
     {}},
    {"ProbeRefused",
     [](Script&, RecordingStore& s) { s.fail_set = "The collection is locked."; },
     "The collection is locked.",
     {}},
    {"ProbeRemovalRefused",
     [](Script&, RecordingStore& s) { s.fail_remove = "Access denied."; },
     "Access denied.",
     {}},
    {"LoginRefused",
     [](Script& s, RecordingStore&) {
         s.login = {401, R"({"error": "Invalid email or password."})"};
     },
     "Invalid email or password.", LOGIN},
    {"LoginErrorPage",
     [](Script& s, RecordingStore&) {
         s.login = {500, "<h1>Oops</h1>"};
     },
     "Request failed.", LOGIN},
    {"LoginWithoutToken",
     [](Script& s, RecordingStore&) { s.login.body = R"({"vault_salt": ")" + SALT + R"("})"; },
     "The service's sign-in answer has no \"token\".", LOGIN},
    {"LoginNotAnObject", [](Script& s, RecordingStore&) { s.login.body = "[]"; },
     "The service's sign-in answer has no \"token\".", LOGIN},
    {"LoginWithoutSalt", [](Script& s, RecordingStore&) { s.login.body = R"({"token": "t"})"; },
     "The service's sign-in answer has no \"vault_salt\".", LOGIN},
    {"SaltNotStrictBase64",
     [](Script& s, RecordingStore&) {
         s.login.body = R"({"token": "t", "vault_salt": "c2Fs-_A="})";
     },
     "Invalid Base64", LOGIN},
    {"RegistrationRefused",
     [](Script& s, RecordingStore&) {
         s.devices = {400, R"({"error": "Enter a computer name."})"};
     },
     "Enter a computer name.", REGISTER},
    {"RegistrationNotAnObject", [](Script& s, RecordingStore&) { s.devices.body = R"(["dev-1"])"; },
     "The service's registration answer is not a JSON object.", REGISTER},
    {"RegistrationWithoutId",
     [](Script& s, RecordingStore&) { s.devices.body = R"({"token": "device-token"})"; },
     "The service's registration answer has no \"id\".", REGISTER},
    {"RegistrationWithoutToken",
     [](Script& s, RecordingStore&) { s.devices.body = R"({"id": "dev-1"})"; },
     "The service's registration answer has no \"token\".", REGISTER},
    {"StoringFails",
     [](Script&, RecordingStore& s) { s.fail_device = "Cannot write to the keyring."; },
     "Cannot write to the keyring.", COMPENSATE},
    {"StoringAndDeleteFail",
     [](Script& s, RecordingStore& st) {
         st.fail_device = "Cannot write to the keyring.";
         s.removal = {404, R"({"error": "Unknown device."})"};
     },
     "Unknown device.", COMPENSATE},
    {"StoringFailsAndDeleteAnswersNothing",
     [](Script& s, RecordingStore& st) {
         st.fail_device = "Cannot write to the keyring.";
         s.removal = {200, ""};
     },
     parser_text(""), COMPENSATE},
};

class EnrollmentFailureTest : public EnrollmentTest,
                              public ::testing::WithParamInterface<FailureCase> {};

TEST_P(EnrollmentFailureTest, ReportsTheTextAndLeavesNoEntry) {
    const FailureCase& c = GetParam();
    Script script;
    c.setup(script, store_);
    serve(script);
    ControllerEvent event = run();
    ASSERT_STREQ(kind_of(event), "enroll_error");
    EXPECT_EQ(std::get<EnrollErrorEvent>(event).text, c.text);
    EXPECT_EQ(requests(), c.requests);
    EXPECT_FALSE(store_.entry("device"));
    // The compensating DELETE carries the login token, not the device's.
    for (const auto& request : server_->requests()) {
        if (request.method == "DELETE") {
            EXPECT_EQ(request.header("authorization"), "Bearer login-token");
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Steps, EnrollmentFailureTest, ::testing::ValuesIn(FAILURES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(EnrollmentInputTest, TrimsAllButThePassword) {
    LoginFields fields{" \t owner@example.test\n", "  pass word  ", "\u00a0123 456 ",
                       "\u3000Büro PC\u2003"};
    EnrollmentInput input = enrollment_input(fields);
    EXPECT_EQ(input.email, "owner@example.test");
    EXPECT_EQ(input.password, "  pass word  ");
    EXPECT_EQ(input.otp, "123 456");
    EXPECT_EQ(input.name, "Büro PC");
}

TEST(EnrollmentInputTest, NeedsANameAndTwelveCharactersOfPassword) {
    const std::string refusal =
        "Enter a computer name and your account password (at least 12 characters).";
    struct Case {
        const char* name;
        std::string computer;
        std::string password;
        bool accepted;
    };
    const Case cases[] = {
        {"blank name", "   ", "twelve chars", false},
        {"empty name", "", "twelve chars", false},
        {"eleven characters", "PC", "eleven char", false},
        {"twelve characters", "PC", "twelve chars", true},
        {"twelve blanks: the password is not trimmed", "PC", std::string(12, ' '), true},
        {"eleven non-ASCII characters in 22 bytes", "PC", "äöüäöüäöüäö", false},
        {"twelve non-ASCII characters", "PC", "äöüäöüäöüäöü", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto verdict = validate_enrollment(enrollment_input({"", c.password, "", c.computer}));
        if (c.accepted) {
            EXPECT_FALSE(verdict);
        } else {
            EXPECT_EQ(verdict, refusal);
        }
    }
}

}  // namespace
}  // namespace vvd
