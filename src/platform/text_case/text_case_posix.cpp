#include <locale.h>

#include <cwctype>

#include "platform/text_case/text_case.h"

namespace vvd {

char32_t lower_case(char32_t c) {
    // The mapping of the process's own locale may be ASCII only; C.UTF-8 has the whole table.
    static const locale_t utf8_locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
    if (utf8_locale == locale_t{}) return (c >= U'A' && c <= U'Z') ? c + 32 : c;
    return static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), utf8_locale));
}

}  // namespace vvd
