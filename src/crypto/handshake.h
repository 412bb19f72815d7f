#pragma once

#include <boost/json/value.hpp>
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "crypto/bytes.h"
#include "crypto/cipher.h"
#include "crypto/p256_key.h"

namespace vvd::crypto {

// The viewer's answer must come this soon after the host's hello.
inline constexpr std::chrono::seconds HANDSHAKE_TIMEOUT{20};
// Longest answer the host reads, in characters: room for a key text, a proof and some slack.
inline constexpr std::size_t MAX_HANDSHAKE_MESSAGE = 4096;

// HMAC-SHA256 keyed with the device secret over context + role word, as 64 lowercase hex digits.
std::string proof(std::string_view secret, ByteView context, std::string_view role);

// Compact JSON [VERSION, session, host key text, viewer key text], every character outside
// space..tilde escaped, so pure ASCII. Both sides must produce it byte for byte.
std::string handshake_context(const boost::json::value& session, std::string_view host_public,
                              std::string_view viewer_public);

// The host's side of the handshake without the socket: makes the ephemeral key, writes the hello
// and checks the viewer's answer. Lives for one handshake on the session worker thread.
class HostHandshake {
  public:
    struct Accepted {
        Cipher cipher;
        std::string reply;  // message 3, to be sent as a text message
    };

    // `session`: the pairing's session value as received; `secret`: the device secret.
    HostHandshake(boost::json::value session, std::string secret,
                  P256Key key = P256Key::generate());

    // 88 characters of Base64, the uncompressed point.
    const std::string& public_text() const { return public_text_; }

    // Message 1, to be sent as a text message.
    std::string hello() const;

    // Checks message 2 and derives the session. The viewer's key is decoded and used only after
    // its proof has matched, so an unauthenticated viewer never gets to feed points to ECDH.
    Accepted accept(std::string_view message, bool text) const;

  private:
    boost::json::value session_;
    std::string secret_;
    P256Key key_;
    std::string public_text_;
};

}  // namespace vvd::crypto
