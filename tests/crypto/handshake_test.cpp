/*
 * Checks the host's side of the handshake that comes before encrypted traffic. The host offers a
 * public key, the viewer answers with its own key and a proof over the context, and accept returns
 * the host's reply together with a ready Cipher. The context binds the session and both public
 * texts, and the proof is keyed with the device secret. Shared vectors fix the exact texts, while
 * the later tests make their own viewers to try faults, the size limit and the independence of two
 * handshakes.
 */
#include "crypto/handshake.h"

#include <gtest/gtest.h>

#include <cctype>

#include "core/error.h"
#include "core/json_writer.h"
#include "crypto/base64.h"
#include "crypto/primitives.h"
#include "vectors.h"

namespace vvd::crypto {
namespace {

using test::hex_of;
using test::text;

TEST(HandshakeContext, MatchesEveryVectorCaseWithItsProofs) {
    auto doc = test::load_vectors("handshake_context.json");
    std::string secret = text(doc.at("device_secret"));
    for (const auto& c : doc.at("cases").as_array()) {
        SCOPED_TRACE(text(c.at("name")));
        std::string context = handshake_context(c.at("session"), text(c.at("host_public")),
                                                text(c.at("viewer_public")));
        EXPECT_EQ(context, text(c.at("context_ascii")));
        EXPECT_EQ(to_bytes(context), hex_of(c.at("context_hex")));
        // The role goes into the proof, so over one secret and one context the viewer and the host
        // have separate values to show.
        EXPECT_EQ(proof(secret, byte_view(context), "viewer"), text(c.at("proof_viewer")));
        EXPECT_EQ(proof(secret, byte_view(context), "host"), text(c.at("proof_host")));
    }
}

TEST(Proof, MatchesTheProofTable) {
    auto doc = test::load_vectors("proof.json");
    std::string secret = text(doc.at("device_secret"));
    bool had_empty_context = false;
    for (const auto& c : doc.at("cases").as_array()) {
        Bytes context = hex_of(c.at("context_hex"));
        // Remembers whether any case had an empty context. The check after the loop fails if the
        // vectors ever lose that edge case.
        had_empty_context |= context.empty();
        EXPECT_EQ(proof(secret, context, text(c.at("role"))), text(c.at("proof")));
    }
    EXPECT_TRUE(had_empty_context);
}

// The host side of the vector handshakes, with the fixed host key, against a viewer written from
// the vectors alone.
class HostHandshakeVectors : public ::testing::Test {
  protected:
    boost::json::value doc = test::load_vectors("handshake_context.json");
    // A reference into doc, so doc must be declared first and must not be replaced while the
    // fixture lives.
    const boost::json::value& keys = doc.at("keys");
    std::string secret = text(doc.at("device_secret"));

    // Passing the private key makes the public text and the proofs repeatable. The constructor
    // without a key, used further down, gives each host a key of its own.
    HostHandshake host_for(const boost::json::value& session) {
        return HostHandshake(
            session, secret,
            P256Key::from_private_scalar(hex_of(keys.at("host_private_scalar_hex"))));
    }
    // The result refers into doc and stays valid as long as the fixture. An unknown name throws,
    // which fails the test instead of checking nothing.
    const boost::json::value& find(std::string_view name) {
        for (const auto& c : doc.at("cases").as_array())
            if (c.at("name").as_string() == name) return c;
        throw std::runtime_error("no such case");
    }
};

TEST_F(HostHandshakeVectors, AnswersEveryVectorViewerAndSharesItsKeys) {
    for (const auto& c : doc.at("cases").as_array()) {
        SCOPED_TRACE(text(c.at("name")));
        // Each case needs its own host, because the session is fixed when the host is built.
        HostHandshake host = host_for(c.at("session"));
        EXPECT_EQ(host.public_text(), text(c.at("host_public")));
        EXPECT_EQ(host.hello(),
                  R"({"type": "hello", "public": ")" + text(c.at("host_public")) + R"("})");

        std::string viewer_public = text(c.at("viewer_public"));
        std::string message2 = write_json(
            boost::json::object{{"public", viewer_public}, {"proof", text(c.at("proof_viewer"))}});
        if (c.as_object().contains("message2_example_with_escaped_slash")) {
            // The viewer escaped "/" as "\/"; the context is built from the parsed text.
            message2 = text(c.at("message2_example_with_escaped_slash"));
            // The example carries the seven-character placeholder "<proof>", which is swapped for
            // the case's real proof. The rest of the text, with its escaped slashes, stays as it
            // is.
            message2.replace(message2.find("<proof>"), 7, text(c.at("proof_viewer")));
        }
        HostHandshake::Accepted accepted = host.accept(message2, true);
        EXPECT_EQ(accepted.reply,
                  R"({"type": "authenticated", "proof": ")" + text(c.at("proof_host")) + R"("})");

        // The vectors use two viewer keys; the public text of the case tells which private scalar
        // belongs to it.
        const char* scalar = viewer_public == text(keys.at("slash_viewer_public"))
                                 ? "slash_viewer_private_scalar_hex"
                                 : "viewer_private_scalar_hex";
        P256Key viewer_key = P256Key::from_private_scalar(hex_of(keys.at(scalar)));
        // The viewer's cipher is built from the key agreement and the context bytes in the
        // vectors, not from anything accept returned. If the host derived its keys from another
        // context, the packets below would not open.
        Cipher viewer(viewer_key.agree(decode(host.public_text())), hex_of(c.at("context_hex")),
                      secret, "viewer");
        // One packet in each direction shows that both the sending and the receiving keys agree.
        EXPECT_EQ(viewer.unpack(accepted.cipher.pack('J', std::string_view("{}")), false).payload,
                  to_bytes("{}"));
        EXPECT_EQ(accepted.cipher.unpack(viewer.pack('I', std::string_view("[]")), false).kind,
                  'I');
    }
}

TEST_F(HostHandshakeVectors, RefusesAViewerThatPutRawUtf8IntoTheContext) {
    const auto& c = find("non_ascii_session");
    const auto& wrong = doc.at("wrong_context_example");
    // The public key is the right one for this session and only the proof was made over the wrong
    // context, so the refusal must come from the proof check.
    std::string message2 = write_json(boost::json::object{{"public", c.at("viewer_public")},
                                                          {"proof", wrong.at("proof_viewer")}});
    try {
        host_for(c.at("session")).accept(message2, true);
        ADD_FAILURE() << "accepted";
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "Authentication rejected");
    }
}

// Message 2 variations against one host. `{proof}` in a message stands for the right proof over
// the context built with the message's own "public" text, so each case isolates one fault.
class HostHandshakeChecks : public ::testing::Test {
  protected:
    std::string secret = "NDq-tZxuBjyPM-8xhytpxqWZRcsQTkqkXyLa_astoAA";
    boost::json::value session = "sess-1";
    // Built from session and secret, which must therefore stay declared above it.
    HostHandshake host{session, secret};
    std::string viewer_public = encode(P256Key::generate().public_point());

    // The proof covers the public text exactly as given, even when it is no usable key. This lets
    // a test get past the proof check with a malformed or off-curve key.
    std::string right_proof(std::string_view public_text) {
        return proof(secret, byte_view(handshake_context(session, host.public_text(), public_text)),
                     "viewer");
    }
    // Nothing is escaped here, so the arguments must already be valid inside JSON strings. The
    // extra text lands before the closing brace and has to bring its own leading comma.
    std::string message(std::string_view public_text, std::string_view proof_text,
                        std::string_view extra = "") {
        return std::string(R"({"public": ")") + std::string(public_text) + R"(", "proof": ")" +
               std::string(proof_text) + "\"" + std::string(extra) + "}";
    }
    // The failure text, or "accepted".
    std::string outcome(const std::string& message2, bool text = true) {
        try {
            // One host serves all calls within a test, so the tables also rely on accept working
            // again after a refusal or a success.
            host.accept(message2, text);
            return "accepted";
        } catch (const Error& e) {
            return std::string(e.what());
        }
    }
};

TEST_F(HostHandshakeChecks, RefusesEachFaultWithItsText) {
    std::string good_proof = right_proof(viewer_public);
    std::string upper = good_proof;
    // The proof is compared by its exact characters, so the same digits in upper case must be
    // refused. The cast matters because toupper is undefined for negative char values.
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    std::string wrong_proof(64, '0');
    const std::string not_base64 = "not*base64!";
    Bytes off_curve_point = decode(viewer_public);
    // An uncompressed P-256 point has 65 bytes, and index 64 is the last byte of y. Changing one
    // bit there keeps the length and x, but the point leaves the curve.
    off_curve_point[64] ^= 1;
    const std::string off_curve = encode(off_curve_point);
    boost::system::error_code parse_error;
    // The JSON library's message is fetched at run time, because the host passes it on unchanged
    // and its wording belongs to the library.
    boost::json::parse("{\"public\": ", parse_error);

    const struct {
        const char* name;
        std::string message;
        bool text;
        std::string expected;
    } cases[] = {
        {"binary message", message(viewer_public, good_proof), false, "Invalid authentication"},
        {"not JSON", "{\"public\": ", true, parse_error.message()},
        {"not an object", "[1, 2]", true, "Invalid authentication message"},
        {"no public", R"({"proof": ")" + good_proof + "\"}", true,
         "Invalid authentication message"},
        {"public not text", R"({"public": 5, "proof": ")" + good_proof + "\"}", true,
         "Invalid authentication message"},
        {"no proof", R"({"public": ")" + viewer_public + "\"}", true, "Authentication rejected"},
        {"upper-case proof", message(viewer_public, upper), true, "Authentication rejected"},
        {"wrong proof", message(viewer_public, wrong_proof), true, "Authentication rejected"},
        {"proof not text", R"({"public": ")" + viewer_public + R"(", "proof": 1})", true,
         "Invalid authentication proof"},
        {"non-ASCII proof", message(viewer_public, good_proof.substr(1) + "\\u00e9"), true,
         "Invalid authentication proof"},
        // The key is looked at only once the proof matches.
        {"wrong proof, malformed key", message(not_base64, wrong_proof), true,
         "Authentication rejected"},
        {"wrong proof, off-curve key", message(off_curve, wrong_proof), true,
         "Authentication rejected"},
        {"right proof, malformed key", message(not_base64, right_proof(not_base64)), true,
         "Invalid Base64"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(outcome(c.message, c.text), c.expected) << c.name;
    }

    // Past the proof, the curve's own text comes through.
    std::string curve = outcome(message(off_curve, right_proof(off_curve)));
    // The wording comes from the crypto library, so the test pins only what it must not be: empty,
    // a success or a failed proof.
    EXPECT_FALSE(curve.empty());
    EXPECT_NE(curve, "accepted");
    EXPECT_NE(curve, "Authentication rejected");
}

TEST_F(HostHandshakeChecks, LimitCountsCharactersNotBytes) {
    std::string good_proof = right_proof(viewer_public);
    // Ends inside the open "pad" string, which padded fills and then closes.
    std::string base = message(viewer_public, good_proof, R"(, "pad": ")");
    // "é" is two bytes but one character: 4,096 characters are well over 4,096 bytes.
    auto padded = [&](std::size_t characters) {
        std::string out = base;  // ASCII so far: bytes are characters
        // The 2 stands for the closing quote and brace added at the end. Each round adds one
        // character, so the finished message has exactly the requested number, though every "é"
        // takes two bytes.
        for (std::size_t n = base.size() + 2; n < characters; ++n) out += "\xC3\xA9";
        return out + "\"}";
    };
    std::string at_limit = padded(MAX_HANDSHAKE_MESSAGE);
    // Makes sure the message is over the limit in bytes; otherwise its acceptance would not show
    // that characters are counted.
    ASSERT_GT(at_limit.size(), MAX_HANDSHAKE_MESSAGE);
    EXPECT_EQ(outcome(at_limit), "accepted");
    EXPECT_EQ(outcome(padded(MAX_HANDSHAKE_MESSAGE + 1)), "Invalid authentication");
}

TEST_F(HostHandshakeChecks, IgnoresTypeAndOtherMembers) {
    std::string good_proof = right_proof(viewer_public);
    EXPECT_EQ(outcome(message(viewer_public, good_proof)), "accepted");
    EXPECT_EQ(outcome(message(viewer_public, good_proof, R"(, "type": "anything", "x": [1])")),
              "accepted");
    // Here type is a number and proof comes before public, so neither the type's value nor the
    // order of members may matter.
    EXPECT_EQ(outcome(R"({"type": 7, "proof": ")" + good_proof + R"(", "public": ")" +
                      viewer_public + "\"}"),
              "accepted");
}

TEST(HostHandshake, EveryHandshakeHasItsOwnKeyAndSessionKeys) {
    boost::json::value session = "s";
    HostHandshake first(session, "secret"), second(session, "secret");
    for (const HostHandshake* h : {&first, &second}) {
        // A 65-byte point encodes to (65 + 2) / 3 * 4 = 88 characters. The last group holds two
        // bytes, so there is exactly one "=" and the character at index 86 is a digit.
        EXPECT_EQ(h->public_text().size(), 88u);
        EXPECT_EQ(h->public_text().back(), '=');
        EXPECT_NE(h->public_text()[86], '=');
    }
    EXPECT_NE(first.public_text(), second.public_text());

    // The same viewer answering both: the keys still differ, so one session cannot read the other.
    P256Key viewer = P256Key::generate();
    std::string viewer_public = encode(viewer.public_point());
    auto answer = [&](const HostHandshake& h) {
        // The context contains the host's public text, so the viewer must work out a separate
        // proof for each host.
        std::string context = handshake_context(session, h.public_text(), viewer_public);
        return h.accept(write_json(boost::json::object{
                            {"public", viewer_public},
                            {"proof", proof("secret", byte_view(context), "viewer")}}),
                        true);
    };
    HostHandshake::Accepted a = answer(first), b = answer(second);
    EXPECT_NE(a.reply, b.reply);
    // Both ciphers are new and at counter 0, so the packet is in order and only the differing keys
    // can refuse it.
    EXPECT_THROW(b.cipher.unpack(a.cipher.pack('J', Bytes{}), false), AuthenticationFailed);
}

}  // namespace
}  // namespace vvd::crypto
