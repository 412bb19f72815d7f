#pragma once

#include <cstdint>
#include <string>

namespace vvd {

// UTF-8 to the UTF-16 of the Windows API; throws Error for text that is not valid UTF-8.
std::wstring wide(const std::string& utf8);

// UTF-16 of the Windows API to UTF-8; a lone surrogate becomes U+FFFD.
std::string narrow(const std::wstring& utf16);

// The system's text for an error code without its line end, or "Windows error N".
std::string system_error_text(std::uint32_t code);

}  // namespace vvd
