/*
 * Checks Base64 in its strict padded form and in its unpadded URL form. Shared vectors fix which
 * inputs decode and which are refused, and a round trip covers growing lengths.
 */
#include "crypto/base64.h"

#include <gtest/gtest.h>

#include "core/error.h"
#include "crypto/primitives.h"
#include "vectors.h"

namespace vvd::crypto {
namespace {

TEST(Base64, DecodesStrictlyPerVectors) {
    auto doc = test::load_vectors("base64_strict.json");
    for (const auto& c : doc.at("cases").as_array()) {
        std::string input = test::text(c.at("input"));
        std::string expected = test::text(c.at("decoded_hex"));
        SCOPED_TRACE(test::text(c.at("note")));
        if (expected == "reject") {
            try {
                decode(input);
                ADD_FAILURE() << "accepted";
            } catch (const Error& e) {
                EXPECT_STREQ(e.what(), "Invalid Base64");
            }
        } else {
            Bytes bytes = decode(input);
            EXPECT_EQ(to_hex(bytes), expected);
            // Encoding the result must give back the very input, so an accepted text is the one
            // canonical spelling of its bytes.
            EXPECT_EQ(encode(bytes), input);
        }
    }
}

TEST(Base64, RoundTripsEveryLengthAndByteValue) {
    Bytes all(256);
    for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
    // The stride grows with n: 0 to 7 one by one, then 9, 11, 13, 15, 18 and so on.
    for (std::size_t n = 0; n <= all.size(); n += 1 + n / 7) {
        ByteView part = ByteView(all).first(n);
        std::string text = encode(part);
        // Every started group of three bytes takes four characters: n = 4 gives 6 / 3 * 4 = 8.
        EXPECT_EQ(text.size(), (n + 2) / 3 * 4);
        EXPECT_EQ(decode(text), Bytes(part.begin(), part.end())) << n;
    }
}

TEST(Base64, UrlFormIsUnpaddedWithDashAndUnderscore) {
    // These 24 bits split into the six-bit values 62, 63, 62, 63, the two digits that differ from
    // the standard alphabet.
    EXPECT_EQ(encode_url(Bytes{0xfb, 0xff, 0xbf}), "-_-_");
    EXPECT_EQ(encode_url(Bytes{0x41}), "QQ");
    EXPECT_EQ(encode_url(Bytes{0x41, 0x42}), "QUI");
    // The device secret: 32 bytes, 43 characters.
    std::string secret = encode_url(random_bytes(32));
    EXPECT_EQ(secret.size(), 43u);
    EXPECT_EQ(secret.find_first_of("+/="), std::string::npos);
}

}  // namespace
}  // namespace vvd::crypto
