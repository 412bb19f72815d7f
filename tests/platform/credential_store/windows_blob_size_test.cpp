#include <gtest/gtest.h>

#include <string>

#include "core/error.h"
#include "platform/credential_store/credential_store.h"

namespace vvd {
namespace {

std::string repeat(const std::string& unit, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += unit;
    return out;
}

// The blob holds UTF-8 bytes, so the limit counts bytes, not characters.
TEST(WindowsBlobSize, TakesValuesUpTo2560BytesAndRefusesLongerOnes) {
    struct Case {
        const char* name;
        std::string value;
        bool fits;
    };
    const Case cases[] = {
        {"empty", "", true},
        {"one byte below", std::string(2559, 'a'), true},
        {"exactly the limit", std::string(2560, 'a'), true},
        {"one byte over", std::string(2561, 'a'), false},
        {"far over", std::string(100000, 'a'), false},
        {"2-byte characters at the limit", repeat("\xC3\xA9", 1280), true},
        {"2-byte characters one over", repeat("\xC3\xA9", 1280) + "a", false},
        {"1,000 characters of 3 bytes", repeat("\xE2\x82\xAC", 1000), false},
        {"640 characters of 4 bytes", repeat("\xF0\x9F\x98\x80", 640), true},
    };
    EXPECT_EQ(WINDOWS_MAX_BLOB, 2560u);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.fits) {
            EXPECT_NO_THROW(check_windows_blob_size(c.value));
        } else {
            try {
                check_windows_blob_size(c.value);
                ADD_FAILURE() << "accepted " << c.value.size() << " bytes";
            } catch (const Error& refusal) {
                std::string text = refusal.what();
                EXPECT_NE(text.find(std::to_string(c.value.size()) + " bytes"), std::string::npos)
                    << text;
                EXPECT_NE(text.find("at most 2560"), std::string::npos) << text;
            }
        }
    }
}

}  // namespace
}  // namespace vvd
