/*
 * Builds the program's window from the form's element list and keeps it in step with a FormState.
 * The frame holds one scrolled content panel, and the controls stand in it or in the login form's
 * panel. A click travels from the panel's procedure through command and perform to the attached
 * handler; the handler's side answers through the setters, which change texts or state and lay out
 * again where positions may change. Once the frame is destroyed its handles are null and the
 * element list is empty, so later setter calls change nothing.
 */
#include "app/win32_window.h"

#include <windows.h>
// After windows.h, whose types it uses.
#include <shellapi.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include "app/win32_clipboard.h"
#include "core/error.h"
#include "platform/windows_text/windows_text.h"

namespace vvd {
namespace {

constexpr const wchar_t* FRAME_CLASS = L"VivavivodoWindow";
constexpr const wchar_t* PANEL_CLASS = L"VivavivodoPanel";

// Control identifiers: the element's place in the form after this.
constexpr int FIRST_ID = 100;
// Pixels for one full wheel notch, before scaling to the window's DPI; the next constant is the
// same for one scroll bar line.
constexpr int WHEEL_STEP = 60;
constexpr int LINE_STEP = 20;
// Room kept around a control that scrolls into view.
constexpr int FOCUS_SPACE = 8;

// Texts reach the window from failures and the service; a stray byte must not lose the rest.
std::wstring wide_lossy(const std::string& text) {
    // The strict conversion goes first. The fallback calls MultiByteToWideChar without
    // MB_ERR_INVALID_CHARS, so invalid bytes turn into replacement characters instead of failing
    // the whole text. Its first call measures and its second fills.
    try {
        return wide(text);
    } catch (const Error&) {
        const int size =
            MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
        std::wstring out(static_cast<std::size_t>(std::max(size, 0)), L'\0');
        MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(),
                            size);
        return out;
    }
}

std::wstring window_text(HWND window) {
    if (window == nullptr) return {};
    // The buffer needs room for the terminating null, which the returned length leaves out: "abc"
    // takes 4 characters and comes back as 3. The reported length may exceed the real one, so the
    // text is cut to what was copied.
    std::wstring text(static_cast<std::size_t>(GetWindowTextLengthW(window)) + 1, L'\0');
    const int length = GetWindowTextW(window, text.data(), static_cast<int>(text.size()));
    text.resize(static_cast<std::size_t>(std::max(length, 0)));
    return text;
}

std::wstring host_name() {
    wchar_t buffer[256] = {};
    DWORD size = static_cast<DWORD>(std::size(buffer));
    // On success size no longer counts the terminating null. On failure the field that shows the
    // name starts empty.
    if (!GetComputerNameExW(ComputerNameDnsHostname, buffer, &size)) return {};
    return std::wstring(buffer, size);
}

// The owner travels as the creation parameter, which panel_proc stores with the window.
// WS_EX_CONTROLPARENT lets Tab navigation enter the panel's children. The panel has no size until
// layout places it.
HWND create_panel(HWND parent, HMENU id, Win32Window* owner) {
    HWND panel = CreateWindowExW(WS_EX_CONTROLPARENT, PANEL_CLASS, L"",
                                 WS_CHILD | WS_VISIBLE | WS_CLIPCHILDREN, 0, 0, 0, 0, parent, id,
                                 GetModuleHandleW(nullptr), owner);
    if (panel == nullptr) {
        throw Error("Cannot create the window: " + system_error_text(GetLastError()));
    }
    return panel;
}

}  // namespace

Win32Window::Win32Window() {
    // Both classes are registered once per process, and a failure shows when a window is created.
    // Neither has a background brush, so the two window procedures answer WM_ERASEBKGND
    // themselves.
    static const bool registered = [] {
        WNDCLASSEXW frame{};
        frame.cbSize = sizeof frame;
        frame.lpfnWndProc = &Win32Window::frame_proc;
        frame.hInstance = GetModuleHandleW(nullptr);
        frame.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
        frame.hIcon = LoadIconW(nullptr, reinterpret_cast<LPCWSTR>(IDI_APPLICATION));
        frame.lpszClassName = FRAME_CLASS;
        WNDCLASSEXW panel = frame;
        panel.lpfnWndProc = &Win32Window::panel_proc;
        panel.hIcon = nullptr;
        panel.lpszClassName = PANEL_CLASS;
        return RegisterClassExW(&frame) != 0 && RegisterClassExW(&panel) != 0;
    }();
    (void)registered;
    background_ = CreateSolidBrush(colour_ref(BACKGROUND_COLOUR));
    hover_ = CreateSolidBrush(colour_ref(HOVER_COLOUR));
    // The destructor does not run when the constructor throws, so the window and both brushes are
    // released here.
    try {
        build();
    } catch (...) {
        if (window_ != nullptr) DestroyWindow(window_);
        DeleteObject(background_);
        DeleteObject(hover_);
        throw;
    }
}

Win32Window::~Win32Window() {
    // The window goes before the brushes, because its messages still reach this object and may
    // paint with them until WM_NCDESTROY.
    if (window_ != nullptr) DestroyWindow(window_);
    DeleteObject(background_);
    DeleteObject(hover_);
}

void Win32Window::build() {
    title_ = wide(std::string(WINDOW_TITLE));
    const PixelSize initial = frame_size(INITIAL_WIDTH, INITIAL_HEIGHT, USER_DEFAULT_SCREEN_DPI);
    window_ = CreateWindowExW(WS_EX_CONTROLPARENT, FRAME_CLASS, title_.c_str(),
                              WS_OVERLAPPEDWINDOW | WS_VSCROLL | WS_CLIPCHILDREN, CW_USEDEFAULT,
                              CW_USEDEFAULT, initial.width, initial.height, nullptr, nullptr,
                              GetModuleHandleW(nullptr), this);
    if (window_ == nullptr) {
        throw Error("Cannot create the window: " + system_error_text(GetLastError()));
    }
    dpi_ = dpi_of(window_);
    // The monitor's DPI is known only once the window exists. It was created with the size for 96
    // DPI, so at another DPI it is resized here, before it has any controls.
    if (dpi_ != USER_DEFAULT_SCREEN_DPI) {
        const PixelSize size =
            frame_size(scaled(INITIAL_WIDTH, dpi_), scaled(INITIAL_HEIGHT, dpi_), dpi_);
        SetWindowPos(window_, nullptr, 0, 0, size.width, size.height,
                     SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    }
    content_ = create_panel(window_, nullptr, this);
    // Creation order is the Tab order.
    HWND form = nullptr;
    for (const FormElement& element : window_form()) {
        // command subtracts FIRST_ID to get the place back: element 3 has identifier 103. control
        // uses the same number as an index into elements_, so window_form must list the elements
        // in the order of their Element values without gaps.
        const int id = FIRST_ID + static_cast<int>(element.id);
        // The group has to come before its members in the list, since form is null until its panel
        // is made.
        HWND parent = element.in_login_form ? form : content_;
        HWND made = nullptr;
        if (element.kind == ElementKind::group) {
            made = form =
                create_panel(parent, reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), this);
        } else {
            made =
                create_control(parent, element, id,
                               element.host_name ? host_name() : wide(std::string(element.text)));
        }
        elements_.push_back({&element, made});
    }
    // The options hold true until the controller applies the settings.
    set_options(Options{});
    // layout measures with these fonts and hands its result to scroll_, so both are ready before
    // its first run.
    fonts_ = std::make_unique<FormFonts>(dpi_);
    apply_fonts();
    scroll_.attach(window_, content_);
    layout();
}

void Win32Window::apply_fonts() {
    for (const PlacedElement& placed : elements_) {
        apply_font(placed.window, *placed.element, *fonts_, dpi_);
    }
}

void Win32Window::layout() {
    // WM_SIZE arrives while the frame is being created, before there is a content panel. Changing
    // the scroll range can also resize the client area and send WM_SIZE from inside this method;
    // the flag turns that nested call away.
    if (window_ == nullptr || content_ == nullptr || laying_out_) return;
    laying_out_ = true;
    RECT client{};
    GetClientRect(window_, &client);
    const int margin = scaled(CONTENT_MARGIN, dpi_);
    // The content always takes the area's width, so texts rewrap and nothing scrolls sideways.
    const int inner = std::max<int>(client.right - 2 * margin, scaled(40, dpi_));
    // The column starts one margin down and a second is added below its bottom, so the content
    // height includes both.
    scroll_.set_content_height(place_column(elements_, false, state_.login_form_shown, *fonts_,
                                            dpi_, margin, margin, inner) +
                               margin);
    laying_out_ = false;
    scroll_.scroll_to(scroll_.position());
    // Every element may have moved: each repaints whole, and the gaps they left are erased.
    RedrawWindow(content_, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN);
}

HWND Win32Window::control(Element id) const {
    const auto index = static_cast<std::size_t>(id);
    // The list is empty after the frame's destruction, so callers must expect null.
    return index < elements_.size() ? elements_[index].window : nullptr;
}

// Null for a window that is not one of the form's, such as the frame itself.
const FormElement* Win32Window::element_of(HWND control) const {
    for (const PlacedElement& placed : elements_) {
        if (placed.window == control) return placed.element;
    }
    return nullptr;
}

bool Win32Window::can_hold_focus(HWND control) const {
    const FormElement* element = control != nullptr ? element_of(control) : nullptr;
    // Judged by state_ and not by the window's own flags, so apply_state can ask the same question
    // before and after a change.
    return element != nullptr && takes_focus(element->kind) && shown_in(*element, state_) &&
           enabled_in(*element, state_);
}

HWND Win32Window::first_focus_control() const {
    // The callback tells first_focus whether a field is still empty.
    const std::optional<Element> first =
        first_focus(state_, [this](Element id) { return GetWindowTextLengthW(control(id)) == 0; });
    return first ? control(*first) : nullptr;
}

bool Win32Window::restore_focus() {
    // focus_ is the control remembered when the window was last deactivated. It may have been
    // hidden or disabled since, and then the form's first choice takes its place. False means no
    // control can take the keyboard.
    HWND target = can_hold_focus(focus_) ? focus_ : first_focus_control();
    if (target == nullptr) return false;
    SetFocus(target);
    return true;
}

void Win32Window::apply_state(const FormState& next) {
    // An unchanged state ends here, so repeated setter calls cause no layout or repainting.
    if (window_ == nullptr || next == state_) return;
    // Hiding or disabling the control that has the keyboard leaves it with nobody.
    HWND focus = GetFocus();
    // Asked under the old state. For a focused button that is being disabled this gives true here
    // and false after the change, and the keyboard then moves to the first suitable control.
    const bool had_focus = can_hold_focus(focus);
    const bool form_changed = next.login_form_shown != state_.login_form_shown;
    state_ = next;
    for (const PlacedElement& placed : elements_) {
        const FormElement& element = *placed.element;
        if (element.enabled != When::always) {
            EnableWindow(placed.window, enabled_in(element, state_));
        }
        if (element.shown != When::always) {
            // SW_SHOWNA shows the control without activating it, so the focus stays where it is.
            ShowWindow(placed.window, shown_in(element, state_) ? SW_SHOWNA : SW_HIDE);
        }
    }
    // Showing or hiding the login form moves what stands below it; enabling a button moves
    // nothing.
    if (form_changed) layout();
    if (had_focus && !can_hold_focus(focus)) {
        if (HWND target = first_focus_control()) SetFocus(target);
    }
}

void Win32Window::set_text(Element id, const std::string& text) {
    HWND element = control(id);
    if (element == nullptr) return;
    // A new text may wrap to a different number of lines, so everything below it has to be placed
    // again.
    SetWindowTextW(element, wide_lossy(text).c_str());
    layout();
}

std::string Win32Window::text_of(Element id) const {
    return narrow(window_text(control(id)));
}

void Win32Window::attach(ActionHandler& handler) {
    // Not owned: the handler must live as long as the window can still report actions.
    handler_ = &handler;
}

void Win32Window::on_session_end(std::function<void()> end) {
    session_end_ = std::move(end);
}

void Win32Window::perform(Action action, bool checked) {
    if (handler_ == nullptr || action == Action::none) return;
    // This runs inside a window procedure, and an exception must not unwind through the system
    // code that called it.
    try {
        handler_->perform(action, checked);
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "Exception in window callback: %s\n", failure.what());
    }
}

void Win32Window::show() {
    if (window_ == nullptr) return;
    ShowWindow(window_, SW_SHOWNORMAL);
    // Paints at once instead of waiting for the message loop to reach WM_PAINT.
    UpdateWindow(window_);
}

void Win32Window::hide() {
    if (window_ != nullptr) ShowWindow(window_, SW_HIDE);
}

std::string Win32Window::title() const {
    // The title from build stands in once the window is gone.
    return narrow(window_ != nullptr ? window_text(window_) : title_);
}

bool Win32Window::set_icon_png(std::span<const std::uint8_t> png) {
    if (window_ == nullptr) return false;
    WindowIcons icons = WindowIcons::from_png(png);
    // An image that cannot be used leaves the present icons in place.
    if (!icons) return false;
    SendMessageW(window_, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(icons.big()));
    SendMessageW(window_, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(icons.small()));
    // Later windows of this class get it too.
    SetClassLongPtrW(window_, GCLP_HICON, reinterpret_cast<LONG_PTR>(icons.big()));
    SetClassLongPtrW(window_, GCLP_HICONSM, reinterpret_cast<LONG_PTR>(icons.small()));
    // The old ones go only now that nothing shows them.
    icons_ = std::move(icons);
    return true;
}

void Win32Window::set_status(const std::string& text) {
    set_text(Element::status, text);
}

void Win32Window::set_identity(const std::string& text) {
    set_text(Element::identity, text);
}

void Win32Window::set_update_status(const std::string& text) {
    set_text(Element::update_status, text);
}

void Win32Window::set_options(const Options& options) {
    const std::pair<Element, bool> boxes[] = {
        {Element::unattended, options.unattended},
        {Element::autostart, options.autostart},
        {Element::auto_update, options.auto_update},
    };
    for (const auto& [id, on] : boxes) {
        if (HWND box = control(id)) set_checked(box, on);
    }
}

void Win32Window::set_login_form_visible(bool visible) {
    // Each of these setters changes one field of a copy. apply_state needs the old state_ beside
    // the new one to see what changed.
    FormState next = state_;
    next.login_form_shown = visible;
    apply_state(next);
}

void Win32Window::set_register_enabled(bool enabled) {
    FormState next = state_;
    next.register_enabled = enabled;
    apply_state(next);
}

void Win32Window::set_start_enabled(bool enabled) {
    FormState next = state_;
    next.start_enabled = enabled;
    apply_state(next);
}

LoginFields Win32Window::login_fields() const {
    // The values are matched by position, so their order must follow LoginFields.
    return {text_of(Element::email), text_of(Element::password), text_of(Element::otp),
            text_of(Element::computer_name)};
}

void Win32Window::clear_secret_fields() {
    // The email and computer name stay for another attempt. Clearing an entry does not change the
    // layout, so this bypasses set_text.
    for (Element id : {Element::password, Element::otp}) {
        if (HWND entry = control(id)) SetWindowTextW(entry, L"");
    }
}

void Win32Window::minimise() {
    if (window_ != nullptr) ShowWindow(window_, SW_MINIMIZE);
}

void Win32Window::destroy() {
    // WM_NCDESTROY is handled before DestroyWindow returns, so window_ is null afterwards and a
    // second call only posts the quit message.
    if (window_ != nullptr) DestroyWindow(window_);
    PostQuitMessage(0);
}

void Win32Window::open_url(const std::string& url) {
    // wide is strict here, unlike wide_lossy: an address it cannot convert throws before anything
    // is opened.
    const auto result = reinterpret_cast<INT_PTR>(
        ShellExecuteW(window_, L"open", wide(url).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    // Values up to 32 are failures.
    if (result <= 32) throw Error("Cannot open " + url + ": " + system_error_text(GetLastError()));
}

std::string Win32Window::clipboard_text() {
    return read_clipboard_text(window_);
}

void Win32Window::set_clipboard_text(const std::string& text) {
    write_clipboard_text(window_, text);
}

void Win32Window::command(int id, unsigned code) {
    const int index = id - FIRST_ID;
    // Other identifiers arrive too: Esc in dialog navigation sends IDCANCEL, which is 2 and gives
    // -98.
    if (index < 0 || index >= static_cast<int>(elements_.size())) return;
    const PlacedElement& placed = elements_[static_cast<std::size_t>(index)];
    const bool box = placed.element->kind == ElementKind::check_box;
    // A quick second click on a drawn check box comes as a double click.
    if (code != BN_CLICKED && !(box && code == BN_DOUBLECLICKED)) return;
    bool checked = false;
    if (box) {
        // A drawn box does not toggle itself. Its mark is flipped first, so the handler receives
        // the new value.
        checked = !is_checked(placed.window);
        set_checked(placed.window, checked);
    }
    // The action may end in destroy, which empties elements_, so placed must not be used after
    // this call.
    perform(placed.element->action, checked);
}

// Controls notify their direct parent, which is a panel and not the frame, so both window
// procedures come here. True means the message is handled and result is its answer.
bool Win32Window::handle_control_message(UINT message, WPARAM wparam, LPARAM lparam,
                                         LRESULT& result) {
    switch (message) {
        case WM_CTLCOLORSTATIC: {
            auto context = reinterpret_cast<HDC>(wparam);
            SetTextColor(context, colour_ref(TEXT_COLOUR));
            SetBkColor(context, colour_ref(BACKGROUND_COLOUR));
            // The system fills behind the text with the returned brush, which still belongs to
            // this object.
            result = reinterpret_cast<LRESULT>(background_);
            return true;
        }
        case WM_CTLCOLORBTN:
            result = reinterpret_cast<LRESULT>(background_);
            return true;
        case WM_DRAWITEM:
            // A box may ask to be drawn while build has not made the fonts yet.
            if (!fonts_) return false;
            draw_check_box(reinterpret_cast<const void*>(lparam), background_, hover_,
                           fonts_->font_for(ElementKind::check_box), dpi_);
            result = TRUE;
            return true;
        case WM_MOUSEWHEEL:
            // Turning the wheel towards the user gives a negative delta and must increase the
            // position, hence the sign. At 96 DPI a delta of -120 scrolls 60 pixels down.
            // Multiplying before dividing keeps partial notches: -30 gives 15.
            scroll_.scroll_by(-GET_WHEEL_DELTA_WPARAM(wparam) * scaled(WHEEL_STEP, dpi_) /
                              WHEEL_DELTA);
            result = 0;
            return true;
        case WM_COMMAND:
            command(LOWORD(wparam), HIWORD(wparam));
            result = 0;
            return true;
        default:
            return false;
    }
}

bool Win32Window::handle_close_message(UINT message, WPARAM wparam, LRESULT& result) {
    result = 0;
    switch (message) {
        case WM_SYSCOMMAND:
            // The system uses the low four bits itself, so 0xF063 also has to count as SC_CLOSE,
            // 0xF060. The title bar's button and Alt+F4 come this way and mean Action::close.
            // Handling them here keeps the default procedure from turning them into WM_CLOSE,
            // which means Action::quit.
            if ((wparam & 0xFFF0) != SC_CLOSE) return false;
            perform(Action::close, false);
            return true;
        case WM_CLOSE:
            perform(Action::quit, false);
            return true;
        case WM_QUERYENDSESSION:
            // Nothing here waits to be saved.
            result = TRUE;
            return true;
        case WM_ENDSESSION:
            // FALSE says that the session goes on after all. Otherwise the process may be ended as
            // soon as this message returns, so the callback has to finish its work inside the
            // call.
            if (wparam != FALSE && session_end_) {
                try {
                    session_end_();
                } catch (const std::exception& failure) {
                    std::fprintf(stderr, "Ending with the session failed: %s\n", failure.what());
                }
            }
            return true;
        default:
            return false;
    }
}

LRESULT Win32Window::handle_message(UINT message, WPARAM wparam, LPARAM lparam) {
    LRESULT result = 0;
    // Messages shared with the panels come first, then the closing ones; what remains concerns the
    // frame alone.
    if (handle_control_message(message, wparam, lparam, result)) return result;
    if (handle_close_message(message, wparam, result)) return result;
    switch (message) {
        case WM_ERASEBKGND: {
            RECT area{};
            GetClientRect(window_, &area);
            FillRect(reinterpret_cast<HDC>(wparam), &area, background_);
            return 1;
        }
        case WM_SIZE:
            layout();
            return 0;
        case WM_GETMINMAXINFO: {
            auto* limits = reinterpret_cast<MINMAXINFO*>(lparam);
            // The frame as it is drawn now (borders, title, scroll bar) around the least client.
            RECT outer{};
            RECT client{};
            GetWindowRect(window_, &outer);
            GetClientRect(window_, &client);
            SCROLLBARINFO scroll_bar{};
            scroll_bar.cbSize = sizeof scroll_bar;
            // The width outside the client includes a visible scroll bar, which is taken off again
            // so that it counts as part of MIN_WIDTH. With an outer width of 616, a client of 583
            // and a bar of 17, the borders are 16 and the least frame is the scaled MIN_WIDTH plus
            // 16.
            const int bar = GetScrollBarInfo(window_, OBJID_VSCROLL, &scroll_bar)
                                ? scroll_bar.rcScrollBar.right - scroll_bar.rcScrollBar.left
                                : GetSystemMetrics(SM_CXVSCROLL);
            limits->ptMinTrackSize = {
                scaled(MIN_WIDTH, dpi_) + (outer.right - outer.left) - client.right - bar,
                scaled(MIN_HEIGHT, dpi_) + (outer.bottom - outer.top) - client.bottom};
            return 0;
        }
        case WM_DPICHANGED: {
            dpi_ = HIWORD(wparam);
            // The controls take the new fonts before the old ones go.
            auto fonts = std::make_unique<FormFonts>(dpi_);
            std::swap(fonts, fonts_);
            apply_fonts();
            fonts.reset();
            const auto* suggested = reinterpret_cast<const RECT*>(lparam);
            // The system's suggested rectangle suits the new DPI and keeps the window on the
            // monitor it is moving to.
            SetWindowPos(window_, nullptr, suggested->left, suggested->top,
                         suggested->right - suggested->left, suggested->bottom - suggested->top,
                         SWP_NOZORDER | SWP_NOACTIVATE);
            // SetWindowPos sends WM_SIZE only if the size changes, but the new fonts need a new
            // layout in either case.
            layout();
            RedrawWindow(window_, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN);
            return 0;
        }
        case WM_VSCROLL:
            scroll_.scroll_bar_request(LOWORD(wparam), scaled(LINE_STEP, dpi_));
            return 0;
        case SHOW_CONTROL_MESSAGE:
            // Focus that has moved on since (a click right after the window's activation gave
            // it to another control) would scroll the clicked control away from the pointer.
            if (GetFocus() == reinterpret_cast<HWND>(wparam)) {
                scroll_.ensure_visible(GetFocus(), scaled(FOCUS_SPACE, dpi_));
            }
            return 0;
        case WM_ACTIVATE:
            // A plain window would take the keyboard itself and leave every field without it.
            if (LOWORD(wparam) == WA_INACTIVE) {
                // The focused control is remembered for restore_focus when the window becomes
                // active again. A nonzero high word in the branch below means the window is
                // minimised, and then no control is given the keyboard.
                HWND focus = GetFocus();
                if (element_of(focus) != nullptr) focus_ = focus;
            } else if (HIWORD(wparam) == 0 && !restore_focus()) {
                return DefWindowProcW(window_, message, wparam, lparam);
            }
            return 0;
        case WM_SETFOCUS:
            // The frame received the keyboard itself, so it passes it on to a control if one can
            // take it.
            if (!restore_focus()) return DefWindowProcW(window_, message, wparam, lparam);
            return 0;
        default:
            return DefWindowProcW(window_, message, wparam, lparam);
    }
}

LRESULT CALLBACK Win32Window::frame_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_NCCREATE) {
        auto* create = reinterpret_cast<const CREATESTRUCTW*>(lparam);
        auto* owner = static_cast<Win32Window*>(create->lpCreateParams);
        // Set before CreateWindowExW returns, because the messages that follow during creation
        // already use window_. Those that come before WM_NCCREATE find no object and get the
        // default handling.
        owner->window_ = window;
        SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(owner));
    }
    auto* self = reinterpret_cast<Win32Window*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (self == nullptr || self->window_ != window) {
        return DefWindowProcW(window, message, wparam, lparam);
    }
    if (message == WM_NCDESTROY) {
        // The controls are gone with it; later calls of the controller find nothing to change.
        self->window_ = nullptr;
        self->content_ = nullptr;
        self->focus_ = nullptr;
        self->elements_.clear();
        self->scroll_.detach();
        // With the pointer gone, a late message to this window falls to the default procedure.
        SetWindowLongPtrW(window, GWLP_USERDATA, 0);
        return DefWindowProcW(window, message, wparam, lparam);
    }
    return self->handle_message(message, wparam, lparam);
}

LRESULT CALLBACK Win32Window::panel_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_NCCREATE) {
        auto* create = reinterpret_cast<const CREATESTRUCTW*>(lparam);
        // The content panel and the login form's panel share this procedure. They keep a pointer
        // to the owner but do not touch its window_, which is the frame.
        SetWindowLongPtrW(window, GWLP_USERDATA,
                          reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    auto* self = reinterpret_cast<Win32Window*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (self == nullptr) return DefWindowProcW(window, message, wparam, lparam);
    if (message == WM_ERASEBKGND) {
        RECT area{};
        // The panel's own area is measured here, while handle_message would measure the frame's.
        GetClientRect(window, &area);
        FillRect(reinterpret_cast<HDC>(wparam), &area, self->background_);
        return 1;
    }
    if (message == WM_NCDESTROY) SetWindowLongPtrW(window, GWLP_USERDATA, 0);
    LRESULT result = 0;
    if (self->handle_control_message(message, wparam, lparam, result)) return result;
    return DefWindowProcW(window, message, wparam, lparam);
}

}  // namespace vvd
