/*
 * Checks the packet cipher that two peers build from the same shared secret, context and device
 * secret, differing only in their role. Shared vectors fix the key derivation and the packet
 * bytes. Each Cipher counts the packets it has sent and received, and a packet opens only when its
 * counter is the receiver's next one, so the order of pack and unpack calls matters throughout.
 */
#include "crypto/cipher.h"

#include <gtest/gtest.h>

#include <functional>

#include "core/error.h"
#include "crypto/base64.h"
#include "crypto/p256_key.h"
#include "crypto/primitives.h"
#include "vectors.h"

namespace vvd::crypto {
namespace {

using test::hex_of;
using test::text;

// Both sides of the session that the shared vectors describe.
class CipherVectors : public ::testing::Test {
  protected:
    boost::json::value keys = test::load_vectors("cipher_keys.json");
    boost::json::value packets = test::load_vectors("packets.json");
    // Members are initialised in the order they are declared, so keys must stand above the values
    // read from it, and these above the two ciphers.
    Bytes shared = hex_of(keys.at("shared_secret_hex"));
    Bytes context = hex_of(keys.at("context_hex"));
    std::string secret = text(keys.at("device_secret"));
    Cipher host{shared, context, secret, "host"};
    Cipher viewer{shared, context, secret, "viewer"};

    Bytes packet(std::size_t index) {
        return hex_of(packets.at("packets").as_array().at(index).at("packet_hex"));
    }
};

TEST_F(CipherVectors, KeyAgreementAndDerivationMatchTheVectors) {
    P256Key host_key = P256Key::from_private_scalar(hex_of(keys.at("host_private_scalar_hex")));
    P256Key viewer_key = P256Key::from_private_scalar(hex_of(keys.at("viewer_private_scalar_hex")));
    EXPECT_EQ(host_key.agree(decode(text(keys.at("viewer_public")))), shared);
    EXPECT_EQ(viewer_key.agree(decode(text(keys.at("host_public")))), shared);
    EXPECT_EQ(encode(host_key.public_point()), text(keys.at("host_public")));

    // The derivation has two steps: HMAC over the context, keyed with the device secret, gives the
    // salt, and HKDF then expands the shared secret to 64 bytes. A wrong salt is reported here
    // before it can blur the second check.
    Bytes salt = hmac_sha256(byte_view(secret), context);
    EXPECT_EQ(salt, hex_of(keys.at("hmac_salt_hex")));
    EXPECT_EQ(hkdf_sha256(shared, salt, byte_view(text(keys.at("hkdf_info_ascii"))), 64),
              hex_of(keys.at("material_hex")));
    // The info string in the vectors must be the VERSION constant of the code, or both sides would
    // derive other keys than the vectors.
    EXPECT_EQ(text(keys.at("hkdf_info_ascii")), VERSION);
}

TEST_F(CipherVectors, PacksAndUnpacksEveryVectorPacketInOrder) {
    // A second pair seals the same packets into one reused buffer, larger than any of them and
    // holding an older packet's bytes: each packet must be exactly the returned prefix.
    Cipher host_reusing{shared, context, secret, "host"};
    Cipher viewer_reusing{shared, context, secret, "viewer"};
    Bytes reused(1000, 0xEE);
    for (const auto& p : packets.at("packets").as_array()) {
        std::string sender = text(p.at("sender"));
        SCOPED_TRACE(sender + " " + std::to_string(p.at("counter").as_int64()));
        Cipher& from = sender == "host" ? host : viewer;
        Cipher& to = sender == "host" ? viewer : host;
        // pack takes the counter from the cipher's own state, so the vector packets must be
        // replayed in file order. A mismatch ends the test here, as the later bytes could not
        // agree either.
        ASSERT_EQ(from.sent(), static_cast<std::uint64_t>(p.at("counter").as_int64()));
        char kind = text(p.at("kind"))[0];
        Bytes data = hex_of(p.at("data_hex"));
        Bytes sealed = from.pack(kind, data);
        EXPECT_EQ(sealed, hex_of(p.at("packet_hex")));
        EXPECT_EQ(sealed.size(), static_cast<std::size_t>(p.at("length").as_int64()));
        ByteView into =
            (sender == "host" ? host_reusing : viewer_reusing).pack_into(kind, data, reused);
        EXPECT_EQ(Bytes(into.begin(), into.end()), sealed);
        // The returned view must point into the caller's buffer, not at a copy, and the buffer
        // must keep its size.
        EXPECT_EQ(into.data(), reused.data());
        EXPECT_EQ(reused.size(), 1000u);

        // The receiver is the fixture's other cipher and opens the packet at once, which keeps its
        // received count level with the sender's count.
        Record record = to.unpack(sealed, false);
        EXPECT_EQ(record.kind, kind);
        EXPECT_EQ(record.payload, data);
    }
    // The vectors hold four packets from the host and one from the viewer, and each direction is
    // counted separately.
    EXPECT_EQ(host.sent(), 4u);
    EXPECT_EQ(viewer.received(), 4u);
    EXPECT_EQ(viewer.sent(), 1u);
    EXPECT_EQ(host.received(), 1u);
}

TEST_F(CipherVectors, RefusesBadPacketsAndKeepsTheCounter) {
    Bytes first = packet(0);   // host, counter 0
    Bytes second = packet(1);  // host, counter 1
    Bytes flipped = first;
    // Index 20 lies behind the 12-byte nonce, so the counter still matches and the packet fails at
    // authentication instead.
    flipped[20] ^= 0x01;
    Bytes high_nonce = first;
    // The counter sits at the low end of the nonce. A changed first byte therefore no longer
    // equals the expected nonce and is refused as out of order, before authentication.
    high_nonce[0] = 0x01;

    enum class Outcome { invalid, replay, authentication };
    const struct {
        const char* name;
        Bytes data;
        bool as_text;
        Outcome outcome;
    } cases[] = {
        {"28-byte binary message", Bytes(28), false, Outcome::invalid},
        {"valid packet as a text message", first, true, Outcome::invalid},
        {"4,194,305 bytes", Bytes(MAX_PACKET + 1), false, Outcome::invalid},
        {"counter skips ahead", second, false, Outcome::replay},
        {"non-zero high nonce byte", high_nonce, false, Outcome::replay},
        {"one bit changed after the nonce", flipped, false, Outcome::authentication},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            viewer.unpack(c.data, c.as_text);
            ADD_FAILURE() << "accepted";
        } catch (const AuthenticationFailed& e) {
            // AuthenticationFailed carries no text, so the outcome is told by its type here and by
            // the message for the other errors.
            EXPECT_EQ(c.outcome, Outcome::authentication);
            EXPECT_STREQ(e.what(), "");
        } catch (const Error& e) {
            EXPECT_STREQ(e.what(), c.outcome == Outcome::invalid ? "Invalid encrypted packet"
                                                                 : "Replay or out-of-order packet");
        }
        // A refused packet must leave the counter alone. If it moved, the next genuine packet
        // would be taken for a replay.
        EXPECT_EQ(viewer.received(), 0u);
    }

    // A packet sealed for the other direction: same counter, the host's own receive key.
    EXPECT_THROW(host.unpack(first, false), AuthenticationFailed);
    EXPECT_EQ(host.received(), 0u);

    // Nothing was skipped: packet 0 still opens, and only once.
    EXPECT_EQ(viewer.unpack(first, false).kind, 'J');
    try {
        viewer.unpack(first, false);
        ADD_FAILURE() << "replay accepted";
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "Replay or out-of-order packet");
    }
    // This packet was refused above for skipping ahead; with packet 0 opened, it is the one
    // expected next.
    EXPECT_EQ(viewer.unpack(second, false).kind, 'J');
    EXPECT_EQ(viewer.received(), 2u);
}

TEST(Cipher, FreshSessionsInteroperateInBothDirectionsUpToTheSizeLimit) {
    Bytes shared = random_bytes(32), context = to_bytes("[\"context\"]");
    Cipher host(shared, context, "secret", "host");
    Cipher viewer(shared, context, "secret", "viewer");

    Bytes smallest = host.pack('J', Bytes{});
    EXPECT_EQ(smallest.size(), MIN_PACKET);
    // The first 12 bytes are the nonce, which holds the counter, and the counter starts at 0.
    EXPECT_EQ(Bytes(smallest.begin(), smallest.begin() + 12), Bytes(12, 0));
    Record empty = viewer.unpack(smallest, false);
    EXPECT_EQ(empty.kind, 'J');
    EXPECT_TRUE(empty.payload.empty());

    // Both directions start at counter 0; equal nonces are fine under different keys.
    Bytes command = viewer.pack('I', std::string_view("{\"action\": \"ping\"}"));
    EXPECT_EQ(Bytes(command.begin(), command.begin() + 12), Bytes(12, 0));
    EXPECT_EQ(host.unpack(command, false).payload, to_bytes("{\"action\": \"ping\"}"));

    // A packet with no payload has MIN_PACKET bytes, so that is the fixed overhead, and this
    // payload fills the packet to exactly MAX_PACKET.
    Bytes largest_data = random_bytes(MAX_PACKET - MIN_PACKET);
    Bytes largest = host.pack('F', largest_data);
    EXPECT_EQ(largest.size(), MAX_PACKET);
    // This is the host's second packet, so the last byte of the nonce holds counter 1.
    EXPECT_EQ(largest[11], 1);
    EXPECT_EQ(viewer.unpack(largest, false).payload, largest_data);

    // A different device secret derives different keys.
    Cipher fresh_host(shared, context, "secret", "host");
    Cipher stranger(shared, context, "other secret", "viewer");
    // Both sides are at counter 0, so the packet passes the order check and the refusal comes from
    // the keys.
    EXPECT_THROW(stranger.unpack(fresh_host.pack('J', Bytes{}), false), AuthenticationFailed);
}

}  // namespace
}  // namespace vvd::crypto
