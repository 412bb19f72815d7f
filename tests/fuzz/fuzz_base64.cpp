// Strict Base64: whatever decode() accepts must come back from encode() as the same text, apart
// from unused low bits of the last group, which decoding ignores. The URL-safe form is the
// standard one with "-" and "_" and without padding.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/error.h"
#include "crypto/base64.h"

namespace {

using namespace vvd::crypto;

void check(bool ok) {
    if (!ok) std::abort();
}

std::string url_form(std::string standard) {
    while (!standard.empty() && standard.back() == '=') standard.pop_back();
    for (char& c : standard) {
        if (c == '+') c = '-';
        if (c == '/') c = '_';
    }
    return standard;
}

void round_trip_bytes(ByteView bytes) {
    std::string text = encode(bytes);
    check(text.size() == (bytes.size() + 2) / 3 * 4);
    Bytes back = decode(text);
    check(back.size() == bytes.size() && std::equal(back.begin(), back.end(), bytes.begin()));
    check(encode_url(bytes) == url_form(text));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    ByteView bytes(data, size);
    round_trip_bytes(bytes);

    Bytes decoded;
    try {
        decoded = decode(text);
    } catch (const vvd::Error&) {
        return 0;
    }
    check(text.find_first_of("-_ \t\r\n") == std::string_view::npos);
    std::string again = encode(decoded);
    check(again.size() == text.size());
    check(decode(again) == decoded);
    if (text.empty() || text.back() != '=') {
        check(again == text);
        return 0;
    }
    // With padding, only the last character before it may differ: it holds the ignored bits.
    std::size_t last_data = text.find_last_not_of('=');
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (i != last_data) check(again[i] == text[i]);
    }
    return 0;
}
