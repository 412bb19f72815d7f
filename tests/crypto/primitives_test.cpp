/*
 * Checks the crypto wrappers against known-answer files and against freshly made keys and bytes.
 * The Wycheproof tests hand a lambda to for_each_test, which calls it with each test and its
 * group; the lambda compares the wrapper's output or its refusal with the recorded verdict. Many
 * of these tests also check how many vectors they used, so a file that is empty or filtered away
 * cannot pass unnoticed. The other tests cover what the vectors do not, such as input in pieces,
 * wrong lengths and exception texts.
 */
#include "crypto/primitives.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "crypto/base64.h"
#include "crypto/p256_key.h"
#include "vectors.h"

namespace vvd::crypto {
namespace {

using test::from_hex;
using test::hex_of;

// Every Wycheproof file lists groups of tests; this walks them all with the group at hand.
template <class F>
int for_each_test(const boost::json::value& file, F&& check) {
    // Counts calls, not successes; callers compare the total with the number of vectors they
    // expect.
    int count = 0;
    for (const auto& group : file.at("testGroups").as_array()) {
        for (const auto& t : group.at("tests").as_array()) {
            // Adds the vector's id to failure messages raised inside this pass of the loop.
            SCOPED_TRACE("tcId " + std::to_string(t.at("tcId").as_int64()));
            // A return or a failed ASSERT_ inside check leaves only that one call, so the walk
            // goes on and the vector is still counted.
            check(group.as_object(), t.as_object());
            ++count;
        }
    }
    return count;
}

std::string result_of(const boost::json::object& t) {
    return test::text(t.at("result"));
}

TEST(WycheproofAesGcm, SealsAndOpensEveryNinetySixBitNonceVector) {
    int checked = 0;
    int refused = 0;
    for_each_test(
        test::load_wycheproof("aes_gcm_test.json"), [&](const auto& group, const auto& t) {
            Bytes key = hex_of(t.at("key")), iv = hex_of(t.at("iv")), aad = hex_of(t.at("aad"));
            Bytes msg = hex_of(t.at("msg")), sealed = hex_of(t.at("ct"));
            Bytes tag = hex_of(t.at("tag"));
            // The wrapper's sealed form is the ciphertext with the tag behind it, while the
            // vectors store the two apart.
            sealed.insert(sealed.end(), tag.begin(), tag.end());
            // The wrapper is AES-256 with 96-bit nonces only: every other size must be refused
            // outright, never taken for an authentication verdict.
            if (group.at("keySize").as_int64() != 256 || group.at("ivSize").as_int64() != 96) {
                // A plain Error is the wanted result. Handlers are tried in order, so
                // AuthenticationFailed stands first to keep it from passing as one.
                try {
                    aes256gcm_open(key, iv, sealed, aad);
                    ADD_FAILURE() << "accepted a key or nonce of another size";
                } catch (const AuthenticationFailed&) {
                    ADD_FAILURE() << "wrong size taken as a tag failure";
                } catch (const Error&) {
                }
                ++refused;
                return;
            }
            // Sizes in the files are in bits; the wrapper uses the full 16-byte tag.
            ASSERT_EQ(group.at("tagSize").as_int64(), 128);
            if (result_of(t) == "valid") {
                // With key, nonce and associated data fixed, sealing is deterministic, so the
                // output can be compared byte for byte.
                EXPECT_EQ(aes256gcm_seal(key, iv, msg, aad), sealed);
                EXPECT_EQ(aes256gcm_open(key, iv, sealed, aad), msg);
            } else {
                EXPECT_THROW(aes256gcm_open(key, iv, sealed, aad), AuthenticationFailed);
            }
            ++checked;
        });
    // Lower bounds for both branches: they fail if the size filter sends all vectors one way.
    EXPECT_GT(checked, 60);
    EXPECT_GT(refused, 0);
}

TEST(AesGcm, SealsPiecesAsOneAndRefusesShortOrTamperedInput) {
    Bytes key = random_bytes(AES_KEY_SIZE), nonce = random_bytes(GCM_NONCE_SIZE);
    Bytes aad = to_bytes("tag");
    Bytes whole = aes256gcm_seal(key, nonce, to_bytes("Jhello"), aad);

    // This overload writes into the caller's buffer, so it is sized beforehand: one byte for "J",
    // five for "hello", plus the tag.
    Bytes pieces(6 + GCM_TAG_SIZE);
    Bytes kind = to_bytes("J"), rest = to_bytes("hello"), empty;
    // Key and nonce are reused on purpose, since only then can the result equal whole; other
    // callers must not seal twice under one nonce. The empty piece in the middle must not change
    // anything.
    aes256gcm_seal(key, nonce, {kind, empty, rest}, aad, pieces);
    EXPECT_EQ(pieces, whole);

    // Input shorter than a tag cannot hold one, yet it must give the same exception as a wrong
    // tag, not a size error.
    EXPECT_THROW(aes256gcm_open(key, nonce, ByteView(whole).first(GCM_TAG_SIZE - 1), aad),
                 AuthenticationFailed);
    EXPECT_THROW(aes256gcm_open(key, nonce, whole, to_bytes("other")), AuthenticationFailed);
    try {
        aes256gcm_open(key, nonce, whole, {});
        ADD_FAILURE() << "opened without its associated data";
    } catch (const AuthenticationFailed& e) {
        // The exception carries no text, and callers that show what() get an empty string.
        EXPECT_STREQ(e.what(), "");
    }
    // An empty plaintext still carries a tag that must verify.
    Bytes tag_only = aes256gcm_seal(key, nonce, {}, aad);
    EXPECT_EQ(tag_only.size(), GCM_TAG_SIZE);
    EXPECT_TRUE(aes256gcm_open(key, nonce, tag_only, aad).empty());
    // With an empty plaintext the whole output is the tag, so flipping any bit of it must make
    // opening fail.
    tag_only[0] ^= 1;
    EXPECT_THROW(aes256gcm_open(key, nonce, tag_only, aad), AuthenticationFailed);
}

TEST(WycheproofHkdf, DerivesEveryValidVectorAndRefusesOversizedOutput) {
    int valid = 0;
    for_each_test(test::load_wycheproof("hkdf_sha256_test.json"), [&](const auto&, const auto& t) {
        Bytes ikm = hex_of(t.at("ikm")), salt = hex_of(t.at("salt")), info = hex_of(t.at("info"));
        auto size = static_cast<std::size_t>(t.at("size").as_int64());
        if (result_of(t) == "valid") {
            EXPECT_EQ(hkdf_sha256(ikm, salt, info, size), hex_of(t.at("okm")));
            ++valid;
        } else {
            // HKDF with SHA-256 can yield at most 255 blocks of 32 bytes, 8,160 bytes; a request
            // beyond that must throw rather than return a short key.
            EXPECT_THROW(hkdf_sha256(ikm, salt, info, size), Error);
        }
    });
    EXPECT_GT(valid, 80);
}

TEST(WycheproofHmac, TagMatchesExactlyForValidVectorsOnly) {
    int count = for_each_test(
        test::load_wycheproof("hmac_sha256_test.json"), [&](const auto& group, const auto& t) {
            // Tag sizes are given in bits: 128 means that only the first 16 of the 32 HMAC bytes
            // are compared.
            auto tag_bytes = static_cast<std::size_t>(group.at("tagSize").as_int64() / 8);
            Bytes tag = hmac_sha256(hex_of(t.at("key")), hex_of(t.at("msg")));
            // The min keeps resize from lengthening the tag with zero bytes if a group asks for
            // more than HMAC-SHA-256 gives.
            tag.resize(std::min(tag.size(), tag_bytes));
            // One comparison serves both verdicts: valid tags must match and all others must
            // differ.
            EXPECT_EQ(equal_constant_time(tag, hex_of(t.at("tag"))), result_of(t) == "valid");
        });
    // An exact count, so a replaced vector file with more or fewer tests shows up here.
    EXPECT_EQ(count, 174);
}

TEST(WycheproofPbkdf2, DerivesEveryVector) {
    int count = for_each_test(
        test::load_wycheproof("pbkdf2_hmacsha256_test.json"), [&](const auto&, const auto& t) {
            // This file is expected to hold valid vectors only; another verdict would need a
            // branch of its own.
            ASSERT_EQ(result_of(t), "valid");
            auto iterations = static_cast<std::uint32_t>(t.at("iterationCount").as_int64());
            auto size = static_cast<std::size_t>(t.at("dkLen").as_int64());
            EXPECT_EQ(pbkdf2_hmac_sha256(hex_of(t.at("password")), hex_of(t.at("salt")), iterations,
                                         size),
                      hex_of(t.at("dk")));
        });
    EXPECT_EQ(count, 60);
}

TEST(WycheproofEd25519, VerdictMatchesEveryVector) {
    int count = for_each_test(
        test::load_wycheproof("ed25519_test.json"), [&](const auto& group, const auto& t) {
            // The public key belongs to the group and is shared by its tests.
            Bytes key = hex_of(group.at("publicKey").at("pk"));
            // Bad signatures must come back as false. An exception would escape the walk and fail
            // the test.
            EXPECT_EQ(ed25519_verify(key, hex_of(t.at("msg")), hex_of(t.at("sig"))),
                      result_of(t) == "valid");
        });
    EXPECT_EQ(count, 151);
}

TEST(Ed25519, VerifiesTheReleaseEnvelopeAndRefusesTamperedOnes) {
    auto doc = test::load_vectors("release_envelope.json");
    Bytes key = decode(test::text(doc.at("test_key").at("public_key_base64")));
    // The file holds the key in two encodings; their agreement shows that decode gave the right
    // bytes before any verdict relies on them.
    ASSERT_EQ(key, hex_of(doc.at("test_key").at("public_key_hex")));
    // Verifies over the decoded payload bytes, not over parsed JSON, so a change in whitespace
    // alone must break the signature.
    auto verifies = [&](const char* name) {
        const auto& envelope = doc.at(name);
        return ed25519_verify(key, decode(test::text(envelope.at("payload"))),
                              decode(test::text(envelope.at("signature"))));
    };
    EXPECT_TRUE(verifies("valid_envelope"));
    EXPECT_FALSE(verifies("tampered_envelope_one_byte_changed"));
    EXPECT_FALSE(verifies("tampered_envelope_whitespace_only"));
    // A signature of the wrong length is an ordinary false verdict, while the key of the wrong
    // length on the next line throws.
    EXPECT_FALSE(ed25519_verify(key, hex_of(doc.at("payload_hex")), Bytes(63)));
    EXPECT_THROW(ed25519_verify(Bytes(31), {}, Bytes(64)), Error);
}

// Wycheproof scalars come with a sign byte or without leading zeros.
Bytes scalar32(Bytes raw) {
    while (raw.size() > 32 && raw.front() == 0) raw.erase(raw.begin());
    // Pads at the front, since scalars are big-endian: 31 bytes get one zero, and 33 bytes with a
    // leading zero have already lost it. Needs at most 32 significant bytes, because the
    // subtraction is unsigned.
    raw.insert(raw.begin(), 32 - raw.size(), 0);
    return raw;
}

TEST(WycheproofEcdh, AgreesOnValidPointsAndRefusesInvalidOnes) {
    // Gathers the flags of refused vectors, so the end of the test can show that the important
    // kinds of bad point were really met.
    std::set<std::string> flags_refused;
    for_each_test(test::load_wycheproof("ecdh_secp256r1_ecpoint_test.json"),
                  [&](const auto&, const auto& t) {
                      P256Key key = P256Key::from_private_scalar(scalar32(hex_of(t.at("private"))));
                      Bytes peer = hex_of(t.at("public"));
                      std::string result = result_of(t);
                      if (result == "valid") {
                          EXPECT_EQ(key.agree(peer), hex_of(t.at("shared")));
                      } else if (result == "invalid") {
                          try {
                              key.agree(peer);
                              ADD_FAILURE() << "agreed with an invalid point";
                          } catch (const Error& e) {
                              // The text comes from the library, so the test only asks that there
                              // is one.
                              EXPECT_STRNE(e.what(), "");
                              for (const auto& f : t.at("flags").as_array())
                                  flags_refused.insert(test::text(f));
                          }
                      } else {
                          // For the remaining verdicts either outcome passes: refusing the point,
                          // or agreeing on the right secret. A wrong secret still fails.
                          try {
                              EXPECT_EQ(key.agree(peer), hex_of(t.at("shared")));
                          } catch (const Error&) {
                          }
                      }
                  });
    EXPECT_TRUE(flags_refused.count("InvalidCurveAttack"));
    EXPECT_TRUE(flags_refused.count("WrongCurve"));
}

TEST(P256Key, FreshKeysAgreeBothWaysOnCompressedAndUncompressedPoints) {
    P256Key a = P256Key::generate(), b = P256Key::generate();
    Bytes a_point = a.public_point(), b_point = b.public_point();
    // The uncompressed form is the prefix 0x04, then 32 bytes each of x and y.
    ASSERT_EQ(a_point.size(), 65u);
    EXPECT_EQ(a_point[0], 0x04);
    EXPECT_NE(a_point, b_point);
    Bytes shared = a.agree(b_point);
    EXPECT_EQ(shared.size(), 32u);
    EXPECT_EQ(b.agree(a_point), shared);

    // The compressed form keeps only the prefix and x, 33 bytes.
    Bytes compressed(b_point.begin(), b_point.begin() + 33);
    // The prefix tells whether y is even or odd: a last byte of 0x7B is odd and gives 0x03, 0x7A
    // gives 0x02. The wrong one would name the mirrored point.
    compressed[0] = 0x02 | (b_point[64] & 1);
    EXPECT_EQ(a.agree(compressed), shared);
}

TEST(P256Key, RefusesMalformedPointsWithTheLibraryText) {
    P256Key key = P256Key::generate();
    Bytes good = P256Key::generate().public_point();
    Bytes off_curve = good;
    off_curve[64] ^= 1;
    // Each case breaks one property of a point: its presence, its being finite, the curve
    // equation, its length, or the match between prefix and length.
    const struct {
        const char* name;
        Bytes point;
    } cases[] = {
        {"empty", {}},
        {"point at infinity", {0x00}},
        {"off the curve", off_curve},
        {"truncated", Bytes(good.begin(), good.end() - 1)},
        {"compressed prefix on a full point",
         [&] {
             Bytes wrong = good;
             // 0x02 announces 33 bytes, but 65 follow the old layout.
             wrong[0] = 0x02;
             return wrong;
         }()},
    };
    for (const auto& c : cases) {
        try {
            key.agree(c.point);
            ADD_FAILURE() << c.name << " accepted";
        } catch (const Error& e) {
            EXPECT_STRNE(e.what(), "") << c.name;
        }
    }
}

TEST(Primitives, Sha256IncrementalMatchesOneShotAndKnownAnswer) {
    auto doc = test::load_vectors("release_envelope.json");
    Bytes artifact = hex_of(doc.at("artifact_bytes_hex"));
    std::string expected =
        test::text(doc.at("release_document").at("artifacts").at("mac-source").at("sha256"));
    EXPECT_EQ(to_hex(sha256(artifact)), expected);

    Sha256 pieces;
    pieces.update(ByteView(artifact).first(5));
    // An empty update between the two parts must leave the digest as it was.
    pieces.update({});
    pieces.update(ByteView(artifact).subspan(5));
    EXPECT_EQ(to_hex(pieces.finish()), expected);
    // The well-known SHA-256 digest of empty input.
    EXPECT_EQ(to_hex(sha256({})),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(Primitives, RandomBytesDifferAndCompareIsExact) {
    Bytes a = random_bytes(32), b = random_bytes(32);
    EXPECT_EQ(a.size(), 32u);
    // Two equal draws of 32 bytes have a chance of 1 in 2^256, so equality means a broken
    // generator.
    EXPECT_NE(a, b);
    EXPECT_TRUE(random_bytes(0).empty());

    EXPECT_TRUE(equal_constant_time(a, a));
    EXPECT_TRUE(equal_constant_time({}, {}));
    Bytes last_differs = a;
    // The difference sits in the last byte, so a comparison that stops early would miss it.
    last_differs.back() ^= 0x80;
    EXPECT_FALSE(equal_constant_time(a, last_differs));
    // Inputs of unequal length must compare as different, without reading past the shorter one.
    EXPECT_FALSE(equal_constant_time(a, ByteView(a).first(31)));
}

}  // namespace
}  // namespace vvd::crypto
