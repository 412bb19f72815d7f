#include "app/win32_window.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/win32_scheduler.h"
#include "core/error.h"
#include "core/version.h"
#include "support/win_test_util.h"

namespace vvd {
namespace {

using test::narrow;
using test::wide;
using W = Win32Window;

struct Click {
    W::Control control;
    bool checked;
    bool operator==(const Click&) const = default;
};

std::string text_of(HWND window) {
    wchar_t buffer[2048] = {};
    const int n = GetWindowTextW(window, buffer, static_cast<int>(std::size(buffer)));
    return narrow(std::wstring(buffer, static_cast<std::size_t>(n)));
}

// A rectangle in the frame's client coordinates.
RECT frame_rect(const W& window, HWND element) {
    RECT rect{};
    GetWindowRect(element, &rect);
    MapWindowPoints(HWND_DESKTOP, window.handle(), reinterpret_cast<POINT*>(&rect), 2);
    return rect;
}

// Whether the element shows once the frame does (the tests leave the frame hidden).
bool shown(const W& window, HWND element) {
    for (HWND at = element; at != nullptr && at != window.handle(); at = GetParent(at)) {
        if ((GetWindowLongPtrW(at, GWL_STYLE) & WS_VISIBLE) == 0) return false;
    }
    return element != nullptr;
}

int height_of(HWND element) {
    RECT rect{};
    GetWindowRect(element, &rect);
    return rect.bottom - rect.top;
}

void pump() {
    pump_pending_messages();
}

// Resizes the frame so that its client area (scroll bar included) has this size.
void set_client_size(const W& window, int width, int height) {
    RECT outer{}, client{};
    GetWindowRect(window.handle(), &outer);
    GetClientRect(window.handle(), &client);
    const int bar = GetSystemMetrics(SM_CXVSCROLL);
    SetWindowPos(window.handle(), nullptr, 0, 0,
                 width + (outer.right - outer.left) - client.right - bar,
                 height + (outer.bottom - outer.top) - client.bottom, SWP_NOMOVE | SWP_NOZORDER);
    pump();
}

class Win32WindowTest : public ::testing::Test {
  protected:
    void SetUp() override {
        window_.set_action([this](W::Control control, bool checked) {
            clicks_.push_back({control, checked});
        });
        pump();
    }
    void TearDown() override { pump(); }

    HWND item(W::Control id) { return window_.control(id); }

    W window_;
    std::vector<Click> clicks_;
};

TEST_F(Win32WindowTest, ShowsEveryElementWithItsText) {
    const struct {
        W::Control id;
        std::string text;
    } cases[] = {
        {W::HEADING, "Vivavivodo"},
        {W::TAGLINE, "Your computer, connected to your account."},
        {W::IDENTITY, "This computer is not registered yet."},
        {W::EMAIL_LABEL, "Account email"},
        {W::PASSWORD_LABEL, "Your password"},
        {W::OTP_LABEL, "Authenticator / recovery code (if enabled)"},
        {W::COMPUTER_NAME_LABEL, "Computer name"},
        {W::EMAIL, ""},
        {W::PASSWORD, ""},
        {W::OTP, ""},
        {W::REGISTER, "Register this computer"},
        {W::OPEN_ACCOUNT, "Open account / my devices"},
        {W::RESET, "Register again / switch account"},
        {W::UNATTENDED, "Allow my account to connect without local approval"},
        {W::AUTOSTART, "Start when I sign in to Windows / Mac"},
        {W::AUTO_UPDATE, "Install verified updates automatically when idle"},
        {W::UPDATE_STATUS, "Version " + std::string(VERSION) + " \u00b7 Automatic updates enabled"},
        {W::CHECK_UPDATES, "Check for updates"},
        {W::START, "Start remote access"},
        {W::STOP, "Stop remote access"},
        {W::AUTOMATIC, "Enable automatic remote access"},
        {W::NOTE,
         "Keep this computer on and signed in. Closing the window minimizes it while remote "
         "access is allowed. Quit stops the app."},
        {W::DIAGNOSE, "Check connection / Mac permissions"},
        {W::QUIT, "Quit Vivavivodo"},
    };
    for (const auto& expected : cases) {
        HWND element = item(expected.id);
        ASSERT_NE(element, nullptr) << expected.text;
        EXPECT_TRUE(shown(window_, element)) << expected.text;
        EXPECT_EQ(text_of(element), expected.text);
    }
    EXPECT_EQ(window_.title(), "Vivavivodo " + std::string(VERSION) + " \u2014 My computer");
    EXPECT_EQ(text_of(window_.handle()), window_.title());
}

TEST_F(Win32WindowTest, ElementsStandInTheirOrderFromTopToBottom) {
    const W::Control order[] = {
        W::HEADING, W::TAGLINE,    W::IDENTITY,  W::STATUS,      W::LOGIN_FORM,    W::OPEN_ACCOUNT,
        W::RESET,   W::UNATTENDED, W::AUTOSTART, W::AUTO_UPDATE, W::UPDATE_STATUS, W::CHECK_UPDATES,
        W::START,   W::STOP,       W::AUTOMATIC, W::NOTE,        W::DIAGNOSE,      W::QUIT};
    int previous_bottom = 0;
    for (W::Control id : order) {
        const RECT rect = frame_rect(window_, item(id));
        EXPECT_GE(rect.top, previous_bottom) << id;
        EXPECT_GE(rect.left, 28) << id;
        previous_bottom = rect.bottom;
    }
}

TEST_F(Win32WindowTest, ElementsUseArialAtTheirSizes) {
    const int dpi = static_cast<int>(GetDpiForWindow(window_.handle()));
    const struct {
        W::Control id;
        int points;
        bool bold;
    } cases[] = {
        {W::HEADING, 24, true},      {W::TAGLINE, 11, false},       {W::STATUS, 11, false},
        {W::EMAIL_LABEL, 11, false}, {W::UNATTENDED, 11, false},    {W::NOTE, 11, false},
        {W::EMAIL, 12, false},       {W::PASSWORD, 12, false},      {W::REGISTER, 12, false},
        {W::QUIT, 12, false},        {W::UPDATE_STATUS, 11, false},
    };
    for (const auto& expected : cases) {
        auto font = reinterpret_cast<HFONT>(SendMessageW(item(expected.id), WM_GETFONT, 0, 0));
        ASSERT_NE(font, nullptr) << expected.id;
        LOGFONTW description{};
        ASSERT_NE(GetObjectW(font, sizeof description, &description), 0);
        EXPECT_EQ(std::wstring(description.lfFaceName), L"Arial") << expected.id;
        EXPECT_EQ(description.lfHeight, -MulDiv(expected.points, dpi, 72)) << expected.id;
        EXPECT_EQ(description.lfWeight >= FW_BOLD, expected.bold) << expected.id;
    }
}

TEST_F(Win32WindowTest, LabelsAreLightOnTheDarkBackground) {
    HDC context = CreateCompatibleDC(nullptr);
    for (W::Control id : {W::TAGLINE, W::STATUS, W::EMAIL_LABEL, W::UPDATE_STATUS}) {
        SetTextColor(context, RGB(0, 0, 0));
        SetBkColor(context, RGB(255, 255, 255));
        const auto brush = reinterpret_cast<HBRUSH>(
            SendMessageW(GetParent(item(id)), WM_CTLCOLORSTATIC, reinterpret_cast<WPARAM>(context),
                         reinterpret_cast<LPARAM>(item(id))));
        LOGBRUSH fill{};
        ASSERT_NE(GetObjectW(brush, sizeof fill, &fill), 0) << id;
        EXPECT_EQ(fill.lbColor, RGB(0x11, 0x18, 0x27)) << id;
        EXPECT_EQ(GetTextColor(context), RGB(0xed, 0xf4, 0xff)) << id;
        EXPECT_EQ(GetBkColor(context), RGB(0x11, 0x18, 0x27)) << id;
    }
    DeleteDC(context);
}

// Draws a check box into a bitmap of its size and reads two pixels: the background at its right
// end and the middle of the box.
struct BoxPixels {
    COLORREF background;
    COLORREF box;
};

BoxPixels draw_box(HWND box) {
    RECT area{};
    GetClientRect(box, &area);
    HDC screen = GetDC(nullptr);
    HDC context = CreateCompatibleDC(screen);
    HBITMAP bitmap = CreateCompatibleBitmap(screen, area.right, area.bottom);
    HGDIOBJ previous = SelectObject(context, bitmap);
    DRAWITEMSTRUCT draw{};
    draw.CtlType = ODT_BUTTON;
    draw.CtlID = static_cast<UINT>(GetDlgCtrlID(box));
    draw.itemAction = ODA_DRAWENTIRE;
    draw.hwndItem = box;
    draw.hDC = context;
    draw.rcItem = area;
    SendMessageW(GetParent(box), WM_DRAWITEM, draw.CtlID, reinterpret_cast<LPARAM>(&draw));
    const BoxPixels pixels{GetPixel(context, area.right - 1, 0),
                           GetPixel(context, 1 + 13 / 2, area.bottom / 2)};
    SelectObject(context, previous);
    DeleteObject(bitmap);
    DeleteDC(context);
    ReleaseDC(nullptr, screen);
    return pixels;
}

TEST_F(Win32WindowTest, CheckBoxesDrawTheirStateAndHover) {
    const COLORREF background = RGB(0x11, 0x18, 0x27);
    const COLORREF hover = RGB(0x23, 0x30, 0x44);
    const struct {
        bool checked;
        bool hot;
        COLORREF background;
        COLORREF box;
    } cases[] = {
        {true, false, background, RGB(0x3b, 0x82, 0xf6)},
        {false, false, background, RGB(0x1f, 0x29, 0x37)},
        {true, true, hover, RGB(0x3b, 0x82, 0xf6)},
        {false, true, hover, RGB(0x1f, 0x29, 0x37)},
    };
    HWND box = item(W::AUTOSTART);
    for (const auto& expected : cases) {
        SendMessageW(box, BM_SETCHECK, expected.checked ? BST_CHECKED : BST_UNCHECKED, 0);
        SendMessageW(box, expected.hot ? WM_MOUSEMOVE : WM_MOUSELEAVE, 0, MAKELPARAM(2, 2));
        const BoxPixels pixels = draw_box(box);
        EXPECT_EQ(pixels.background, expected.background) << expected.checked << expected.hot;
        EXPECT_EQ(pixels.box, expected.box) << expected.checked << expected.hot;
    }
}

TEST_F(Win32WindowTest, ComputerNameStartsWithTheHostName) {
    wchar_t name[256] = {};
    DWORD size = 256;
    ASSERT_TRUE(GetComputerNameExW(ComputerNameDnsHostname, name, &size));
    EXPECT_EQ(text_of(item(W::COMPUTER_NAME)), narrow(std::wstring(name, size)));
    EXPECT_FALSE(text_of(item(W::COMPUTER_NAME)).empty());
}

TEST_F(Win32WindowTest, ControllerTextsAppearInTheirLines) {
    using Setter = void (W::*)(const std::string&);
    const struct {
        Setter set;
        W::Control id;
        std::string text;
    } cases[] = {
        {&W::set_status, W::STATUS, "ONLINE \u2014 Ready for remote access."},
        {&W::set_status, W::STATUS, "Error: caf\u00e9 & <b>bold</b> \u65e5\u672c \U0001F600"},
        {&W::set_identity, W::IDENTITY, "Desk  \u00b7  ID 42\nuser@example.test"},
        {&W::set_update_status, W::UPDATE_STATUS, "Version 2.7.3 ready \u00b7 installing"},
        {&W::set_status, W::STATUS, ""},
    };
    for (const auto& expected : cases) {
        (window_.*expected.set)(expected.text);
        EXPECT_EQ(text_of(item(expected.id)), expected.text);
    }
    // A stray byte does not lose the rest of the text.
    window_.set_status("bad \xff byte");
    EXPECT_EQ(text_of(item(W::STATUS)), "bad \ufffd byte");
}

TEST_F(Win32WindowTest, LoginFormHidesAndReturnsToItsPlace) {
    const RECT status_before = frame_rect(window_, item(W::STATUS));
    const RECT account_before = frame_rect(window_, item(W::OPEN_ACCOUNT));
    const RECT form = frame_rect(window_, item(W::LOGIN_FORM));
    EXPECT_TRUE(shown(window_, item(W::EMAIL)));

    window_.set_login_form_visible(false);
    pump();
    EXPECT_FALSE(shown(window_, item(W::LOGIN_FORM)));
    EXPECT_FALSE(shown(window_, item(W::PASSWORD)));
    EXPECT_FALSE(shown(window_, item(W::REGISTER)));
    EXPECT_EQ(frame_rect(window_, item(W::STATUS)).top, status_before.top);
    // What followed the form moves up by the form's height.
    EXPECT_EQ(frame_rect(window_, item(W::OPEN_ACCOUNT)).top,
              account_before.top - (form.bottom - form.top));

    window_.set_login_form_visible(true);
    pump();
    EXPECT_TRUE(shown(window_, item(W::EMAIL)));
    EXPECT_TRUE(shown(window_, item(W::REGISTER)));
    EXPECT_EQ(frame_rect(window_, item(W::OPEN_ACCOUNT)).top, account_before.top);
    EXPECT_EQ(frame_rect(window_, item(W::LOGIN_FORM)).top, form.top);
}

TEST_F(Win32WindowTest, RegisterAndStartFollowTheController) {
    const struct {
        void (W::*set)(bool);
        W::Control id;
    } cases[] = {{&W::set_register_enabled, W::REGISTER}, {&W::set_start_enabled, W::START}};
    for (const auto& button : cases) {
        EXPECT_TRUE(IsWindowEnabled(item(button.id)));
        (window_.*button.set)(false);
        EXPECT_FALSE(IsWindowEnabled(item(button.id)));
        (window_.*button.set)(true);
        EXPECT_TRUE(IsWindowEnabled(item(button.id)));
    }
}

TEST_F(Win32WindowTest, LoginFieldsReturnWhatWasTyped) {
    SetWindowTextW(item(W::EMAIL), wide("j\u00fcrgen@example.test").c_str());
    SetWindowTextW(item(W::PASSWORD), wide("p\u00e4ss w\u00f6rd \U0001F511").c_str());
    SetWindowTextW(item(W::OTP), L"123456");
    SetWindowTextW(item(W::COMPUTER_NAME), wide("B\u00fcro-PC").c_str());
    const LoginFields fields = window_.login_fields();
    EXPECT_EQ(fields.email, "j\u00fcrgen@example.test");
    EXPECT_EQ(fields.password, "p\u00e4ss w\u00f6rd \U0001F511");
    EXPECT_EQ(fields.otp, "123456");
    EXPECT_EQ(fields.computer_name, "B\u00fcro-PC");

    window_.clear_secret_fields();
    const LoginFields cleared = window_.login_fields();
    EXPECT_EQ(cleared.password, "");
    EXPECT_EQ(cleared.otp, "");
    EXPECT_EQ(cleared.email, "j\u00fcrgen@example.test");
    EXPECT_EQ(cleared.computer_name, "B\u00fcro-PC");
}

TEST_F(Win32WindowTest, PasswordFieldIsMaskedWithBullets) {
    HWND password = item(W::PASSWORD);
    EXPECT_NE(GetWindowLongPtrW(password, GWL_STYLE) & ES_PASSWORD, 0);
    EXPECT_EQ(SendMessageW(password, EM_GETPASSWORDCHAR, 0, 0), 0x2022);
    for (W::Control other : {W::EMAIL, W::OTP, W::COMPUTER_NAME}) {
        EXPECT_EQ(GetWindowLongPtrW(item(other), GWL_STYLE) & ES_PASSWORD, 0) << other;
    }
}

TEST_F(Win32WindowTest, OptionsTickTheirBoxes) {
    auto ticked = [this](W::Control id) {
        return SendMessageW(item(id), BM_GETCHECK, 0, 0) == BST_CHECKED;
    };
    EXPECT_TRUE(ticked(W::UNATTENDED) && ticked(W::AUTOSTART) && ticked(W::AUTO_UPDATE));
    const Options cases[] = {
        {false, false, false}, {true, false, false}, {false, true, false},
        {false, false, true},  {true, true, true},
    };
    for (const Options& options : cases) {
        window_.set_options(options);
        EXPECT_EQ(ticked(W::UNATTENDED), options.unattended);
        EXPECT_EQ(ticked(W::AUTOSTART), options.autostart);
        EXPECT_EQ(ticked(W::AUTO_UPDATE), options.auto_update);
    }
    EXPECT_TRUE(clicks_.empty()) << "the controller's own changes are no user action";
}

TEST_F(Win32WindowTest, ButtonsAndBoxesAskForTheirOperation) {
    window_.set_options({true, false, true});
    const W::Control buttons[] = {W::REGISTER,      W::OPEN_ACCOUNT, W::RESET,
                                  W::CHECK_UPDATES, W::START,        W::STOP,
                                  W::AUTOMATIC,     W::DIAGNOSE,     W::QUIT};
    std::vector<Click> expected;
    for (W::Control id : buttons) {
        SendMessageW(item(id), BM_CLICK, 0, 0);
        expected.push_back({id, false});
    }
    // A box passes its new state.
    for (W::Control id : {W::UNATTENDED, W::AUTOSTART, W::AUTO_UPDATE, W::UNATTENDED}) {
        SendMessageW(item(id), BM_CLICK, 0, 0);
        pump();
    }
    expected.push_back({W::UNATTENDED, false});
    expected.push_back({W::AUTOSTART, true});
    expected.push_back({W::AUTO_UPDATE, false});
    expected.push_back({W::UNATTENDED, true});
    EXPECT_EQ(clicks_, expected);
    EXPECT_EQ(SendMessageW(item(W::AUTOSTART), BM_GETCHECK, 0, 0), BST_CHECKED);
}

TEST_F(Win32WindowTest, FailingOperationIsReportedAndTheWindowGoesOn) {
    window_.set_action([this](W::Control control, bool checked) {
        clicks_.push_back({control, checked});
        if (control == W::START) throw Error("cannot start");
    });
    testing::internal::CaptureStderr();
    SendMessageW(item(W::START), BM_CLICK, 0, 0);
    SendMessageW(item(W::STOP), BM_CLICK, 0, 0);
    const std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_NE(errors.find("Exception in window callback: cannot start"), std::string::npos)
        << errors;
    EXPECT_EQ(clicks_, (std::vector<Click>{{W::START, false}, {W::STOP, false}}));
}

TEST_F(Win32WindowTest, CloseRequestGoesToTheControllerAndKeepsTheWindow) {
    SendMessageW(window_.handle(), WM_CLOSE, 0, 0);
    EXPECT_EQ(clicks_, (std::vector<Click>{{W::CLOSE_REQUEST, false}}));
    EXPECT_TRUE(IsWindow(window_.handle()));

    window_.minimise();
    EXPECT_TRUE(IsIconic(window_.handle()));
}

TEST(Win32WindowKeyboard, TabWalksTheControlsAndScrollsThemIntoView) {
    W window;
    window.show();
    set_client_size(window, 600, 650);
    SetForegroundWindow(window.handle());
    SetFocus(window.control(W::EMAIL));
    pump();
    ASSERT_EQ(GetFocus(), window.control(W::EMAIL));
    const W::Control order[] = {W::PASSWORD,     W::OTP,           W::COMPUTER_NAME, W::REGISTER,
                                W::OPEN_ACCOUNT, W::RESET,         W::UNATTENDED,    W::AUTOSTART,
                                W::AUTO_UPDATE,  W::CHECK_UPDATES, W::START,         W::STOP,
                                W::AUTOMATIC,    W::DIAGNOSE,      W::QUIT};
    RECT client{};
    GetClientRect(window.handle(), &client);
    for (W::Control expected : order) {
        PostMessageW(GetFocus(), WM_KEYDOWN, VK_TAB, 0);
        pump();
        ASSERT_EQ(GetFocus(), window.control(expected)) << expected;
        const RECT rect = frame_rect(window, window.control(expected));
        EXPECT_GE(rect.top, 0) << expected;
        EXPECT_LE(rect.bottom, client.bottom) << expected;
    }
    // Space on a focused box toggles it, as a click does.
    std::vector<Click> clicks;
    window.set_action([&](W::Control control, bool checked) {
        clicks.push_back({control, checked});
    });
    SetFocus(window.control(W::AUTOSTART));
    PostMessageW(GetFocus(), WM_KEYDOWN, VK_SPACE, 0);
    PostMessageW(GetFocus(), WM_KEYUP, VK_SPACE, 0);
    pump();
    EXPECT_EQ(clicks, (std::vector<Click>{{W::AUTOSTART, false}}));
}

TEST(Win32WindowLifetime, DestroyEndsTheLoopAndLaterChangesAreHarmless) {
    W window;
    window.show();
    EXPECT_TRUE(IsWindowVisible(window.handle()));
    window.hide();
    EXPECT_FALSE(IsWindowVisible(window.handle()));
    HWND frame = window.handle();
    HWND status = window.control(W::STATUS);
    window.destroy();
    EXPECT_FALSE(IsWindow(frame));
    EXPECT_FALSE(IsWindow(status));
    EXPECT_EQ(window.handle(), nullptr);
    window.set_status("after the end");
    window.set_login_form_visible(false);
    window.set_options({false, false, false});
    EXPECT_EQ(window.login_fields().email, "");
    EXPECT_EQ(run_message_loop(), 0);
}

TEST_F(Win32WindowTest, StartsAtItsSizeAndKeepsItsMinimum) {
    const int dpi = static_cast<int>(GetDpiForWindow(window_.handle()));
    const int bar = GetSystemMetrics(SM_CXVSCROLL);
    RECT client{};
    GetClientRect(window_.handle(), &client);
    // The client area holds the scroll bar beside it.
    EXPECT_EQ(client.right + bar, MulDiv(640, dpi, 96));
    EXPECT_EQ(client.bottom, MulDiv(690, dpi, 96));

    SetWindowPos(window_.handle(), nullptr, 0, 0, 200, 200, SWP_NOMOVE | SWP_NOZORDER);
    GetClientRect(window_.handle(), &client);
    EXPECT_EQ(client.right + bar, MulDiv(600, dpi, 96));
    EXPECT_EQ(client.bottom, MulDiv(650, dpi, 96));
}

TEST_F(Win32WindowTest, LabelsRewrapWithTheWindowAndNothingScrollsSideways) {
    HWND status = item(W::STATUS);
    // A line that just fits the label's 550 pixels at the start and not the narrower window.
    HDC context = GetDC(status);
    HGDIOBJ previous =
        SelectObject(context, reinterpret_cast<HFONT>(SendMessageW(status, WM_GETFONT, 0, 0)));
    std::wstring line = L"Connection ended:";
    SIZE size{};
    auto width = [&] {
        GetTextExtentPoint32W(context, line.c_str(), static_cast<int>(line.size()), &size);
        return static_cast<int>(size.cx);
    };
    while (width() < 500) line += L" retry";
    line += L" ";
    while (width() <= 546) line += L"i";
    SelectObject(context, previous);
    ReleaseDC(status, context);
    ASSERT_LE(width(), 550);

    window_.set_status(narrow(line));
    pump();
    const int one_line = height_of(status);
    set_client_size(window_, 600, 700);
    const int narrowed = height_of(status);
    EXPECT_GT(narrowed, one_line);
    set_client_size(window_, 640, 700);
    EXPECT_EQ(height_of(status), one_line);

    // Every element fits the client width: nothing needs a horizontal scroll.
    set_client_size(window_, 600, 650);
    RECT client{};
    GetClientRect(window_.handle(), &client);
    EXPECT_EQ(GetWindowLongPtrW(window_.handle(), GWL_STYLE) & WS_HSCROLL, 0);
    for (W::Control id : {W::HEADING, W::TAGLINE, W::STATUS, W::LOGIN_FORM, W::OPEN_ACCOUNT,
                          W::UNATTENDED, W::NOTE, W::QUIT}) {
        EXPECT_LE(frame_rect(window_, item(id)).right, client.right - 28) << id;
    }
}

TEST_F(Win32WindowTest, AtTheMinimumSizeEverythingIsReachedByScrolling) {
    set_client_size(window_, 600, 650);
    RECT client{};
    GetClientRect(window_.handle(), &client);
    ASSERT_GT(frame_rect(window_, item(W::QUIT)).bottom, client.bottom);

    SendMessageW(window_.handle(), WM_VSCROLL, SB_BOTTOM, 0);
    const RECT quit = frame_rect(window_, item(W::QUIT));
    EXPECT_LE(quit.bottom, client.bottom);
    EXPECT_GE(quit.top, 0);
    EXPECT_EQ(frame_rect(window_, item(W::HEADING)).top,
              28 - GetScrollPos(window_.handle(), SB_VERT));

    SendMessageW(window_.handle(), WM_VSCROLL, SB_TOP, 0);
    EXPECT_EQ(GetScrollPos(window_.handle(), SB_VERT), 0);
    EXPECT_EQ(frame_rect(window_, item(W::HEADING)).top, 28);
}

TEST_F(Win32WindowTest, MouseWheelScrollsFromAnyElement) {
    set_client_size(window_, 600, 650);
    const HWND targets[] = {window_.handle(), item(W::EMAIL), item(W::NOTE)};
    for (HWND target : targets) {
        SendMessageW(window_.handle(), WM_VSCROLL, SB_TOP, 0);
        SendMessageW(target, WM_MOUSEWHEEL, MAKEWPARAM(0, -WHEEL_DELTA), 0);
        EXPECT_GT(GetScrollPos(window_.handle(), SB_VERT), 0) << target;
        SendMessageW(target, WM_MOUSEWHEEL, MAKEWPARAM(0, 4 * WHEEL_DELTA), 0);
        EXPECT_EQ(GetScrollPos(window_.handle(), SB_VERT), 0);
    }
}

TEST_F(Win32WindowTest, FocusBringsAControlIntoView) {
    set_client_size(window_, 600, 650);
    const struct { W::Control id; } cases[] = {{W::QUIT}, {W::EMAIL}, {W::AUTOMATIC}, {W::HEADING}};
    RECT client{};
    GetClientRect(window_.handle(), &client);
    for (const auto& target : cases) {
        // A label takes no focus; the view goes back to the top for it.
        if (target.id == W::HEADING) {
            SendMessageW(window_.handle(), WM_VSCROLL, SB_TOP, 0);
        } else {
            SendMessageW(item(target.id), WM_SETFOCUS, 0, 0);
        }
        pump();
        const RECT rect = frame_rect(window_, item(target.id));
        EXPECT_GE(rect.top, 0) << target.id;
        EXPECT_LE(rect.bottom, client.bottom) << target.id;
    }
}

TEST_F(Win32WindowTest, NewDpiScalesFontsGapsAndSizes) {
    const int heading_before = height_of(item(W::HEADING));
    RECT outer{};
    GetWindowRect(window_.handle(), &outer);
    RECT suggested{outer.left, outer.top, outer.left + 2 * (outer.right - outer.left),
                   outer.top + 2 * (outer.bottom - outer.top)};
    SendMessageW(window_.handle(), WM_DPICHANGED, MAKEWPARAM(192, 192),
                 reinterpret_cast<LPARAM>(&suggested));
    pump();
    EXPECT_EQ(frame_rect(window_, item(W::HEADING)).left, 56);
    EXPECT_EQ(frame_rect(window_, item(W::HEADING)).top, 56);
    EXPECT_GE(height_of(item(W::HEADING)), 2 * heading_before - 4);
    EXPECT_LE(height_of(item(W::HEADING)), 2 * heading_before + 4);

    // The minimum size scales too.
    SetWindowPos(window_.handle(), nullptr, 0, 0, 300, 300, SWP_NOMOVE | SWP_NOZORDER);
    RECT client{};
    GetClientRect(window_.handle(), &client);
    EXPECT_EQ(client.right + GetSystemMetrics(SM_CXVSCROLL), 1200);
    EXPECT_EQ(client.bottom, 1300);
}

TEST_F(Win32WindowTest, ClipboardCarriesUnicodeTextBothWays) {
    const std::string texts[] = {"Gr\u00fc\u00dfe \u2014 \u65e5\u672c\u8a9e \U0001F600",
                                 "line one\r\nline two", ""};
    for (const std::string& text : texts) {
        window_.set_clipboard_text(text);
        EXPECT_EQ(window_.clipboard_text(), text);
    }
    // Other programs read it as Unicode text.
    window_.set_clipboard_text("\u00e9t\u00e9");
    ASSERT_TRUE(OpenClipboard(nullptr));
    HANDLE data = GetClipboardData(CF_UNICODETEXT);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(std::wstring(static_cast<const wchar_t*>(GlobalLock(data))), L"\u00e9t\u00e9");
    GlobalUnlock(data);
    CloseClipboard();
}

TEST_F(Win32WindowTest, ClipboardWithoutTextIsAFailure) {
    ASSERT_TRUE(OpenClipboard(nullptr));
    EmptyClipboard();
    CloseClipboard();
    try {
        (void)window_.clipboard_text();
        FAIL() << "no failure";
    } catch (const Error& failure) {
        EXPECT_STREQ(failure.what(), "The clipboard holds no text");
    }
}

TEST_F(Win32WindowTest, IconComesFromPngBytesAndBadBytesKeepTheDefault) {
    auto icon = [this] { return SendMessageW(window_.handle(), WM_GETICON, ICON_BIG, 0); };
    const LRESULT before = icon();
    const std::vector<std::uint8_t> junk = {0x89, 'P', 'N', 'G', 1, 2, 3};
    EXPECT_FALSE(window_.set_icon_png(junk));
    EXPECT_FALSE(window_.set_icon_png({}));
    EXPECT_EQ(icon(), before);

    const std::filesystem::path icon_file = test::source_dir() / "web" / "icon192.png";
    std::ifstream file(icon_file, std::ios::binary);
    ASSERT_TRUE(file) << icon_file;
    const std::vector<std::uint8_t> png((std::istreambuf_iterator<char>(file)),
                                        std::istreambuf_iterator<char>());
    EXPECT_TRUE(window_.set_icon_png(png));
    EXPECT_NE(icon(), 0);
    EXPECT_NE(icon(), before);
}

}  // namespace
}  // namespace vvd
