#pragma once

#include <string>

struct HWND__;

namespace vvd {

// The system's text clipboard, in UTF-8, held open for each call by `owner`. UI thread only.
// Throws "The clipboard holds no text" when there is none.
std::string read_clipboard_text(HWND__* owner);
// Replaces the whole content with the text, as Unicode text other programs read.
void write_clipboard_text(HWND__* owner, const std::string& text);

}  // namespace vvd
