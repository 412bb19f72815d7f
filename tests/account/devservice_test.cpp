#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json.hpp>

#include "account/api.h"
#include "account/connection_check.h"
#include "account/enrollment.h"
#include "account/tls.h"
#include "core/error.h"
#include "core/json_writer.h"
#include "core/process_paths.h"
#include "crypto/vault.h"
#include "dev_service.h"
#include "fakes/fake_credential_store.h"

// Enrollment, the connection check and api against the real development service.
namespace vvd {
namespace {

using test::DevService;

// Refuses to store the "device" entry only, so that enrollment gets as far as registering.
class DeviceRefusingStore : public test::FakeCredentialStore {
  public:
    void set(const std::string& service, const std::string& user,
             const std::string& value) override {
        if (user == "device") throw Error("The keyring refused the entry.");
        FakeCredentialStore::set(service, user, value);
    }
};

class DevServiceTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        if (DevService::missing()) return;
        try {
            service_ = new DevService();
        } catch (const std::exception& failure) {
            start_failure_ = failure.what();
        }
    }
    static void TearDownTestSuite() {
        delete service_;
        service_ = nullptr;
    }
    void SetUp() override {
        if (auto why = DevService::missing()) GTEST_SKIP() << *why;
        ASSERT_NE(service_, nullptr) << start_failure_;
        service_->control("POST", "/control/reset");
        api_ = std::make_unique<ServiceApi>(service_->origin(),
                                            [] { return tls(service_->ca_file()); });
    }

    // A fresh account; returns its vault salt.
    std::string make_account(const std::string& email, const std::string& password) {
        boost::json::value made =
            service_->control("POST", "/control/accounts",
                              boost::json::object{{"email", email}, {"password", password}});
        return std::string(made.at("vault_salt").as_string());
    }

    static std::string unique_email(const std::string& stem) {
        return stem + "-" + std::to_string(::getpid()) + "@example.test";
    }

    boost::json::array requests() const {
        return service_->control("GET", "/control/log").at("requests").as_array();
    }

    std::vector<boost::json::object> devices_of(const std::string& email) const {
        std::vector<boost::json::object> found;
        boost::json::value log = service_->control("GET", "/control/log");
        for (const auto& device : log.at("devices").as_array()) {
            if (device.at("email") == boost::json::value(email))
                found.push_back(device.as_object());
        }
        return found;
    }

    ControllerEvent enroll(const EnrollmentInput& input, CredentialStore& store) {
        EventQueue events;
        enrollment_work(input, store, *api_, events);
        auto event = events.try_take();
        EXPECT_TRUE(event);
        return event.value_or(ControllerEvent{});
    }

    static DevService* service_;
    static std::string start_failure_;
    std::unique_ptr<ServiceApi> api_;
};

DevService* DevServiceTest::service_ = nullptr;
std::string DevServiceTest::start_failure_;

TEST_F(DevServiceTest, EnrollsAndTheVaultOpensWithThePassword) {
    const std::string password = "correct hörse battery staple";
    EnrollmentInput input{unique_email("enroll"), password, "", "Büro-PC"};
    std::string salt = make_account(input.email, password);
    test::FakeCredentialStore store;

    ControllerEvent event = enroll(input, store);
    ASSERT_STREQ(kind_of(event), "enrolled")
        << (std::holds_alternative<EnrollErrorEvent>(event) ? std::get<EnrollErrorEvent>(event).text
                                                            : "");
    const auto& record = std::get<EnrolledEvent>(event).record;
    std::vector<std::string> keys;
    for (const auto& member : record) keys.emplace_back(member.key());
    EXPECT_EQ(keys,
              (std::vector<std::string>{"id", "token", "name", "created", "secret", "email"}));
    EXPECT_EQ(record.at("name"), "Büro-PC");
    EXPECT_EQ(store.entries.at({SERVICE, "device"}), write_json(record));

    std::string id(record.at("id").as_string());
    std::string vault(
        service_->control("GET", "/control/vault?device=" + id).at("vault").as_string());
    EXPECT_EQ(crypto::open_secret(vault, crypto::vault_key(password, salt)),
              record.at("secret").as_string());

    boost::json::array log = requests();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].at("path"), "/api/auth/login");
    EXPECT_EQ(log[0].at("auth"), false);
    EXPECT_EQ(log[1].at("path"), "/api/devices");
    EXPECT_EQ(log[1].at("auth"), true);
    for (const auto& entry : log) {
        EXPECT_EQ(entry.at("content_type"), "application/json");
        EXPECT_EQ(entry.at("body_ascii"), true);
    }
    EXPECT_EQ(log[1].at("body").at("name"), "Büro-PC");
}

TEST_F(DevServiceTest, RefusedLoginSendsNoRegistration) {
    EnrollmentInput input{unique_email("refused"), "wrong password here", "", "PC"};
    make_account(input.email, "the right password");
    test::FakeCredentialStore store;
    ControllerEvent event = enroll(input, store);
    ASSERT_STREQ(kind_of(event), "enroll_error");
    EXPECT_EQ(std::get<EnrollErrorEvent>(event).text, "Invalid email or password.");
    boost::json::array log = requests();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].at("status"), 401);
}

TEST_F(DevServiceTest, StoringFailureRemovesTheDeviceAgain) {
    EnrollmentInput input{unique_email("compensate"), "correct horse battery", "", "PC"};
    make_account(input.email, input.password);
    DeviceRefusingStore store;
    ControllerEvent event = enroll(input, store);
    ASSERT_STREQ(kind_of(event), "enroll_error");
    EXPECT_EQ(std::get<EnrollErrorEvent>(event).text, "The keyring refused the entry.");

    int deletes = 0;
    for (const auto& entry : requests()) {
        if (entry.at("method") != "DELETE") continue;
        ++deletes;
        EXPECT_TRUE(entry.at("path").as_string().starts_with("/api/devices/"));
        EXPECT_EQ(entry.at("status"), 200);
        EXPECT_EQ(entry.at("auth"), true);
    }
    EXPECT_EQ(deletes, 1);
    EXPECT_TRUE(devices_of(input.email).empty());
}

TEST_F(DevServiceTest, FailedRemovalReportsTheRemovalsText) {
    EnrollmentInput input{unique_email("stranded"), "correct horse battery", "", "PC"};
    make_account(input.email, input.password);
    service_->control(
        "POST", "/control/script",
        boost::json::parse(R"({"http": [{"method": "DELETE", "path": "/api/devices/*", )"
                           R"("status": 503, "body": {"error": "Removal failed."}}]})"));
    DeviceRefusingStore store;
    ControllerEvent event = enroll(input, store);
    ASSERT_STREQ(kind_of(event), "enroll_error");
    EXPECT_EQ(std::get<EnrollErrorEvent>(event).text, "Removal failed.");
    EXPECT_EQ(devices_of(input.email).size(), 1u);
}

TEST_F(DevServiceTest, ConnectionCheckFollowsTheHealthFlag) {
    RegistrationSnapshot snapshot;
    snapshot.set({true, false});
    EXPECT_EQ(check(*api_, snapshot),
              "Server reachable. Enable unattended access and select Start remote access.");
    service_->control("POST", "/control/health", boost::json::object{{"ok", false}});
    EXPECT_EQ(check(*api_, snapshot), "Server connection failed: Server health check failed.");
    for (const auto& entry : requests()) {
        EXPECT_EQ(entry.at("method"), "GET");
        EXPECT_EQ(entry.at("path"), "/api/health");
        EXPECT_EQ(entry.at("auth"), false);
        EXPECT_EQ(entry.at("content_type"), "application/json");
        EXPECT_EQ(entry.at("body_bytes"), 0);
    }
}

TEST_F(DevServiceTest, ScriptedErrorAnswersGiveTheirTexts) {
    struct Case {
        const char* rule;
        std::string text;
    };
    const Case cases[] = {
        {R"({"status": 409, "body": {"error": "Already registered."}})", "Already registered."},
        {R"({"status": 502, "body": "<html>Bad gateway</html>", "content_type": "text/html"})",
         "Request failed."},
        {R"({"status": 500, "content_type": ""})", "Request failed."},
        {R"({"status": 400, "body": ["error"]})", "Request failed."},
        {R"({"status": 401, "body": {"message": "No."}})", "Request failed."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rule);
        boost::json::object rule = boost::json::parse(c.rule).as_object();
        rule["path"] = "/api/health";
        service_->control("POST", "/control/script",
                          boost::json::object{{"http", boost::json::array{rule}}});
        try {
            api_->api("/api/health");
            ADD_FAILURE() << "no failure";
        } catch (const Error& failure) {
            EXPECT_EQ(std::string(failure.what()), c.text);
        }
    }
}

}  // namespace
}  // namespace vvd
