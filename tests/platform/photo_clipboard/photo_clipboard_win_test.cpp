#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "core/error.h"
#include "platform/photo_clipboard/photo_clipboard.h"
#include "support/win_test_util.h"

namespace vvd {
namespace {

using namespace std::chrono_literals;

// A packed DIB as the photo paste builds it: BITMAPINFOHEADER, 24 bits, rows bottom-up,
// each padded to a multiple of 4 bytes.
std::vector<std::uint8_t> packed_dib(int width, int height) {
    const int row = (width * 3 + 3) / 4 * 4;
    BITMAPINFOHEADER header{};
    header.biSize = sizeof header;
    header.biWidth = width;
    header.biHeight = height;
    header.biPlanes = 1;
    header.biBitCount = 24;
    header.biCompression = BI_RGB;
    header.biSizeImage = static_cast<DWORD>(row * height);
    std::vector<std::uint8_t> dib(sizeof header + static_cast<std::size_t>(row * height), 0);
    std::memcpy(dib.data(), &header, sizeof header);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            std::uint8_t* pixel = dib.data() + sizeof header + y * row + x * 3;
            pixel[0] = static_cast<std::uint8_t>(x * 40);  // blue
            pixel[1] = static_cast<std::uint8_t>(y * 60);  // green
            pixel[2] = 0xC8;                               // red
        }
    }
    return dib;
}

std::vector<std::uint8_t> clipboard_dib() {
    std::vector<std::uint8_t> out;
    if (!OpenClipboard(nullptr)) return out;
    if (HANDLE data = GetClipboardData(CF_DIB)) {
        const auto* bytes = static_cast<const std::uint8_t*>(GlobalLock(data));
        if (bytes != nullptr) out.assign(bytes, bytes + GlobalSize(data));
        GlobalUnlock(data);
    }
    CloseClipboard();
    return out;
}

// Holds the clipboard open on a thread of its own, as another program would.
class ClipboardHolder {
  public:
    explicit ClipboardHolder(std::chrono::milliseconds hold) {
        thread_ = std::thread([this, hold] {
            // A window of its own: Wine lets a second opener with the same window (none) in.
            HWND window = CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                          GetModuleHandleW(nullptr), nullptr);
            opened_ = OpenClipboard(window) != 0;
            ready_ = true;
            std::this_thread::sleep_for(hold);
            if (opened_) CloseClipboard();
            DestroyWindow(window);
        });
        while (!ready_) std::this_thread::sleep_for(1ms);
    }
    ~ClipboardHolder() { thread_.join(); }
    bool opened() const { return opened_; }

  private:
    std::atomic<bool> ready_{false};
    std::atomic<bool> opened_{false};
    std::thread thread_;
};

TEST(PhotoClipboardOnWindows, SetsTheBitmapAsCfDibAndReadsItBack) {
    auto clipboard = make_photo_clipboard();
    for (auto [width, height] : {std::pair{3, 2}, std::pair{4, 4}, std::pair{101, 7}}) {
        SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height));
        const std::vector<std::uint8_t> dib = packed_dib(width, height);
        clipboard->set_dib(dib);
        std::vector<std::uint8_t> back = clipboard_dib();
        // The system may round the memory block up; the bitmap is its front.
        ASSERT_GE(back.size(), dib.size());
        back.resize(dib.size());
        EXPECT_EQ(back, dib);
    }
}

TEST(PhotoClipboardOnWindows, ReplacesWhatTheClipboardHeld) {
    ASSERT_TRUE(OpenClipboard(nullptr));
    EmptyClipboard();
    const char text[] = "earlier text";
    HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE, sizeof text);
    std::memcpy(GlobalLock(memory), text, sizeof text);
    GlobalUnlock(memory);
    ASSERT_NE(SetClipboardData(CF_TEXT, memory), nullptr);
    CloseClipboard();

    make_photo_clipboard()->set_dib(packed_dib(2, 2));
    ASSERT_TRUE(OpenClipboard(nullptr));
    EXPECT_EQ(GetClipboardData(CF_TEXT), nullptr);
    EXPECT_NE(GetClipboardData(CF_DIB), nullptr);
    CloseClipboard();
}

TEST(PhotoClipboardOnWindows, BusyClipboardIsRetriedThenReported) {
    auto clipboard = make_photo_clipboard();
    const std::vector<std::uint8_t> dib = packed_dib(5, 3);
    {
        // Let go after about 100 ms: a later attempt of the 10 succeeds.
        ClipboardHolder holder(100ms);
        ASSERT_TRUE(holder.opened());
        const auto start = std::chrono::steady_clock::now();
        EXPECT_NO_THROW(clipboard->set_dib(dib));
        EXPECT_GE(std::chrono::steady_clock::now() - start, 60ms);
    }
    std::vector<std::uint8_t> back = clipboard_dib();
    back.resize(dib.size());
    EXPECT_EQ(back, dib);
    {
        // Held throughout: 10 attempts 30 ms apart, then the text for the viewer.
        ClipboardHolder holder(1500ms);
        ASSERT_TRUE(holder.opened());
        const auto start = std::chrono::steady_clock::now();
        try {
            clipboard->set_dib(packed_dib(1, 1));
            ADD_FAILURE() << "set while busy";
        } catch (const Error& busy) {
            EXPECT_STREQ(busy.what(), "Clipboard is busy. Try the photo again.");
        }
        const auto spent = std::chrono::steady_clock::now() - start;
        EXPECT_GE(spent, 280ms);
        EXPECT_LT(spent, 1200ms);
    }
    // The earlier bitmap is still there: the failed paste changed nothing.
    back = clipboard_dib();
    back.resize(dib.size());
    EXPECT_EQ(back, dib);
}

void set_default(const std::wstring& key, const std::wstring& value) {
    RegSetKeyValueW(HKEY_CLASSES_ROOT, key.c_str(), nullptr, REG_SZ, value.c_str(),
                    static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
}

// "open": the file goes to the application registered for its type, here this program in its
// reporting role. Registered in the classes of the temporary prefix: Wine 8's shell does not
// look at the user's own (HKEY_CURRENT_USER\Software\Classes).
TEST(PhotoClipboardOnWindows, ShellOpensTheFileWithItsApplication) {
    const std::filesystem::path dir = test::make_temp_dir("photos dir");
    const std::filesystem::path report = dir / "report.txt";
    set_default(L".vvdphoto", L"VvdTest.Photo");
    set_default(L"VvdTest.Photo\\shell\\open\\command", L"\"" + test::self_path().wstring() +
                                                            L"\" --child-report \"" +
                                                            report.wstring() + L"\" \"%1\"");
    const std::filesystem::path photo = dir / "Photo-20240101-120000-0a1b2c3d.vvdphoto";
    std::ofstream(photo) << "png";

    auto clipboard = make_photo_clipboard();
    clipboard->shell_open(photo);
    std::string seen;
    for (int i = 0; i < 200 && seen.find('\0') == std::string::npos; ++i) {
        std::this_thread::sleep_for(50ms);
        std::ifstream in(report, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        seen = text.str();
    }
    EXPECT_NE(seen.find("args=" + photo.string() + std::string(1, '\0')), std::string::npos)
        << seen;

    // A file that is not there: the shell's own text, no dialog.
    try {
        clipboard->shell_open(dir / "missing.vvdphoto");
        ADD_FAILURE() << "opened";
    } catch (const Error& failure) {
        EXPECT_NE(std::string(failure.what()), "") << failure.what();
        EXPECT_EQ(std::string(failure.what()).find("%1"), std::string::npos) << failure.what();
        EXPECT_EQ(std::string(failure.what()).find("Windows error"), std::string::npos)
            << failure.what();
    }
    RegDeleteTreeW(HKEY_CLASSES_ROOT, L".vvdphoto");
    RegDeleteTreeW(HKEY_CLASSES_ROOT, L"VvdTest.Photo");
}

}  // namespace
}  // namespace vvd
