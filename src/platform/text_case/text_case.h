#pragma once

namespace vvd {

// The Unicode simple lower-case mapping of one character, by the system's tables; a character
// without one stays as it is.
char32_t lower_case(char32_t c);

}  // namespace vvd
