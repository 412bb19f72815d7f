// Windows: the photo goes to the clipboard as CF_DIB and files open through the shell.
#include <windows.h>
// After windows.h, whose types it uses.
#include <objbase.h>
#include <shellapi.h>

#include <cstring>
#include <string>
#include <thread>

#include "core/error.h"
#include "platform/photo_clipboard/photo_clipboard.h"
#include "platform/windows_text/windows_text.h"

namespace vvd {

namespace {

// The clipboard is often held for a moment by another program: 10 attempts, 30 ms apart.
constexpr int OPEN_ATTEMPTS = 10;
constexpr std::chrono::milliseconds OPEN_PAUSE{30};

class WinPhotoClipboard : public PhotoClipboard {
  public:
    void set_dib(std::span<const std::uint8_t> dib) override {
        HGLOBAL memory = ::GlobalAlloc(GMEM_MOVEABLE, dib.size());
        if (memory == nullptr) throw Error("Cannot allocate image clipboard");
        bool handed_over = false;
        bool opened = false;
        try {
            void* locked = ::GlobalLock(memory);
            if (locked == nullptr) throw Error("Cannot access image clipboard");
            std::memcpy(locked, dib.data(), dib.size());
            ::GlobalUnlock(memory);

            for (int attempt = 0; attempt < OPEN_ATTEMPTS && !opened; ++attempt) {
                opened = ::OpenClipboard(::GetForegroundWindow()) != 0;
                if (!opened) std::this_thread::sleep_for(OPEN_PAUSE);
            }
            if (!opened) throw Error("Clipboard is busy. Try the photo again.");
            if (!::EmptyClipboard() || ::SetClipboardData(CF_DIB, memory) == nullptr) {
                throw Error("Windows could not copy the photo");
            }
            // From here on the memory belongs to the system.
            handed_over = true;
        } catch (...) {
            if (opened) ::CloseClipboard();
            if (!handed_over) ::GlobalFree(memory);
            throw;
        }
        ::CloseClipboard();
    }

    void run(const std::vector<std::string>&, std::chrono::milliseconds) override {
        throw Error("Not used on Windows");
    }
    void start(const std::vector<std::string>&) override { throw Error("Not used on Windows"); }

    void shell_open(const std::filesystem::path& file) override {
        SHELLEXECUTEINFOW info{};
        info.cbSize = sizeof info;
        // No error dialogs: the viewer gets the text. Synchronous, since the session worker's
        // thread pumps no window messages.
        info.fMask = SEE_MASK_FLAG_NO_UI | SEE_MASK_NOASYNC;
        info.lpVerb = L"open";
        // The shell may hand the file to COM extensions, so this thread joins COM for the call.
        const HRESULT com =
            ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
        struct ComScope {
            bool joined;
            ~ComScope() {
                if (joined) ::CoUninitialize();
            }
        } scope{SUCCEEDED(com)};
        const std::wstring path = file.wstring();
        info.lpFile = path.c_str();
        info.nShow = SW_SHOWNORMAL;
        if (!::ShellExecuteExW(&info)) {
            // Some of the shell's texts name the file as "%1".
            std::string text = system_error_text(::GetLastError());
            const std::u8string name8 = file.filename().u8string();
            const std::string name(name8.begin(), name8.end());
            for (std::size_t at = 0; (at = text.find("%1", at)) != std::string::npos;) {
                text.replace(at, 2, name);
                at += name.size();
            }
            throw Error(text);
        }
    }
};

}  // namespace

std::unique_ptr<PhotoClipboard> make_photo_clipboard() {
    return std::make_unique<WinPhotoClipboard>();
}

}  // namespace vvd
