// The viewer's answer (handshake message 2) as it reaches HostHandshake::accept: any text or
// binary message must end in a clean failure or a session, never in a crash or a leak. The host
// key, session and device secret are fixed (the "plain" known-answer case), so a seed holding
// the right proof reaches the key decoding and ECDH behind the proof check.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string_view>

#include "crypto/handshake.h"
#include "crypto/p256_key.h"

namespace {

using namespace vvd::crypto;

constexpr std::uint8_t HOST_SCALAR[32] = {
    0xf1, 0x67, 0xe0, 0x6a, 0xf1, 0x88, 0x25, 0x47, 0x8a, 0x82, 0xc1, 0x88, 0x4a, 0xbb, 0xbc, 0xae,
    0xce, 0x6f, 0xe1, 0x4b, 0x80, 0xc9, 0xcc, 0x51, 0xaf, 0xbb, 0xb4, 0xac, 0xc8, 0xb5, 0x46, 0x27};

const HostHandshake& handshake() {
    static const HostHandshake instance("sess-42", "NDy-sYscCogBD-9ldehqmaOARjeDFhxvTqSs_tmrwII",
                                        P256Key::from_private_scalar(HOST_SCALAR));
    return instance;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // The first byte picks the message kind; the rest is the message.
    bool text = (data[0] & 1) == 0;
    std::string_view message(reinterpret_cast<const char*>(data + 1), size - 1);
    try {
        HostHandshake::Accepted accepted = handshake().accept(message, text);
        (void)accepted.cipher.pack('J', std::string_view("{}"));
    } catch (const std::exception&) {
    }
    return 0;
}
