// Windows: the photo goes to the clipboard as CF_DIB and files open through the shell.
#include <windows.h>
// After windows.h, whose types it uses.
#include <shellapi.h>

#include <cstring>
#include <system_error>
#include <thread>

#include "core/error.h"
#include "platform/photo_clipboard/photo_clipboard.h"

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
        auto result = reinterpret_cast<INT_PTR>(
            ::ShellExecuteW(nullptr, L"open", file.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
        // Values of 32 and below are failures.
        if (result <= 32) {
            throw std::system_error(static_cast<int>(::GetLastError()), std::system_category());
        }
    }
};

}  // namespace

std::unique_ptr<PhotoClipboard> make_photo_clipboard() {
    return std::make_unique<WinPhotoClipboard>();
}

}  // namespace vvd
