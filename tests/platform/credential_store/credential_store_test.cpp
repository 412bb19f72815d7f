#include "platform/credential_store/credential_store.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace vvd {
namespace {

// Entries of their own, so tests running in parallel and a host using the same keyring never meet.
const std::string SERVICE_NAME = "Direvevuvu2-test";

class CredentialStoreTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) {
            GTEST_SKIP() << "no D-Bus session; the test command provides one with a keyring";
        }
        store_ = make_credential_store();
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        user_ = std::string(info->name()) + "-" + std::to_string(::getpid());
    }
    void TearDown() override {
        if (store_) store_->remove(SERVICE_NAME, user_);
    }

    std::unique_ptr<CredentialStore> store_;
    std::string user_;
};

TEST_F(CredentialStoreTest, IsAvailable) {
    EXPECT_TRUE(store_->available());
}

TEST_F(CredentialStoreTest, SetGetRemoveRoundTrip) {
    ASSERT_FALSE(store_->get(SERVICE_NAME, user_));
    store_->set(SERVICE_NAME, user_, R"({"id": "dev-1", "token": "t"})");
    EXPECT_EQ(store_->get(SERVICE_NAME, user_), R"({"id": "dev-1", "token": "t"})");
    store_->set(SERVICE_NAME, user_, "second");
    EXPECT_EQ(store_->get(SERVICE_NAME, user_), "second");
    store_->remove(SERVICE_NAME, user_);
    EXPECT_FALSE(store_->get(SERVICE_NAME, user_));
}

TEST_F(CredentialStoreTest, EntriesAreKeptApartByServiceAndUser) {
    store_->set(SERVICE_NAME, user_, "mine");
    EXPECT_FALSE(store_->get(SERVICE_NAME, user_ + "-other"));
    EXPECT_FALSE(store_->get(SERVICE_NAME + "-other", user_));
    store_->remove(SERVICE_NAME, user_ + "-other");
    EXPECT_EQ(store_->get(SERVICE_NAME, user_), "mine");
}

TEST_F(CredentialStoreTest, RemovingAMissingEntryIsFine) {
    EXPECT_NO_THROW(store_->remove(SERVICE_NAME, user_));
    EXPECT_NO_THROW(store_->remove(SERVICE_NAME, user_));
}

TEST_F(CredentialStoreTest, KeepsNonAsciiTextExactly) {
    const std::string value = "Büro ✓ 𝄞 \u00a0 \"quoted\" \\ end";
    store_->set(SERVICE_NAME, user_, value);
    EXPECT_EQ(store_->get(SERVICE_NAME, user_), value);
}

// A fresh process, since the session bus connection is shared for a process's lifetime.
TEST_F(CredentialStoreTest, IsUnavailableWithoutASecretService) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/vvd-bus", 1);
            std::_Exit(make_credential_store()->available() ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vvd
