/*
 * Decodes, counts, cuts and validates UTF-8, and converts it to and from file system paths. The
 * four text functions walk the input with one shared decoder, sequence_length, and differ in what
 * they do with its result. Three of them step over a malformed byte as one character, so their
 * counts agree; is_valid stops there instead.
 */
#include "core/utf8.h"

namespace vvd::utf8 {
namespace {

// Length in bytes of the well-formed sequence at `i`, or 0 when it is malformed.
std::size_t sequence_length(std::string_view s, std::size_t i, char32_t& cp) {
    // The cast keeps bytes from 0x80 up from turning negative where char is signed.
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char b0 = byte(i);
    if (b0 < 0x80) {
        cp = b0;
        return 1;
    }
    std::size_t n;
    char32_t min;
    if ((b0 & 0xE0) == 0xC0) {
        n = 2, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        n = 3, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        n = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text is malformed. On a 0 result cp may be unset or
    // half built, so callers must not use it.
    if (i + n > s.size()) return 0;
    for (std::size_t k = 1; k < n; ++k) {
        unsigned char b = byte(i + k);
        if ((b & 0xC0) != 0x80) return 0;
        // Each continuation byte adds six bits: C3 A9 gives 0x03, then 0x03 << 6 | 0x29 = 0xE9.
        cp = (cp << 6) | (b & 0x3F);
    }
    // Refuses overlong forms, surrogates and values past the Unicode range. C0 80, for example,
    // decodes to 0, below the two-byte minimum of 0x80.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return n;
}

}  // namespace

std::vector<char32_t> code_points(std::string_view text) {
    std::vector<char32_t> out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        char32_t cp;
        std::size_t n = sequence_length(text, i, cp);
        if (n == 0) {
            out.push_back(0xFFFD);
            // Moves on by one byte only, so a truncated E2 82 yields two replacement characters
            // and a valid character right after it is still found.
            ++i;
        } else {
            out.push_back(cp);
            i += n;
        }
    }
    return out;
}

std::size_t length(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); ++count) {
        char32_t cp;
        std::size_t n = sequence_length(text, i, cp);
        i += n == 0 ? 1 : n;
    }
    return count;
}

std::string prefix(std::string_view text, std::size_t count) {
    std::size_t i = 0;
    for (std::size_t taken = 0; i < text.size() && taken < count; ++taken) {
        char32_t cp;
        std::size_t n = sequence_length(text, i, cp);
        i += n == 0 ? 1 : n;
    }
    return std::string(text.substr(0, i));
}

bool is_valid(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        char32_t cp;
        std::size_t n = sequence_length(text, i, cp);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::filesystem::path to_path(std::string_view text) {
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

std::string from_path(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

}  // namespace vvd::utf8
