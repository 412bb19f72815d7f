/*
 * Runs the host's half of a mutual authentication without touching a socket. hello offers the
 * host's public key; accept takes the viewer's answer, rebuilds the context that ties the session
 * and both key texts together, and checks the viewer's HMAC over it. Only then does it run the key
 * agreement and return the cipher along with the host's own proof. Both proofs cover the same
 * context and differ in the role word, so one side's proof cannot be echoed back as the other's.
 */
#include "crypto/handshake.h"

#include <algorithm>
#include <boost/json.hpp>

#include "core/error.h"
#include "core/json_writer.h"
#include "core/utf8.h"
#include "crypto/base64.h"
#include "crypto/primitives.h"

namespace vvd::crypto {

std::string proof(std::string_view secret, ByteView context, std::string_view role) {
    // The role follows the context with no separator. A context from handshake_context ends in
    // ']', so the hashed bytes end in ]viewer or ]host.
    Bytes data(context.begin(), context.end());
    data.insert(data.end(), role.begin(), role.end());
    return to_hex(hmac_sha256(byte_view(secret), data));
}

std::string handshake_context(const boost::json::value& session, std::string_view host_public,
                              std::string_view viewer_public) {
    std::string out = "[";
    append_json_string(out, VERSION);
    out += ',';
    out += write_json(session, true);
    out += ',';
    append_json_string(out, host_public);
    out += ',';
    append_json_string(out, viewer_public);
    out += ']';
    return out;
}

// Members are initialised in the order they are declared, and public_text_ reads key_, so key_
// must stay declared before it.
HostHandshake::HostHandshake(boost::json::value session, std::string secret, P256Key key)
    : session_(std::move(session)),
      secret_(std::move(secret)),
      key_(std::move(key)),
      public_text_(encode(key_.public_point())) {}

std::string HostHandshake::hello() const {
    return write_json(boost::json::object{{"type", "hello"}, {"public", public_text_}});
}

HostHandshake::Accepted HostHandshake::accept(std::string_view message, bool text) const {
    if (!text || utf8::length(message) > MAX_HANDSHAKE_MESSAGE)
        throw Error("Invalid authentication");

    boost::system::error_code ec;
    boost::json::value parsed = boost::json::parse(message, ec);
    if (ec) throw Error(ec.message());
    const boost::json::object* answer = parsed.if_object();
    // JSON that is not an object leaves answer null and ends in the same refusal as a missing key.
    // Past this check answer is known to be non-null, which the proof lookup relies on.
    const boost::json::value* viewer_public = answer ? answer->if_contains("public") : nullptr;
    if (viewer_public == nullptr || !viewer_public->is_string())
        throw Error("Invalid authentication message");
    std::string_view viewer_text = viewer_public->get_string();

    std::string context = handshake_context(session_, public_text_, viewer_text);

    // A missing proof leaves this empty, and the comparison then refuses it because 0 characters
    // never match the 64 expected.
    std::string_view given;
    if (const boost::json::value* p = answer->if_contains("proof")) {
        const boost::json::string* s = p->if_string();
        // Only ASCII makes a byte comparison the same as a character comparison.
        if (s == nullptr ||
            !std::all_of(s->begin(), s->end(), [](char c) { return (c & 0x80) == 0; }))
            throw Error("Invalid authentication proof");
        given = *s;
    }
    std::string expected = proof(secret_, byte_view(context), "viewer");
    if (!equal_constant_time(byte_view(expected), byte_view(given)))
        throw Error("Authentication rejected");

    // The proof covers the key's text, not its validity, so decode and agree can still throw here.
    Bytes shared = key_.agree(decode(viewer_text));
    Cipher cipher(shared, byte_view(context), secret_, "host");
    std::string reply = write_json(boost::json::object{
        {"type", "authenticated"}, {"proof", proof(secret_, byte_view(context), "host")}});
    return {std::move(cipher), std::move(reply)};
}

}  // namespace vvd::crypto
