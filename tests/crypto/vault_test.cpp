/*
 * Checks the path from password to stored secret: vault_key derives a key from a password and a
 * salt text, sealing turns a secret into vault text, and open_secret reverses that with the same
 * key. Known answers use a sealing call with a given nonce, and the other tests use seal_secret,
 * whose output differs each time.
 */
#include "crypto/vault.h"

#include <gtest/gtest.h>

#include "core/error.h"
#include "crypto/base64.h"
#include "crypto/primitives.h"
#include "vectors.h"

namespace vvd::crypto {
namespace {

using test::hex_of;
using test::text;

TEST(Vault, ReproducesTheVectorsAndOpensThem) {
    auto doc = test::load_vectors("vault.json");
    for (const auto& c : doc.at("cases").as_array()) {
        std::string password = text(c.at("password"));
        ASSERT_EQ(to_bytes(password), hex_of(c.at("password_utf8_hex")));
        // vault_key takes no iteration count, so the recorded keys fit only while the constant
        // equals the file's value.
        ASSERT_EQ(c.at("iterations").as_int64(), VAULT_ITERATIONS);
        Bytes key = vault_key(password, text(c.at("salt_text")));
        EXPECT_EQ(key, hex_of(c.at("vault_key_hex")));

        std::string secret = text(c.at("secret"));
        std::string vault = detail::seal_secret_with_nonce(secret, key, hex_of(c.at("nonce_hex")));
        EXPECT_EQ(vault, text(c.at("vault")));
        EXPECT_EQ(vault.size(), static_cast<std::size_t>(c.at("vault_length").as_int64()));
        EXPECT_EQ(open_secret(vault, key), secret);
    }
}

TEST(Vault, RefusesBadSaltsBeforeDeriving) {
    auto doc = test::load_vectors("vault.json");
    for (const auto& c : doc.at("bad_salts").as_array()) {
        // A derivation would take a noticeable while; the strict decoder answers at once.
        try {
            // The exact text matters: it shows that the salt's decoding failed, not a later step.
            vault_key("password", text(c.at("salt_text")));
            ADD_FAILURE() << "accepted " << c.at("salt_text");
        } catch (const Error& e) {
            EXPECT_STREQ(e.what(), "Invalid Base64");
        }
    }
}

TEST(Vault, FreshNoncePerSealAndOnlyTheRightKeyOpens) {
    Bytes key = random_bytes(AES_KEY_SIZE);
    std::string secret = encode_url(random_bytes(32));
    std::string first = seal_secret(secret, key), second = seal_secret(secret, key);
    EXPECT_NE(first, second);
    // A 12-byte nonce, 43 characters of secret (44 with padding) and a 16-byte tag make 71 or 72
    // bytes, which Base64 writes as 24 groups of four.
    EXPECT_EQ(first.size(), 96u);
    EXPECT_EQ(open_secret(first, key), secret);
    EXPECT_EQ(open_secret(second, key), secret);

    Bytes other_key = key;
    other_key[0] ^= 1;
    EXPECT_THROW(open_secret(first, other_key), AuthenticationFailed);

    Bytes changed = decode(first);
    changed[20] ^= 1;
    // Encoding the changed bytes again keeps the Base64 valid, so only the tag check can refuse
    // them.
    EXPECT_THROW(open_secret(encode(changed), key), AuthenticationFailed);
    // 20 bytes cannot hold a 12-byte nonce and a 16-byte tag; this must count as a failed
    // authentication.
    EXPECT_THROW(open_secret(encode(Bytes(20)), key), AuthenticationFailed);
    try {
        open_secret(first + "\n", key);
        ADD_FAILURE() << "accepted a line feed";
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "Invalid Base64");
    }
}

TEST(Vault, KeyDependsOnEveryCharacterOfPasswordAndSalt) {
    auto doc = test::load_vectors("vault.json");
    const auto& c = doc.at("cases").as_array().at(0);
    std::string password = text(c.at("password"));
    std::string vault = text(c.at("vault"));
    std::string near_password = password;
    // Needs a recorded password that is not empty and does not already end in 'x'.
    near_password.back() = 'x';
    EXPECT_THROW(open_secret(vault, vault_key(near_password, text(c.at("salt_text")))),
                 AuthenticationFailed);
    // This salt is well-formed, so a key is derived and the failure comes from opening, not from
    // decoding.
    EXPECT_THROW(open_secret(vault, vault_key(password, "AAECAwQFBgcICQoLDA0ODw==")),
                 AuthenticationFailed);
}

}  // namespace
}  // namespace vvd::crypto
