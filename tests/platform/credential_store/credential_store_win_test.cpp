#include <windows.h>
// After windows.h, whose types it uses.
#include <wincred.h>

#include <gtest/gtest.h>

#include <string>

#include "core/error.h"
#include "platform/credential_store/credential_store.h"
#include "support/win_test_util.h"

namespace vvd {
namespace {

constexpr const char* SERVICE_NAME = "DirevevuvuTest";

class CredentialManagerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        store_ = make_credential_store();
        store_->remove(SERVICE_NAME, "device");
    }
    void TearDown() override { store_->remove(SERVICE_NAME, "device"); }

    // What Credential Manager holds, read without the store's help.
    static std::optional<std::string> raw(const std::string& user) {
        PCREDENTIALW found = nullptr;
        const std::wstring target = test::wide(std::string(SERVICE_NAME) + "/" + user);
        if (!CredReadW(target.c_str(), CRED_TYPE_GENERIC, 0, &found)) return std::nullopt;
        std::string blob(reinterpret_cast<const char*>(found->CredentialBlob),
                         found->CredentialBlobSize);
        CredFree(found);
        return blob;
    }

    std::unique_ptr<CredentialStore> store_;
};

TEST_F(CredentialManagerTest, SetGetReplaceAndRemove) {
    ASSERT_TRUE(store_->available());
    EXPECT_EQ(store_->get(SERVICE_NAME, "device"), std::nullopt);

    const std::string record = R"({"id": "d1", "token": "t", "name": "Zo\u00eb"})";
    store_->set(SERVICE_NAME, "device", record);
    EXPECT_EQ(store_->get(SERVICE_NAME, "device"), record);
    EXPECT_EQ(raw("device"), record);  // the UTF-8 bytes are the blob

    store_->set(SERVICE_NAME, "device", "ok");
    EXPECT_EQ(store_->get(SERVICE_NAME, "device"), "ok");
    store_->set(SERVICE_NAME, "device", "");
    EXPECT_EQ(store_->get(SERVICE_NAME, "device"), "");

    store_->remove(SERVICE_NAME, "device");
    EXPECT_EQ(store_->get(SERVICE_NAME, "device"), std::nullopt);
    EXPECT_NO_THROW(store_->remove(SERVICE_NAME, "device"));
}

TEST_F(CredentialManagerTest, LargestRecordFitsWhole) {
    const std::string record(WINDOWS_MAX_BLOB, 'r');
    store_->set(SERVICE_NAME, "device", record);
    EXPECT_EQ(store_->get(SERVICE_NAME, "device"), record);
}

// Refused with a clear text before Credential Manager is asked, and the earlier entry stays.
TEST_F(CredentialManagerTest, OversizedOrNonUtf8RecordFailsAndStoresNothing) {
    struct Case {
        const char* name;
        std::string value;
        const char* text;
    };
    const Case cases[] = {
        {"one byte over", std::string(WINDOWS_MAX_BLOB + 1, 'r'), "at most 2560"},
        {"far over", std::string(100000, 'r'), "100000 bytes"},
        {"broken UTF-8", "{\"name\": \"\xC3(\"}", "UTF-8"},
        {"lone continuation byte", "\x80", "UTF-8"},
    };
    for (bool earlier : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (earlier ? ", over an earlier entry" : ""));
            store_->remove(SERVICE_NAME, "device");
            if (earlier) store_->set(SERVICE_NAME, "device", "earlier");
            try {
                store_->set(SERVICE_NAME, "device", c.value);
                ADD_FAILURE() << "stored";
            } catch (const Error& refusal) {
                EXPECT_NE(std::string(refusal.what()).find(c.text), std::string::npos)
                    << refusal.what();
            }
            EXPECT_EQ(raw("device"),
                      earlier ? std::optional<std::string>("earlier") : std::nullopt);
        }
    }
}

}  // namespace
}  // namespace vvd
