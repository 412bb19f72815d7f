#include "app/win32_clipboard.h"

#include <windows.h>

#include <cstring>

#include "core/error.h"
#include "platform/windows_text/windows_text.h"

namespace vvd {
namespace {

// The clipboard is often held for a moment by another program: 10 attempts, 30 ms apart.
class OpenClipboardScope {
  public:
    explicit OpenClipboardScope(HWND owner) {
        for (int attempt = 0; attempt < 10 && !open_; ++attempt) {
            open_ = OpenClipboard(owner) != 0;
            if (!open_) Sleep(30);
        }
        if (!open_) throw Error("The clipboard is busy: " + system_error_text(GetLastError()));
    }
    ~OpenClipboardScope() { CloseClipboard(); }
    OpenClipboardScope(const OpenClipboardScope&) = delete;
    OpenClipboardScope& operator=(const OpenClipboardScope&) = delete;

  private:
    bool open_ = false;
};

}  // namespace

std::string read_clipboard_text(HWND owner) {
    OpenClipboardScope open(owner);
    HANDLE data = GetClipboardData(CF_UNICODETEXT);
    if (data == nullptr) throw Error("The clipboard holds no text");
    const auto* text = static_cast<const wchar_t*>(GlobalLock(data));
    if (text == nullptr) throw Error("The clipboard holds no text");
    // The text ends at its terminator or at the end of the block, whichever comes first.
    const std::size_t limit = GlobalSize(data) / sizeof(wchar_t);
    std::size_t length = 0;
    while (length < limit && text[length] != L'\0') ++length;
    std::wstring copy(text, length);
    GlobalUnlock(data);
    return narrow(copy);
}

void write_clipboard_text(HWND owner, const std::string& text) {
    const std::wstring content = wide(text);
    const std::size_t bytes = (content.size() + 1) * sizeof(wchar_t);
    HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE, bytes);
    if (memory == nullptr) throw Error(system_error_text(GetLastError()));
    void* locked = GlobalLock(memory);
    if (locked == nullptr) {
        GlobalFree(memory);
        throw Error(system_error_text(GetLastError()));
    }
    std::memcpy(locked, content.c_str(), bytes);
    GlobalUnlock(memory);
    try {
        OpenClipboardScope open(owner);
        if (!EmptyClipboard() || SetClipboardData(CF_UNICODETEXT, memory) == nullptr) {
            throw Error(system_error_text(GetLastError()));
        }
    } catch (...) {
        GlobalFree(memory);
        throw;
    }
    // From here on the memory belongs to the system.
}

}  // namespace vvd
