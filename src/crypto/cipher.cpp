/*
 * Seals and opens the numbered packets of one session with AES-256-GCM. The constructor derives
 * two keys from the shared value, context and secret, one per direction, and each direction counts
 * its packets from zero. The sender's counter becomes the nonce, and unpack demands exactly the
 * nonce its own counter predicts, so a lost, repeated or reordered packet is refused.
 */
#include "crypto/cipher.h"

#include <algorithm>
#include <array>

#include "core/error.h"
#include "crypto/primitives.h"

namespace vvd::crypto {
namespace {

constexpr std::size_t KEY_MATERIAL = 2 * AES_KEY_SIZE;

std::array<std::uint8_t, GCM_NONCE_SIZE> nonce_for(std::uint64_t counter) {
    std::array<std::uint8_t, GCM_NONCE_SIZE> nonce{};
    // Writes the counter big-endian into the last 8 bytes, leaving the first 4 zero: 258 ends in
    // 01 02.
    for (std::size_t i = 0; i < 8; ++i) nonce[GCM_NONCE_SIZE - 1 - i] = counter >> (8 * i) & 0xFF;
    return nonce;
}

}  // namespace

Cipher::Cipher(ByteView shared, ByteView context, std::string_view secret, std::string_view role) {
    Bytes salt = hmac_sha256(byte_view(secret), context);
    Bytes material = hkdf_sha256(shared, salt, byte_view(VERSION), KEY_MATERIAL);
    // The first half always protects host-to-viewer packets, the second viewer-to-host ones.
    Bytes first(material.begin(), material.begin() + AES_KEY_SIZE);
    Bytes second(material.begin() + AES_KEY_SIZE, material.end());
    // The two ends must take opposite roles, so that one side's sending key is the other's
    // receiving key.
    if (role == "host") {
        tx_ = std::move(first);
        rx_ = std::move(second);
    } else {
        tx_ = std::move(second);
        rx_ = std::move(first);
    }
}

Bytes Cipher::pack(char kind, ByteView data) {
    Bytes packet;
    pack_into(kind, data, packet);  // an empty buffer grows to exactly the packet's size
    return packet;
}

ByteView Cipher::pack_into(char kind, ByteView data, Bytes& buffer) {
    auto nonce = nonce_for(sent_);
    // Counted before sealing, so that no counter value is ever used twice.
    ++sent_;
    const std::uint8_t kind_byte = static_cast<std::uint8_t>(kind);
    const std::size_t size = GCM_NONCE_SIZE + 1 + data.size() + GCM_TAG_SIZE;
    // May reallocate, so data must not point into buffer.
    if (buffer.size() < size) buffer.resize(size);
    // A reused buffer can be longer than this packet, so only its first size bytes are written and
    // returned.
    std::span<std::uint8_t> packet = std::span(buffer).first(size);
    std::copy(nonce.begin(), nonce.end(), packet.begin());
    aes256gcm_seal(tx_, nonce, {ByteView(&kind_byte, 1), data}, byte_view(VERSION),
                   packet.subspan(GCM_NONCE_SIZE));
    return packet;
}

Record Cipher::unpack(ByteView data, bool text) {
    // The 29-byte minimum is 12 for the nonce, 1 for the kind and 16 for the tag, so plain[0]
    // below exists even when the data is empty.
    if (text || data.size() < MIN_PACKET || data.size() > MAX_PACKET)
        throw Error("Invalid encrypted packet");
    ByteView nonce = data.first(GCM_NONCE_SIZE);
    auto expected = nonce_for(received_);
    if (!std::equal(nonce.begin(), nonce.end(), expected.begin()))
        throw Error("Replay or out-of-order packet");
    Bytes plain = aes256gcm_open(rx_, nonce, data.subspan(GCM_NONCE_SIZE), byte_view(VERSION));
    // Reached only once the packet has opened, since a failure above leaves by exception.
    ++received_;
    char kind = static_cast<char>(plain[0]);
    plain.erase(plain.begin());
    return {kind, std::move(plain)};
}

}  // namespace vvd::crypto
