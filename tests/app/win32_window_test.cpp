/*
 * Drives a real Win32 window from a single thread and checks what the system reports about it:
 * texts, rectangles, fonts, colours, focus, scrolling, clipboard and icon. Input goes in as window
 * messages or system calls, or through the window's own setters. What the window asks for in
 * return is collected by a recording handler and compared as a list of clicks. Most tests share a
 * fixture that attaches this handler to a fresh window, while the keyboard and lifetime tests
 * build their own window. Queued messages are handled only when a test pumps them, so pumping sits
 * between an action and the check that depends on it.
 */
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

// For the messages of failed expectations.
std::ostream& operator<<(std::ostream& out, Element id) {
    // The cast is needed because a scoped enumeration has no conversion to a number of its own, so
    // the message shows the element's numeric value.
    return out << static_cast<int>(id);
}

namespace {

using test::narrow;
using test::wide;
using W = Win32Window;
using E = Element;

// One call to the handler, kept as a value so that a whole sequence can be compared with an
// expected list.
struct Click {
    Action action;
    bool checked;
    // The generated comparison covers both members, so a right action with a wrong state counts as
    // a difference.
    bool operator==(const Click&) const = default;
};

// Lives in the same namespace as Click so that argument-dependent lookup finds it when the test
// library prints a vector of clicks.
std::ostream& operator<<(std::ostream& out, const Click& click) {
    return out << "{action " << static_cast<int>(click.action) << ", " << click.checked << "}";
}

// Records what the window asks for; `fail_on` throws instead.
class RecordingHandler : public ActionHandler {
  public:
    void perform(Action action, bool checked) override {
        // The click is stored before the throw, so a failing operation still appears in the
        // record. FailingOperationIsReportedAndTheWindowGoesOn relies on this order.
        clicks.push_back({action, checked});
        if (action == fail_on) throw Error("cannot do it");
    }
    std::vector<Click> clicks;
    Action fail_on = Action::none;
};

// Reads the text back from the control itself and converts it to the narrow form the tests
// compare. The buffer holds 2047 characters and the terminator; a longer text would come back cut.
// The returned length sets the string's size, so an empty control gives an empty string.
std::string text_of(HWND window) {
    wchar_t buffer[2048] = {};
    const int n = GetWindowTextW(window, buffer, static_cast<int>(std::size(buffer)));
    return narrow(std::wstring(buffer, static_cast<std::size_t>(n)));
}

// A rectangle in the frame's client coordinates.
RECT frame_rect(const W& window, HWND element) {
    RECT rect{};
    GetWindowRect(element, &rect);
    // Passing 2 makes the call treat the rectangle as two points, its top left and bottom right
    // corners. The result follows scrolling: an element moved above the visible area has a
    // negative top.
    MapWindowPoints(HWND_DESKTOP, window.handle(), reinterpret_cast<POINT*>(&rect), 2);
    return rect;
}

// Whether the element shows once the frame does (the tests leave the frame hidden).
bool shown(const W& window, HWND element) {
    // Reads the style bit of the element and of each parent below the frame. IsWindowVisible would
    // not do here, because it also looks at the frame and so answers no for everything in a hidden
    // one.
    for (HWND at = element; at != nullptr && at != window.handle(); at = GetParent(at)) {
        if ((GetWindowLongPtrW(at, GWL_STYLE) & WS_VISIBLE) == 0) return false;
    }
    // A null element skips the loop, and this makes it count as not shown.
    return element != nullptr;
}

// Screen coordinates are enough here, since a difference between top and bottom does not depend on
// the origin.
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
    // GetClientRect leaves the scroll bar out, so outer width minus client width is borders plus
    // bar. Taking the bar off again leaves the borders: with an outer width of 656, a client of
    // 623 and a bar of 17, that is 16, and a wanted width of 600 gives a frame 616 wide. The sizes
    // are plain pixels, not scaled by DPI, and the sum holds only while the vertical bar is
    // showing.
    const int bar = GetSystemMetrics(SM_CXVSCROLL);
    SetWindowPos(window.handle(), nullptr, 0, 0,
                 width + (outer.right - outer.left) - client.right - bar,
                 height + (outer.bottom - outer.top) - client.bottom, SWP_NOMOVE | SWP_NOZORDER);
    pump();
}

// Gives each test its own window with a recording handler attached, without showing the frame.
// Tests that need it visible call show themselves.
class Win32WindowTest : public ::testing::Test {
  protected:
    void SetUp() override {
        window_.attach(handler_);
        pump();
    }
    // Messages still queued for the thread are handled while this test's window and handler exist,
    // because the members are destroyed only after TearDown.
    void TearDown() override { pump(); }

    HWND item(E id) { return window_.control(id); }

    W window_;
    RecordingHandler handler_;
    // A reference into the handler, not a copy: it sees every new click, and clearing it clears
    // the record. It is declared after handler_ because it binds to a member of it.
    std::vector<Click>& clicks_ = handler_.clicks;
};

TEST_F(Win32WindowTest, ShowsEveryElementWithItsText) {
    // The computer name is left out because its text depends on the machine;
    // ComputerNameStartsWithTheHostName covers it.
    const struct {
        E id;
        std::string text;
    } cases[] = {
        {E::heading, "Vivavivodo"},
        {E::tagline, "Your computer, connected to your account."},
        {E::identity, "This computer is not registered yet."},
        {E::email_label, "Account email"},
        {E::password_label, "Your password"},
        {E::otp_label, "Authenticator / recovery code (if enabled)"},
        {E::computer_name_label, "Computer name"},
        {E::email, ""},
        {E::password, ""},
        {E::otp, ""},
        {E::register_button, "Register this computer"},
        {E::open_account, "Open account / my devices"},
        {E::reset, "Register again / switch account"},
        {E::unattended, "Allow my account to connect without local approval"},
        {E::autostart, "Start when I sign in to Windows / Mac"},
        {E::auto_update, "Install verified updates automatically when idle"},
        {E::update_status, "Version " + std::string(VERSION) + " \u00b7 Automatic updates enabled"},
        {E::check_updates, "Check for updates"},
        {E::start, "Start remote access"},
        {E::stop, "Stop remote access"},
        {E::automatic, "Enable automatic remote access"},
        {E::note,
         "Keep this computer on and signed in. Closing the window minimizes it while remote "
         "access is allowed. Quit stops the app."},
        {E::diagnose, "Check connection / Mac permissions"},
        {E::quit, "Quit Vivavivodo"},
    };
    for (const auto& expected : cases) {
        HWND element = item(expected.id);
        // An assertion rather than an expectation, since the checks below need a real handle.
        ASSERT_NE(element, nullptr) << expected.text;
        EXPECT_TRUE(shown(window_, element)) << expected.text;
        EXPECT_EQ(text_of(element), expected.text);
    }
    EXPECT_EQ(window_.title(), "Vivavivodo " + std::string(VERSION) + " \u2014 My computer");
    EXPECT_EQ(text_of(window_.handle()), window_.title());
}

TEST_F(Win32WindowTest, ElementsStandInTheirOrderFromTopToBottom) {
    const E order[] = {
        E::heading, E::tagline,    E::identity,  E::status,      E::login_form,    E::open_account,
        E::reset,   E::unattended, E::autostart, E::auto_update, E::update_status, E::check_updates,
        E::start,   E::stop,       E::automatic, E::note,        E::diagnose,      E::quit};
    // Each top must be at or below the bottom of the element before it, so neighbours may touch
    // but not overlap. The strict order also means that a new element has to be placed in the
    // table at its position on screen.
    int previous_bottom = 0;
    for (E id : order) {
        const RECT rect = frame_rect(window_, item(id));
        EXPECT_GE(rect.top, previous_bottom) << id;
        // 28 is the left margin at 96 DPI. At a higher DPI the margin grows, so a lower bound
        // still holds.
        EXPECT_GE(rect.left, 28) << id;
        previous_bottom = rect.bottom;
    }
}

TEST_F(Win32WindowTest, ElementsUseArialAtTheirSizes) {
    const int dpi = static_cast<int>(GetDpiForWindow(window_.handle()));
    const struct {
        E id;
        int points;
        bool bold;
    } cases[] = {
        {E::heading, 24, true},      {E::tagline, 11, false},       {E::status, 11, false},
        {E::email_label, 11, false}, {E::unattended, 11, false},    {E::note, 11, false},
        {E::email, 12, false},       {E::password, 12, false},      {E::register_button, 12, false},
        {E::quit, 12, false},        {E::update_status, 11, false},
    };
    for (const auto& expected : cases) {
        auto font = reinterpret_cast<HFONT>(SendMessageW(item(expected.id), WM_GETFONT, 0, 0));
        ASSERT_NE(font, nullptr) << expected.id;
        LOGFONTW description{};
        ASSERT_NE(GetObjectW(font, sizeof description, &description), 0);
        EXPECT_EQ(std::wstring(description.lfFaceName), L"Arial") << expected.id;
        // A negative height asks for character height without internal leading, which is how point
        // sizes are given. At 96 DPI, 11 points come to 14.67 and round to -15, 12 points give -16
        // and 24 points give -32.
        EXPECT_EQ(description.lfHeight, -MulDiv(expected.points, dpi, 72)) << expected.id;
        EXPECT_EQ(description.lfWeight >= FW_BOLD, expected.bold) << expected.id;
    }
}

TEST_F(Win32WindowTest, LabelsAreLightOnTheDarkBackground) {
    // A memory context is enough, because nothing is drawn: the message only sets colours in it
    // and returns a brush.
    HDC context = CreateCompatibleDC(nullptr);
    for (E id : {E::tagline, E::status, E::email_label, E::update_status}) {
        // Black on white is set before each request, so the colours read afterwards can only come
        // from the answer and not from the label before.
        SetTextColor(context, RGB(0, 0, 0));
        SetBkColor(context, RGB(255, 255, 255));
        // Windows sends this message to a control's direct parent, so the test asks the same
        // window instead of assuming that it is the frame.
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

// Plays the part of Windows for an owner-drawn button: it fills in a draw request and sends it to
// the box's parent, with a bitmap as the target. This works without the frame being on screen, and
// leaves nothing selected or allocated behind.
BoxPixels draw_box(HWND box) {
    RECT area{};
    GetClientRect(box, &area);
    HDC screen = GetDC(nullptr);
    HDC context = CreateCompatibleDC(screen);
    // Made from the screen's context, not the memory one. A new memory context holds a one-pixel
    // monochrome bitmap, and a bitmap compatible with that would lose the colours.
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
    // The right edge of a rectangle is exclusive, so the last column is area.right - 1. For the
    // box, 13 / 2 is integer division, which puts the sample at x = 7, halfway down.
    const BoxPixels pixels{GetPixel(context, area.right - 1, 0),
                           GetPixel(context, 1 + 13 / 2, area.bottom / 2)};
    // The bitmap has to be selected out before it is deleted, as a bitmap still selected into a
    // context cannot be deleted.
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
    HWND box = item(E::autostart);
    for (const auto& expected : cases) {
        // Both the tick and the hover are set anew for each row, so no row depends on the one
        // before it. The mouse messages go straight to the box, and the real pointer does not
        // matter.
        SendMessageW(box, BM_SETCHECK, expected.checked ? BST_CHECKED : BST_UNCHECKED, 0);
        SendMessageW(box, expected.hot ? WM_MOUSEMOVE : WM_MOUSELEAVE, 0, MAKELPARAM(2, 2));
        const BoxPixels pixels = draw_box(box);
        EXPECT_EQ(pixels.background, expected.background) << expected.checked << expected.hot;
        EXPECT_EQ(pixels.box, expected.box) << expected.checked << expected.hot;
    }
}

TEST_F(Win32WindowTest, ComputerNameStartsWithTheHostName) {
    wchar_t name[256] = {};
    // Goes in as the buffer's capacity and comes back as the name's length without the terminator,
    // which is why it can size the string below.
    DWORD size = 256;
    ASSERT_TRUE(GetComputerNameExW(ComputerNameDnsHostname, name, &size));
    EXPECT_EQ(text_of(item(E::computer_name)), narrow(std::wstring(name, size)));
    EXPECT_FALSE(text_of(item(E::computer_name)).empty());
}

TEST_F(Win32WindowTest, ControllerTextsAppearInTheirLines) {
    using Setter = void (W::*)(const std::string&);
    // The samples cover what a conversion between UTF-8 and UTF-16 may lose: accents, CJK, a
    // character that needs a surrogate pair, markup signs and a line break. The last row sets an
    // empty status over a longer one, so old text must not linger.
    const struct {
        Setter set;
        E id;
        std::string text;
    } cases[] = {
        {&W::set_status, E::status, "ONLINE \u2014 Ready for remote access."},
        {&W::set_status, E::status, "Error: caf\u00e9 & <b>bold</b> \u65e5\u672c \U0001F600"},
        {&W::set_identity, E::identity, "Desk  \u00b7  ID 42\nuser@example.test"},
        {&W::set_update_status, E::update_status, "Version 2.7.3 ready \u00b7 installing"},
        {&W::set_status, E::status, ""},
    };
    for (const auto& expected : cases) {
        (window_.*expected.set)(expected.text);
        EXPECT_EQ(text_of(item(expected.id)), expected.text);
    }
    // A stray byte does not lose the rest of the text.
    window_.set_status("bad \xff byte");
    // The invalid byte becomes one U+FFFD replacement character, and the words on both sides of it
    // stay.
    EXPECT_EQ(text_of(item(E::status)), "bad \ufffd byte");
}

TEST_F(Win32WindowTest, LoginFormHidesAndReturnsToItsPlace) {
    // Positions are taken before the form is hidden, one above it and one below. The status must
    // not move at all. If the form spans 200 to 500, a button at 510 has to go to 210 and later
    // return to 510.
    const RECT status_before = frame_rect(window_, item(E::status));
    const RECT account_before = frame_rect(window_, item(E::open_account));
    const RECT form = frame_rect(window_, item(E::login_form));
    EXPECT_TRUE(shown(window_, item(E::email)));

    window_.set_login_form_visible(false);
    pump();
    EXPECT_FALSE(shown(window_, item(E::login_form)));
    EXPECT_FALSE(shown(window_, item(E::password)));
    EXPECT_FALSE(shown(window_, item(E::register_button)));
    EXPECT_EQ(frame_rect(window_, item(E::status)).top, status_before.top);
    // What followed the form moves up by the form's height.
    EXPECT_EQ(frame_rect(window_, item(E::open_account)).top,
              account_before.top - (form.bottom - form.top));

    window_.set_login_form_visible(true);
    pump();
    EXPECT_TRUE(shown(window_, item(E::email)));
    EXPECT_TRUE(shown(window_, item(E::register_button)));
    EXPECT_EQ(frame_rect(window_, item(E::open_account)).top, account_before.top);
    EXPECT_EQ(frame_rect(window_, item(E::login_form)).top, form.top);
}

TEST_F(Win32WindowTest, RegisterAndStartFollowTheController) {
    const struct {
        void (W::*set)(bool);
        E id;
    } cases[] = {{&W::set_register_enabled, E::register_button}, {&W::set_start_enabled, E::start}};
    for (const auto& button : cases) {
        // Both buttons must start out enabled; otherwise the switch to disabled would prove
        // nothing.
        EXPECT_TRUE(IsWindowEnabled(item(button.id)));
        (window_.*button.set)(false);
        EXPECT_FALSE(IsWindowEnabled(item(button.id)));
        (window_.*button.set)(true);
        EXPECT_TRUE(IsWindowEnabled(item(button.id)));
    }
}

TEST_F(Win32WindowTest, LoginFieldsReturnWhatWasTyped) {
    // The values hold umlauts, an inner space and a character outside the basic plane, so a field
    // that trims or narrows its text would show up.
    SetWindowTextW(item(E::email), wide("j\u00fcrgen@example.test").c_str());
    SetWindowTextW(item(E::password), wide("p\u00e4ss w\u00f6rd \U0001F511").c_str());
    SetWindowTextW(item(E::otp), L"123456");
    SetWindowTextW(item(E::computer_name), wide("B\u00fcro-PC").c_str());
    const LoginFields fields = window_.login_fields();
    EXPECT_EQ(fields.email, "j\u00fcrgen@example.test");
    EXPECT_EQ(fields.password, "p\u00e4ss w\u00f6rd \U0001F511");
    EXPECT_EQ(fields.otp, "123456");
    EXPECT_EQ(fields.computer_name, "B\u00fcro-PC");

    // Only the password and the one-time code go. The email and the computer name stay, so the
    // person need not type them again.
    window_.clear_secret_fields();
    const LoginFields cleared = window_.login_fields();
    EXPECT_EQ(cleared.password, "");
    EXPECT_EQ(cleared.otp, "");
    EXPECT_EQ(cleared.email, "j\u00fcrgen@example.test");
    EXPECT_EQ(cleared.computer_name, "B\u00fcro-PC");
}

TEST_F(Win32WindowTest, PasswordFieldIsMaskedWithBullets) {
    HWND password = item(E::password);
    EXPECT_NE(GetWindowLongPtrW(password, GWL_STYLE) & ES_PASSWORD, 0);
    // The style alone does not tell which character is drawn, so the mask is asked for separately.
    // U+2022 is the bullet.
    EXPECT_EQ(SendMessageW(password, EM_GETPASSWORDCHAR, 0, 0), 0x2022);
    for (E other : {E::email, E::otp, E::computer_name}) {
        EXPECT_EQ(GetWindowLongPtrW(item(other), GWL_STYLE) & ES_PASSWORD, 0) << other;
    }
}

TEST_F(Win32WindowTest, OptionsTickTheirBoxes) {
    auto ticked = [this](E id) { return SendMessageW(item(id), BM_GETCHECK, 0, 0) == BST_CHECKED; };
    // All three boxes start ticked, before any options have been set.
    EXPECT_TRUE(ticked(E::unattended) && ticked(E::autostart) && ticked(E::auto_update));
    // Each option is on alone once, so a setter that mixed up two boxes would fail in one of these
    // rows.
    const Options cases[] = {
        {false, false, false}, {true, false, false}, {false, true, false},
        {false, false, true},  {true, true, true},
    };
    for (const Options& options : cases) {
        window_.set_options(options);
        EXPECT_EQ(ticked(E::unattended), options.unattended);
        EXPECT_EQ(ticked(E::autostart), options.autostart);
        EXPECT_EQ(ticked(E::auto_update), options.auto_update);
    }
    EXPECT_TRUE(clicks_.empty()) << "the controller's own changes are no user action";
}

TEST_F(Win32WindowTest, ButtonsAndBoxesAskForTheirOperation) {
    // Fixes the starting ticks so that the states expected below can be worked out: unattended
    // goes from on to off and, at its second click, on again; autostart goes from off to on;
    // auto_update goes from on to off.
    window_.set_options({true, false, true});
    const std::pair<E, Action> buttons[] = {{E::register_button, Action::enroll},
                                            {E::open_account, Action::open_account},
                                            {E::reset, Action::reset_device},
                                            {E::check_updates, Action::check_updates},
                                            {E::start, Action::start},
                                            {E::stop, Action::stop},
                                            {E::automatic, Action::enable_automatic},
                                            {E::diagnose, Action::diagnose},
                                            {E::quit, Action::quit}};
    std::vector<Click> expected;
    for (const auto& [id, action] : buttons) {
        // BM_CLICK is sent, so the handler has run by the time the call returns and the record
        // keeps the order of the table. Plain buttons have no state and pass false.
        SendMessageW(item(id), BM_CLICK, 0, 0);
        expected.push_back({action, false});
    }
    // A box passes its new state.
    for (E id : {E::unattended, E::autostart, E::auto_update, E::unattended}) {
        SendMessageW(item(id), BM_CLICK, 0, 0);
        pump();
    }
    expected.push_back({Action::unattended, false});
    expected.push_back({Action::autostart, true});
    expected.push_back({Action::auto_update, false});
    expected.push_back({Action::unattended, true});
    EXPECT_EQ(clicks_, expected);
    EXPECT_EQ(SendMessageW(item(E::autostart), BM_GETCHECK, 0, 0), BST_CHECKED);
}

TEST_F(Win32WindowTest, FailingOperationIsReportedAndTheWindowGoesOn) {
    handler_.fail_on = Action::start;
    // The report goes to the standard error stream, so capturing starts before the click that
    // fails.
    testing::internal::CaptureStderr();
    SendMessageW(item(E::start), BM_CLICK, 0, 0);
    // A second click after the failure shows that the exception stopped inside the window's
    // callback and that later messages still reach the handler.
    SendMessageW(item(E::stop), BM_CLICK, 0, 0);
    const std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_NE(errors.find("Exception in window callback: cannot do it"), std::string::npos)
        << errors;
    EXPECT_EQ(clicks_, (std::vector<Click>{{Action::start, false}, {Action::stop, false}}));
}

// The person's close (the close box, Alt+F4, the taskbar) may only minimise; a WM_CLOSE without
// it comes from another program (taskkill without /F, an installer) that wants the program to
// end. Either way the controller decides and the window stays until it says so.
TEST_F(Win32WindowTest, ClosingByThePersonAndByAnotherProgramAskForDifferentThings) {
    // By default Windows turns this command into a WM_CLOSE. The exact list checks that the window
    // handles it itself, since passing it on would add a quit after the close.
    SendMessageW(window_.handle(), WM_SYSCOMMAND, SC_CLOSE, 0);
    EXPECT_EQ(clicks_, (std::vector<Click>{{Action::close, false}}));
    EXPECT_TRUE(IsWindow(window_.handle()));

    // Clears the first click so that the next comparison sees only what WM_CLOSE causes.
    clicks_.clear();
    SendMessageW(window_.handle(), WM_CLOSE, 0, 0);
    EXPECT_EQ(clicks_, (std::vector<Click>{{Action::quit, false}}));
    EXPECT_TRUE(IsWindow(window_.handle()));

    window_.minimise();
    EXPECT_TRUE(IsIconic(window_.handle()));
}

// Windows may end the process once WM_ENDSESSION is answered, so the end runs before.
TEST_F(Win32WindowTest, SessionEndIsAgreedToAndEndsTheProgramBeforeTheAnswer) {
    int ended = 0;
    window_.on_session_end([&] { ++ended; });
    // The last column is the running count after each row, not the calls made by that row. Being
    // asked whether the session may end changes nothing; only WM_ENDSESSION with a true wparam
    // raises it from 0 to 1.
    const struct {
        UINT message;
        WPARAM wparam;
        LPARAM lparam;
        LRESULT answer;
        int ended;
    } cases[] = {
        {WM_QUERYENDSESSION, 0, 0, TRUE, 0},
        {WM_QUERYENDSESSION, 0, ENDSESSION_CLOSEAPP, TRUE, 0},
        // Another program refused: the session goes on, and so does this one.
        {WM_ENDSESSION, FALSE, 0, 0, 0},
        {WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF, 0, 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SendMessageW(window_.handle(), c.message, c.wparam, c.lparam), c.answer)
            << c.message << " " << c.wparam;
        // SendMessageW returns only once the message is answered, so a count already raised here
        // shows that the callback ran before the answer and was not put off to the message loop.
        EXPECT_EQ(ended, c.ended) << c.message << " " << c.wparam;
    }
    EXPECT_TRUE(clicks_.empty()) << "no close, no quit: the session's end is its own";
}

// A person who types as soon as the window opens types into the field that waits for it.
TEST(Win32WindowKeyboard, StartsInTheFirstEmptyFieldAndFollowsTheForm) {
    W window;
    // As the controller leaves it before the window shows: the record is still loading.
    window.set_register_enabled(false);
    window.show();
    pump();
    EXPECT_EQ(GetFocus(), window.control(E::email));

    // Registered: the form goes, and the keyboard with it to the first control left.
    window.set_login_form_visible(false);
    pump();
    EXPECT_EQ(GetFocus(), window.control(E::open_account));

    // Another window in front and back again: the keyboard returns where it was.
    window.set_login_form_visible(true);
    // The button was disabled at the start of the test. It is enabled again here so that it can
    // hold the keyboard further down.
    window.set_register_enabled(true);
    SetFocus(window.control(E::otp));
    SendMessageW(window.handle(), WM_ACTIVATE, WA_INACTIVE, 0);
    // Takes the focus away by hand after the window was told that it is inactive. Finding it in
    // the same field after activation then means that the window remembered the field.
    SetFocus(nullptr);
    SendMessageW(window.handle(), WM_ACTIVATE, WA_ACTIVE, 0);
    EXPECT_EQ(GetFocus(), window.control(E::otp));

    // A disabled button cannot keep it: the first empty field takes it.
    SetWindowTextW(window.control(E::email), L"a@example.test");
    SetFocus(window.control(E::register_button));
    window.set_register_enabled(false);
    EXPECT_FALSE(IsWindowEnabled(window.control(E::register_button)));
    EXPECT_EQ(GetFocus(), window.control(E::password));
}

TEST(Win32WindowKeyboard, TabWalksTheControlsAndScrollsThemIntoView) {
    W window;
    window.show();
    // A size at which the content does not fit, so the walk from the first field to the last
    // button cannot succeed without scrolling.
    set_client_size(window, 600, 650);
    SetForegroundWindow(window.handle());
    SetFocus(window.control(E::email));
    pump();
    ASSERT_EQ(GetFocus(), window.control(E::email));
    // The tab order that users get. Labels are absent because they take no focus.
    const E order[] = {E::password,     E::otp,           E::computer_name, E::register_button,
                       E::open_account, E::reset,         E::unattended,    E::autostart,
                       E::auto_update,  E::check_updates, E::start,         E::stop,
                       E::automatic,    E::diagnose,      E::quit};
    RECT client{};
    GetClientRect(window.handle(), &client);
    for (E expected : order) {
        // Posted rather than sent, because moving between controls with Tab is done by the message
        // loop. A sent message would go straight to the control's window procedure and bypass it.
        PostMessageW(GetFocus(), WM_KEYDOWN, VK_TAB, 0);
        pump();
        // Stops at the first wrong step: each Tab starts from the control that has the focus, so
        // the rest of the walk would be off as well.
        ASSERT_EQ(GetFocus(), window.control(expected)) << expected;
        const RECT rect = frame_rect(window, window.control(expected));
        EXPECT_GE(rect.top, 0) << expected;
        EXPECT_LE(rect.bottom, client.bottom) << expected;
    }
    // Space on a focused box toggles it, as a click does.
    RecordingHandler handler;
    // The handler comes in only after the walk, so the record starts with the key press tested
    // here.
    window.attach(handler);
    SetFocus(window.control(E::autostart));
    PostMessageW(GetFocus(), WM_KEYDOWN, VK_SPACE, 0);
    // A button acts when Space is released, so both halves of the key press are needed. Autostart
    // begins ticked, and the toggle therefore reports false.
    PostMessageW(GetFocus(), WM_KEYUP, VK_SPACE, 0);
    pump();
    EXPECT_EQ(handler.clicks, (std::vector<Click>{{Action::autostart, false}}));
}

TEST(Win32WindowLifetime, DestroyEndsTheLoopAndLaterChangesAreHarmless) {
    W window;
    window.show();
    EXPECT_TRUE(IsWindowVisible(window.handle()));
    window.hide();
    EXPECT_FALSE(IsWindowVisible(window.handle()));
    // The handles are kept from before destroy, because the window itself gives a null handle
    // afterwards.
    HWND frame = window.handle();
    HWND status = window.control(E::status);
    window.destroy();
    EXPECT_FALSE(IsWindow(frame));
    EXPECT_FALSE(IsWindow(status));
    EXPECT_EQ(window.handle(), nullptr);
    // The controller may still send changes after the frame is gone. They must be ignored, and
    // reading the fields must give empty text.
    window.set_status("after the end");
    window.set_login_form_visible(false);
    window.set_options({false, false, false});
    EXPECT_EQ(window.login_fields().email, "");
    // Returns at once only because destroy left a quit message in the thread's queue. Pumping
    // before this line could take that message out and leave the loop waiting.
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

    // 200 by 200 is far below the minimum, so the frame has to refuse it and stop at 600 by 650,
    // scaled in the same way.
    SetWindowPos(window_.handle(), nullptr, 0, 0, 200, 200, SWP_NOMOVE | SWP_NOZORDER);
    GetClientRect(window_.handle(), &client);
    EXPECT_EQ(client.right + bar, MulDiv(600, dpi, 96));
    EXPECT_EQ(client.bottom, MulDiv(650, dpi, 96));
}

TEST_F(Win32WindowTest, LabelsRewrapWithTheWindowAndNothingScrollsSideways) {
    HWND status = item(E::status);
    // A line that just fits the label's 550 pixels at the start and not the narrower window.
    HDC context = GetDC(status);
    HGDIOBJ previous =
        SelectObject(context, reinterpret_cast<HFONT>(SendMessageW(status, WM_GETFONT, 0, 0)));
    std::wstring line = L"Connection ended:";
    SIZE size{};
    // Captures by reference, so each call measures the line as it has grown so far.
    auto width = [&] {
        GetTextExtentPoint32W(context, line.c_str(), static_cast<int>(line.size()), &size);
        return static_cast<int>(size.cx);
    };
    while (width() < 500) line += L" retry";
    // The space gives the label a place to break. The narrow letters added after it bring the
    // width just past 546 in small steps, which a wider letter could overshoot.
    line += L" ";
    while (width() <= 546) line += L"i";
    SelectObject(context, previous);
    ReleaseDC(status, context);
    ASSERT_LE(width(), 550);

    window_.set_status(narrow(line));
    pump();
    const int one_line = height_of(status);
    // The window loses 40 pixels against its starting width of 640, more than the line has to
    // spare, so the label needs a second row. Widening it again must give back exactly the first
    // height.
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
    for (E id : {E::heading, E::tagline, E::status, E::login_form, E::open_account, E::unattended,
                 E::note, E::quit}) {
        // The same 28 pixel margin as on the left has to stay free on the right.
        EXPECT_LE(frame_rect(window_, item(id)).right, client.right - 28) << id;
    }
}

TEST_F(Win32WindowTest, AtTheMinimumSizeEverythingIsReachedByScrolling) {
    set_client_size(window_, 600, 650);
    RECT client{};
    GetClientRect(window_.handle(), &client);
    // A precondition: if the last button were already in view, scrolling to it would prove
    // nothing.
    ASSERT_GT(frame_rect(window_, item(E::quit)).bottom, client.bottom);

    SendMessageW(window_.handle(), WM_VSCROLL, SB_BOTTOM, 0);
    const RECT quit = frame_rect(window_, item(E::quit));
    EXPECT_LE(quit.bottom, client.bottom);
    EXPECT_GE(quit.top, 0);
    // Ties the reported scroll position to where things really stand. With the position at 200,
    // the heading, normally at 28, has to be at -172.
    EXPECT_EQ(frame_rect(window_, item(E::heading)).top,
              28 - GetScrollPos(window_.handle(), SB_VERT));

    SendMessageW(window_.handle(), WM_VSCROLL, SB_TOP, 0);
    EXPECT_EQ(GetScrollPos(window_.handle(), SB_VERT), 0);
    EXPECT_EQ(frame_rect(window_, item(E::heading)).top, 28);
}

TEST_F(Win32WindowTest, MouseWheelScrollsFromAnyElement) {
    set_client_size(window_, 600, 650);
    const HWND targets[] = {window_.handle(), item(E::email), item(E::note)};
    for (HWND target : targets) {
        // Back to the top for each target, so that a position left by the previous one cannot make
        // the check pass.
        SendMessageW(window_.handle(), WM_VSCROLL, SB_TOP, 0);
        // The wheel movement is in the high word, and a negative value turns towards the person,
        // which scrolls down.
        SendMessageW(target, WM_MOUSEWHEEL, MAKEWPARAM(0, -WHEEL_DELTA), 0);
        EXPECT_GT(GetScrollPos(window_.handle(), SB_VERT), 0) << target;
        // Four notches up after one down is more than the way back, so the position has to stop at
        // 0 and not go below it.
        SendMessageW(target, WM_MOUSEWHEEL, MAKEWPARAM(0, 4 * WHEEL_DELTA), 0);
        EXPECT_EQ(GetScrollPos(window_.handle(), SB_VERT), 0);
    }
}

TEST_F(Win32WindowTest, FocusBringsAControlIntoView) {
    window_.show();
    set_client_size(window_, 600, 650);
    // The targets alternate between the lower and the upper part of the content, so the view has
    // to move in both directions and not just down.
    const struct { E id; } cases[] = {{E::quit}, {E::email}, {E::automatic}, {E::heading}};
    RECT client{};
    GetClientRect(window_.handle(), &client);
    for (const auto& target : cases) {
        // A label takes no focus; the view goes back to the top for it.
        if (target.id == E::heading) {
            SendMessageW(window_.handle(), WM_VSCROLL, SB_TOP, 0);
        } else {
            SetFocus(item(target.id));
        }
        pump();
        const RECT rect = frame_rect(window_, item(target.id));
        EXPECT_GE(rect.top, 0) << target.id;
        EXPECT_LE(rect.bottom, client.bottom) << target.id;
    }
}

TEST_F(Win32WindowTest, NewDpiScalesFontsGapsAndSizes) {
    const int heading_before = height_of(item(E::heading));
    RECT outer{};
    GetWindowRect(window_.handle(), &outer);
    // Windows sends a suggested frame rectangle with a DPI change. This one keeps the top left
    // corner and doubles both sides, as going from 96 to 192 DPI would.
    RECT suggested{outer.left, outer.top, outer.left + 2 * (outer.right - outer.left),
                   outer.top + 2 * (outer.bottom - outer.top)};
    SendMessageW(window_.handle(), WM_DPICHANGED, MAKEWPARAM(192, 192),
                 reinterpret_cast<LPARAM>(&suggested));
    pump();
    // The margin of 28 doubles to 56. Text height does not scale exactly, since glyph metrics are
    // rounded, so the heading is allowed 4 pixels either way.
    EXPECT_EQ(frame_rect(window_, item(E::heading)).left, 56);
    EXPECT_EQ(frame_rect(window_, item(E::heading)).top, 56);
    EXPECT_GE(height_of(item(E::heading)), 2 * heading_before - 4);
    EXPECT_LE(height_of(item(E::heading)), 2 * heading_before + 4);

    // The minimum size scales too.
    SetWindowPos(window_.handle(), nullptr, 0, 0, 300, 300, SWP_NOMOVE | SWP_NOZORDER);
    RECT client{};
    GetClientRect(window_.handle(), &client);
    // Twice the minimum of 600 by 650 at 96 DPI.
    EXPECT_EQ(client.right + GetSystemMetrics(SM_CXVSCROLL), 1200);
    EXPECT_EQ(client.bottom, 1300);
}

TEST_F(Win32WindowTest, ClipboardCarriesUnicodeTextBothWays) {
    // The second sample checks that a line break comes back unchanged. The empty one has to be
    // stored as a text of length zero, which is not the same as a clipboard without text.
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
    // The text is copied while the memory is locked. The handle belongs to the clipboard, so it is
    // unlocked but not freed.
    EXPECT_EQ(std::wstring(static_cast<const wchar_t*>(GlobalLock(data))), L"\u00e9t\u00e9");
    GlobalUnlock(data);
    CloseClipboard();
}

TEST_F(Win32WindowTest, ClipboardWithoutTextIsAFailure) {
    ASSERT_TRUE(OpenClipboard(nullptr));
    EmptyClipboard();
    // Closed before the window is asked, since it has to open the clipboard itself.
    CloseClipboard();
    try {
        (void)window_.clipboard_text();
        // Reached only if nothing was thrown. The failure is caught by hand instead of with a
        // throw check because its message matters too.
        FAIL() << "no failure";
    } catch (const Error& failure) {
        EXPECT_STREQ(failure.what(), "The clipboard holds no text");
    }
}

TEST_F(Win32WindowTest, IconComesFromPngBytesAndBadBytesKeepTheDefault) {
    // Asks the frame for its current icon handle, so a change of icon shows as a different value.
    auto icon = [this] { return SendMessageW(window_.handle(), WM_GETICON, ICON_BIG, 0); };
    const LRESULT before = icon();
    const std::vector<std::uint8_t> junk = {0x89, 'P', 'N', 'G', 1, 2, 3};
    EXPECT_FALSE(window_.set_icon_png(junk));
    EXPECT_FALSE(window_.set_icon_png({}));
    // Neither the junk nor an empty input may touch the icon, so the handle has to be the very
    // same one as before.
    EXPECT_EQ(icon(), before);

    const std::filesystem::path icon_file = test::source_dir() / "web" / "icon192.png";
    // Binary mode keeps the bytes as they are, where text mode on Windows would translate line
    // ends.
    std::ifstream file(icon_file, std::ios::binary);
    ASSERT_TRUE(file) << icon_file;
    // The extra parentheses around the first iterator keep the line from being parsed as a
    // function declaration.
    const std::vector<std::uint8_t> png((std::istreambuf_iterator<char>(file)),
                                        std::istreambuf_iterator<char>());
    EXPECT_TRUE(window_.set_icon_png(png));
    EXPECT_NE(icon(), 0);
    EXPECT_NE(icon(), before);
}

}  // namespace
}  // namespace vvd
