#include <windows.h>

#include "platform/text_case/text_case.h"

namespace vvd {

char32_t lower_case(char32_t c) {
    // UTF-16 of the character: one unit, or a surrogate pair above the basic plane.
    wchar_t units[2];
    int count = 1;
    if (c > 0xFFFF) {
        units[0] = static_cast<wchar_t>(0xD800 + ((c - 0x10000) >> 10));
        units[1] = static_cast<wchar_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
        count = 2;
    } else {
        units[0] = static_cast<wchar_t>(c);
    }
    wchar_t lower[2];
    int got = LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, units, count, lower, 2,
                            nullptr, nullptr, 0);
    if (got == 1) return lower[0];
    if (got == 2 && lower[0] >= 0xD800 && lower[0] < 0xDC00)
        return 0x10000 + ((static_cast<char32_t>(lower[0]) - 0xD800) << 10) + (lower[1] - 0xDC00);
    return c;
}

}  // namespace vvd
