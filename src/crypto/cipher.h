#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "crypto/bytes.h"

namespace vvd::crypto {

// Protocol tag: HKDF info of the session keys, associated data of every packet, first element of
// the handshake context.
inline constexpr std::string_view VERSION = "Vivavivodo-v2";

// Packet = 12-byte counter nonce + sealed(kind byte + data) + 16-byte tag.
inline constexpr std::size_t MIN_PACKET = 29;
// Far above any message the host connection lets through; bounds what one packet may cost.
inline constexpr std::size_t MAX_PACKET = 4 * 1024 * 1024;

// One opened packet: its kind byte ("F", "J", "I") and its data.
struct Record {
    char kind;
    Bytes payload;
};

// The packet channel of one session: a key and a counter per direction. Packets must be opened in
// exactly the order they were sealed, and must reach the socket in the order pack() numbered them.
// Session worker thread only; no lock.
class Cipher {
  public:
    // `shared`: the ECDH x-coordinate; `context`: the handshake context; `secret`: the device
    // secret; `role`: "host" here, anything else is the viewer's side.
    Cipher(ByteView shared, ByteView context, std::string_view secret, std::string_view role);

    Bytes pack(char kind, ByteView data);
    Bytes pack(char kind, std::string_view text) { return pack(kind, byte_view(text)); }
    // The same packet, sealed into `buffer`: grown when too small and never shrunk, so a stream of
    // frames reuses one allocation. Returns the packet, a prefix of `buffer`.
    ByteView pack_into(char kind, ByteView data, Bytes& buffer);

    // `data` is one WebSocket message as delivered; `text` tells whether it came as a text message.
    // Throws vvd::Error ("Invalid encrypted packet", "Replay or out-of-order packet") or
    // AuthenticationFailed. A failure leaves the receive counter where it was.
    Record unpack(ByteView data, bool text);

    std::uint64_t sent() const { return sent_; }
    std::uint64_t received() const { return received_; }

  private:
    Bytes tx_;
    Bytes rx_;
    // 64 bits in memory; the nonce's top 32 bits are always zero, no session nears 2^64 packets.
    std::uint64_t sent_ = 0;
    std::uint64_t received_ = 0;
};

}  // namespace vvd::crypto
