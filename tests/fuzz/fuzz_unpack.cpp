// Cipher::unpack on the host's side with fixed keys (the "plain" known-answer session). Arbitrary
// messages must fail cleanly and leave the counter alone; what the viewer's side packs must open
// exactly once, as the same record.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>

#include "crypto/cipher.h"
#include "crypto/handshake.h"

namespace {

using namespace vvd::crypto;

constexpr std::uint8_t SHARED[32] = {
    0x9c, 0x0f, 0x51, 0x0d, 0xf4, 0x20, 0x3e, 0x64, 0xad, 0x90, 0x50, 0xe1, 0x1f, 0x86, 0x09, 0x10,
    0x2c, 0xb7, 0x44, 0x84, 0x7f, 0x40, 0xf3, 0xa0, 0x7c, 0xad, 0x05, 0x21, 0x41, 0x58, 0xcd, 0x23};
constexpr char SECRET[] = "NDy-sYscCogBD-9ldehqmaOARjeDFhxvTqSs_tmrwII";

const std::string& context() {
    static const std::string text = handshake_context(
        "sess-42",
        "BMsjIW07EVq2JiSrR/zVAcreHrHRze48E1G0UIk+W3TmAlBcojwiJZyBAEnXzM5YqYz2NUemYLvbwwUfoxovALY=",
        "BLYveS5Ly8K7BfrVbIG2uG+V+buMbiQYjN0sz5yTMG+gqrFCzv5khml4boJshjvnjKvBNWh0NnpeZHrXFIiuV7Q=");
    return text;
}

Cipher make(const char* role) {
    return Cipher(SHARED, byte_view(context()), SECRET, role);
}

void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // The first byte picks the mode; the rest is the message or the record.
    std::uint8_t mode = data[0];
    ByteView rest(data + 1, size - 1);
    Cipher host = make("host");

    if (mode & 1) {
        // A record the viewer seals: opens once as itself, then fails as a replay.
        if (rest.empty()) return 0;
        Cipher viewer = make("viewer");
        Bytes packet = viewer.pack(static_cast<char>(rest[0]), rest.subspan(1));
        Record record = host.unpack(packet, false);
        check(record.kind == static_cast<char>(rest[0]));
        check(record.payload.size() == rest.size() - 1 &&
              std::equal(record.payload.begin(), record.payload.end(), rest.begin() + 1));
        check(host.received() == 1);
        try {
            host.unpack(packet, false);
            std::abort();
        } catch (const std::exception&) {
        }
        check(host.received() == 1);
        return 0;
    }

    bool text = (mode & 2) != 0;
    try {
        host.unpack(rest, text);
        check(!text && rest.size() >= MIN_PACKET && host.received() == 1);
    } catch (const std::exception&) {
        check(host.received() == 0);
    }
    return 0;
}
