/*
 * Converts between bytes and Base64 text. Both encoders share encode_with and differ in alphabet
 * and padding, while decode accepts the standard padded form alone, through a lookup table built
 * at compile time. Each direction moves 24 bits at a time, three bytes against four characters,
 * and treats a shorter last group separately.
 */
#include "crypto/base64.h"

#include <array>
#include <cstdint>

#include "core/error.h"

namespace vvd::crypto {
namespace {

constexpr char STANDARD[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char URL_SAFE[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::int8_t NOT_IN_ALPHABET = -1;

constexpr std::array<std::int8_t, 256> make_values() {
    std::array<std::int8_t, 256> values{};
    values.fill(NOT_IN_ALPHABET);
    // Inverts STANDARD, so 'A' maps to 0 and '/' to 63; the other byte values keep the marker.
    for (int i = 0; i < 64; ++i) values[static_cast<unsigned char>(STANDARD[i])] = i;
    return values;
}
constexpr std::array<std::int8_t, 256> VALUES = make_values();

std::string encode_with(ByteView bytes, const char* alphabet, bool pad) {
    std::string out;
    // Rounds up to whole groups: 4 bytes reserve (4 + 2) / 3 * 4 = 8 characters.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        std::uint32_t group = bytes[i] << 16 | bytes[i + 1] << 8 | bytes[i + 2];
        // The bytes 4D 61 6E split into 19, 22, 5 and 46, giving "TWFu".
        out += alphabet[group >> 18];
        out += alphabet[(group >> 12) & 63];
        out += alphabet[(group >> 6) & 63];
        out += alphabet[group & 63];
    }
    std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        // Missing bytes count as zero bits: a lone 4D splits into 19 and 16, giving "TQ", then
        // "==" when padded.
        std::uint32_t group = bytes[i] << 16 | (rest == 2 ? bytes[i + 1] << 8 : 0);
        out += alphabet[group >> 18];
        out += alphabet[(group >> 12) & 63];
        if (rest == 2) out += alphabet[(group >> 6) & 63];
        if (pad) out.append(3 - rest, '=');
    }
    return out;
}

[[noreturn]] void invalid() {
    throw Error("Invalid Base64");
}

}  // namespace

std::string encode(ByteView bytes) {
    return encode_with(bytes, STANDARD, true);
}

std::string encode_url(ByteView bytes) {
    return encode_with(bytes, URL_SAFE, false);
}

Bytes decode(std::string_view text) {
    if (text.size() % 4 != 0) invalid();
    std::size_t padding = 0;
    // Looking at the second-last character is in range, because a non-empty text that passed the
    // length check has at least four.
    if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;

    Bytes out;
    out.reserve(text.size() / 4 * 3);
    // At most two "=" are set aside here. In "A===" the first one stays among the data characters
    // and is rejected by the table.
    std::size_t data_chars = text.size() - padding;
    std::uint32_t group = 0;
    for (std::size_t i = 0; i < data_chars; ++i) {
        std::int8_t value = VALUES[static_cast<unsigned char>(text[i])];
        if (value == NOT_IN_ALPHABET) invalid();  // also catches a misplaced "="
        group = group << 6 | static_cast<std::uint32_t>(value);
        if (i % 4 == 3) {
            out.push_back(static_cast<std::uint8_t>(group >> 16));
            out.push_back(static_cast<std::uint8_t>(group >> 8));
            out.push_back(static_cast<std::uint8_t>(group));
            group = 0;
        }
    }
    // One "=" leaves 3 characters (2 bytes) in the last group, two leave 2 characters (1 byte).
    if (padding == 1) {
        // Three characters hold 18 bits, of which the low 2 are dropped.
        out.push_back(static_cast<std::uint8_t>(group >> 10));
        out.push_back(static_cast<std::uint8_t>(group >> 2));
    } else if (padding == 2) {
        // Two characters hold 12 bits, of which the low 4 are dropped: "TQ==" gives 19 << 6 | 16 =
        // 1232, and 1232 >> 4 is 4D.
        out.push_back(static_cast<std::uint8_t>(group >> 4));
    }
    return out;
}

}  // namespace vvd::crypto
