#include "app/win32_window.h"

// Before windows.h: the controller's headers bring the socket headers, which must come first.
#ifndef VVD_WIN32_WINDOW_WITHOUT_APP
#include "app/controller.h"
#endif

#include <windows.h>
// After windows.h, whose types they use.
#include <objbase.h>
#include <shellapi.h>
#include <wincodec.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>

#include "core/error.h"
#include "core/version.h"
#include "platform/windows_text/windows_text.h"

namespace vvd {
namespace {

constexpr const wchar_t* FRAME_CLASS = L"VivavivodoWindow";
constexpr const wchar_t* PANEL_CLASS = L"VivavivodoPanel";
constexpr const wchar_t* CHECKED_PROPERTY = L"VivavivodoChecked";
constexpr const wchar_t* HOT_PROPERTY = L"VivavivodoHot";

constexpr COLORREF BACKGROUND = RGB(0x11, 0x18, 0x27);
constexpr COLORREF TEXT_COLOUR = RGB(0xed, 0xf4, 0xff);
constexpr COLORREF HOVER = RGB(0x23, 0x30, 0x44);
constexpr COLORREF BOX_BORDER = RGB(0x9a, 0xa7, 0xbd);
constexpr COLORREF BOX_FILL = RGB(0x1f, 0x29, 0x37);
constexpr COLORREF BOX_CHECKED = RGB(0x3b, 0x82, 0xf6);

// Sizes in pixels at 96 DPI, scaled to the window's DPI.
constexpr int CLIENT_WIDTH = 640;
constexpr int CLIENT_HEIGHT = 690;
constexpr int MIN_CLIENT_WIDTH = 600;
constexpr int MIN_CLIENT_HEIGHT = 650;
constexpr int MARGIN = 28;
constexpr int BUTTON_PADDING = 10;
constexpr int BOX = 13;
constexpr int BOX_GAP = 6;
constexpr int WHEEL_STEP = 60;
constexpr int LINE_STEP = 20;

constexpr UINT TEXT_FLAGS = DT_NOPREFIX | DT_EXPANDTABS;
constexpr const wchar_t* PROC_PROPERTY = L"VivavivodoProc";
constexpr const wchar_t* ROLE_PROPERTY = L"VivavivodoRole";
// From a control that took the focus to the frame, which scrolls it into view.
constexpr UINT SHOW_CONTROL = WM_APP + 1;

enum class Role : INT_PTR { entry = 1, button, check_box };

// Windows 10 (1607) and later; older systems draw at 96 DPI and let the system scale.
UINT dpi_of(HWND window) {
    using Query = UINT(WINAPI*)(HWND);
    static const auto query = reinterpret_cast<Query>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleW(L"user32.dll"), "GetDpiForWindow")));
    const UINT dpi = query != nullptr && window != nullptr ? query(window) : 0;
    return dpi != 0 ? dpi : USER_DEFAULT_SCREEN_DPI;
}

// The outer size of a frame whose client area has the given size.
SIZE frame_size(int width, int height, UINT dpi) {
    using Adjust = BOOL(WINAPI*)(LPRECT, DWORD, BOOL, DWORD, UINT);
    static const auto adjust = reinterpret_cast<Adjust>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleW(L"user32.dll"), "AdjustWindowRectExForDpi")));
    RECT rect{0, 0, width, height};
    const DWORD style = WS_OVERLAPPEDWINDOW | WS_VSCROLL;
    if (adjust != nullptr) {
        adjust(&rect, style, FALSE, WS_EX_CONTROLPARENT, dpi);
    } else {
        AdjustWindowRectEx(&rect, style, FALSE, WS_EX_CONTROLPARENT);
    }
    return {rect.right - rect.left, rect.bottom - rect.top};
}

// Texts reach the window from failures and the service; a stray byte must not lose the rest.
std::wstring wide_lossy(const std::string& text) {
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
    std::wstring text(static_cast<std::size_t>(GetWindowTextLengthW(window)) + 1, L'\0');
    const int length = GetWindowTextW(window, text.data(), static_cast<int>(text.size()));
    text.resize(static_cast<std::size_t>(std::max(length, 0)));
    return text;
}

std::wstring host_name() {
    wchar_t buffer[256] = {};
    DWORD size = static_cast<DWORD>(std::size(buffer));
    if (!GetComputerNameExW(ComputerNameDnsHostname, buffer, &size)) return {};
    return std::wstring(buffer, size);
}

int line_height(HDC context) {
    TEXTMETRICW metrics{};
    GetTextMetricsW(context, &metrics);
    return metrics.tmHeight;
}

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

template <typename T>
struct ComPointer {
    T* pointer = nullptr;
    ~ComPointer() {
        if (pointer != nullptr) pointer->Release();
    }
    T** out() { return &pointer; }
    T* operator->() const { return pointer; }
};

// Through the imaging component, which reads every PNG form (the icon resource form does not
// take 16 bits per channel everywhere).
HICON decoded_icon(std::span<const std::uint8_t> png, int width, int height) {
    const HRESULT joined = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    struct ComScope {
        bool joined;
        ~ComScope() {
            if (joined) CoUninitialize();
        }
    } scope{SUCCEEDED(joined)};
    ComPointer<IWICImagingFactory> factory;
    ComPointer<IWICStream> stream;
    ComPointer<IWICBitmapDecoder> decoder;
    ComPointer<IWICBitmapFrameDecode> frame;
    ComPointer<IWICFormatConverter> converter;
    ComPointer<IWICBitmapScaler> scaler;
    if (FAILED(CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER,
                                IID_IWICImagingFactory, reinterpret_cast<void**>(factory.out()))) ||
        FAILED(factory->CreateStream(stream.out())) ||
        FAILED(stream->InitializeFromMemory(const_cast<BYTE*>(png.data()),
                                            static_cast<DWORD>(png.size()))) ||
        FAILED(factory->CreateDecoderFromStream(stream.pointer, nullptr,
                                                WICDecodeMetadataCacheOnDemand, decoder.out())) ||
        FAILED(decoder->GetFrame(0, frame.out())) ||
        FAILED(factory->CreateFormatConverter(converter.out())) ||
        FAILED(converter->Initialize(frame.pointer, GUID_WICPixelFormat32bppBGRA,
                                     WICBitmapDitherTypeNone, nullptr, 0,
                                     WICBitmapPaletteTypeCustom)) ||
        FAILED(factory->CreateBitmapScaler(scaler.out())) ||
        FAILED(scaler->Initialize(converter.pointer, static_cast<UINT>(width),
                                  static_cast<UINT>(height), WICBitmapInterpolationModeFant))) {
        return nullptr;
    }
    BITMAPINFO format{};
    format.bmiHeader.biSize = sizeof format.bmiHeader;
    format.bmiHeader.biWidth = width;
    format.bmiHeader.biHeight = -height;  // top-down rows, as the imaging component gives them
    format.bmiHeader.biPlanes = 1;
    format.bmiHeader.biBitCount = 32;
    format.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    HBITMAP colour = CreateDIBSection(nullptr, &format, DIB_RGB_COLORS, &bits, nullptr, 0);
    HBITMAP mask = CreateBitmap(width, height, 1, 1, nullptr);
    HICON icon = nullptr;
    const UINT stride = static_cast<UINT>(width) * 4;
    if (colour != nullptr && mask != nullptr &&
        SUCCEEDED(scaler->CopyPixels(nullptr, stride, stride * static_cast<UINT>(height),
                                     static_cast<BYTE*>(bits)))) {
        ICONINFO parts{TRUE, 0, 0, mask, colour};
        icon = CreateIconIndirect(&parts);
    }
    if (colour != nullptr) DeleteObject(colour);
    if (mask != nullptr) DeleteObject(mask);
    return icon;
}

// What the window adds to the system's controls: focus follows into view, a one-line entry
// hands the wheel on (it has nothing to scroll, yet some systems keep the wheel there), and the
// drawn check boxes keep their state and answer the check-box messages.
LRESULT CALLBACK control_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    const auto original = reinterpret_cast<WNDPROC>(GetPropW(window, PROC_PROPERTY));
    const auto role = static_cast<Role>(reinterpret_cast<INT_PTR>(GetPropW(window, ROLE_PROPERTY)));
    switch (message) {
        case WM_SETFOCUS:
            PostMessageW(GetAncestor(window, GA_ROOT), SHOW_CONTROL,
                         reinterpret_cast<WPARAM>(window), 0);
            break;
        case WM_MOUSEWHEEL:
            if (role == Role::entry) {
                return SendMessageW(GetParent(window), message, wparam, lparam);
            }
            break;
        case BM_GETCHECK:
            if (role != Role::check_box) break;
            return GetPropW(window, CHECKED_PROPERTY) != nullptr ? BST_CHECKED : BST_UNCHECKED;
        case BM_SETCHECK:
            if (role != Role::check_box) break;
            if (wparam == BST_CHECKED) {
                SetPropW(window, CHECKED_PROPERTY, reinterpret_cast<HANDLE>(1));
            } else {
                RemovePropW(window, CHECKED_PROPERTY);
            }
            InvalidateRect(window, nullptr, FALSE);
            return 0;
        case WM_MOUSEMOVE:
            if (role == Role::check_box && GetPropW(window, HOT_PROPERTY) == nullptr) {
                SetPropW(window, HOT_PROPERTY, reinterpret_cast<HANDLE>(1));
                TRACKMOUSEEVENT track{sizeof track, TME_LEAVE, window, 0};
                TrackMouseEvent(&track);
                InvalidateRect(window, nullptr, FALSE);
            }
            break;
        case WM_MOUSELEAVE:
            if (role == Role::check_box) {
                RemovePropW(window, HOT_PROPERTY);
                InvalidateRect(window, nullptr, FALSE);
            }
            break;
        case WM_NCDESTROY:
            SetWindowLongPtrW(window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(original));
            for (const wchar_t* name :
                 {PROC_PROPERTY, ROLE_PROPERTY, CHECKED_PROPERTY, HOT_PROPERTY}) {
                RemovePropW(window, name);
            }
            break;
        default:
            break;
    }
    return CallWindowProcW(original, window, message, wparam, lparam);
}

}  // namespace

Win32Window::Win32Window() {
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
    background_ = CreateSolidBrush(BACKGROUND);
    hover_ = CreateSolidBrush(HOVER);
    try {
        build();
    } catch (...) {
        if (window_ != nullptr) DestroyWindow(window_);
        free_fonts();
        DeleteObject(background_);
        DeleteObject(hover_);
        throw;
    }
}

void Win32Window::build() {
    title_ = wide("Vivavivodo " + std::string(VERSION) + " \u2014 My computer");
    const SIZE initial = frame_size(CLIENT_WIDTH, CLIENT_HEIGHT, USER_DEFAULT_SCREEN_DPI);
    window_ = CreateWindowExW(WS_EX_CONTROLPARENT, FRAME_CLASS, title_.c_str(),
                              WS_OVERLAPPEDWINDOW | WS_VSCROLL | WS_CLIPCHILDREN, CW_USEDEFAULT,
                              CW_USEDEFAULT, initial.cx, initial.cy, nullptr, nullptr,
                              GetModuleHandleW(nullptr), this);
    if (window_ == nullptr) {
        throw Error("Cannot create the window: " + system_error_text(GetLastError()));
    }
    dpi_ = dpi_of(window_);
    if (dpi_ != USER_DEFAULT_SCREEN_DPI) {
        const SIZE size = frame_size(scaled(CLIENT_WIDTH), scaled(CLIENT_HEIGHT), dpi_);
        SetWindowPos(window_, nullptr, 0, 0, size.cx, size.cy,
                     SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    }
    content_ = CreateWindowExW(WS_EX_CONTROLPARENT, PANEL_CLASS, L"",
                               WS_CHILD | WS_VISIBLE | WS_CLIPCHILDREN, 0, 0, 0, 0, window_,
                               nullptr, GetModuleHandleW(nullptr), this);

    add(elements_, content_, HEADING, Kind::heading, L"Vivavivodo", 0, 0);
    add(elements_, content_, TAGLINE, Kind::label, L"Your computer, connected to your account.", 8,
        20, 560);
    add(elements_, content_, IDENTITY, Kind::label, L"This computer is not registered yet.", 0, 15,
        550);
    add(elements_, content_, STATUS, Kind::label, L"", 12, 12, 550);

    form_ = CreateWindowExW(WS_EX_CONTROLPARENT, PANEL_CLASS, L"",
                            WS_CHILD | WS_VISIBLE | WS_CLIPCHILDREN, 0, 0, 0, 0, content_,
                            reinterpret_cast<HMENU>(static_cast<INT_PTR>(LOGIN_FORM)),
                            GetModuleHandleW(nullptr), this);
    elements_.push_back({LOGIN_FORM, Kind::form, form_, 0, 0, 0});
    field(EMAIL_LABEL, L"Account email", EMAIL, L"", false);
    field(PASSWORD_LABEL, L"Your password", PASSWORD, L"", true);
    field(OTP_LABEL, L"Authenticator / recovery code (if enabled)", OTP, L"", false);
    field(COMPUTER_NAME_LABEL, L"Computer name", COMPUTER_NAME, host_name(), false);
    add(form_elements_, form_, REGISTER, Kind::button, L"Register this computer", 10, 10);

    add(elements_, content_, OPEN_ACCOUNT, Kind::button, L"Open account / my devices", 6, 6);
    add(elements_, content_, RESET, Kind::button, L"Register again / switch account", 4, 4);
    add(elements_, content_, UNATTENDED, Kind::check_box,
        L"Allow my account to connect without local approval", 16, 4);
    add(elements_, content_, AUTOSTART, Kind::check_box, L"Start when I sign in to Windows / Mac",
        4, 4);
    add(elements_, content_, AUTO_UPDATE, Kind::check_box,
        L"Install verified updates automatically when idle", 4, 4);
    add(elements_, content_, UPDATE_STATUS, Kind::label,
        wide("Version " + std::string(VERSION) + " \u00b7 Automatic updates enabled"), 4, 4, 550);
    add(elements_, content_, CHECK_UPDATES, Kind::button, L"Check for updates", 4, 4);
    add(elements_, content_, START, Kind::button, L"Start remote access", 14, 5);
    add(elements_, content_, STOP, Kind::button, L"Stop remote access", 5, 5);
    add(elements_, content_, AUTOMATIC, Kind::button, L"Enable automatic remote access", 5, 5);
    add(elements_, content_, NOTE, Kind::label,
        L"Keep this computer on and signed in. Closing the window minimizes it while remote "
        L"access is allowed. Quit stops the app.",
        0, 0, 550);
    add(elements_, content_, DIAGNOSE, Kind::button, L"Check connection / Mac permissions", 8, 8);
    add(elements_, content_, QUIT, Kind::button, L"Quit Vivavivodo", 4, 4);
    // The options hold true until the controller applies the settings.
    set_options(Options{});

    make_fonts();
    layout();
}

Win32Window::~Win32Window() {
    if (window_ != nullptr) DestroyWindow(window_);
    free_fonts();
    DeleteObject(background_);
    DeleteObject(hover_);
    if (big_icon_ != nullptr) DestroyIcon(big_icon_);
    if (small_icon_ != nullptr) DestroyIcon(small_icon_);
}

HWND Win32Window::add(std::vector<Element>& list, HWND parent, Control id, Kind kind,
                      const std::wstring& text, int above, int below, int wrap) {
    const wchar_t* window_class = L"STATIC";
    DWORD style = WS_CHILD | WS_VISIBLE;
    switch (kind) {
        case Kind::heading:
        case Kind::label:
        case Kind::field_label:
            // Texts from the service and from failures: an "&" is a character, not a mnemonic.
            style |= SS_LEFT | SS_NOPREFIX;
            break;
        case Kind::entry:
        case Kind::password:
            window_class = L"EDIT";
            style |= WS_TABSTOP | WS_BORDER | ES_AUTOHSCROLL;
            if (kind == Kind::password) style |= ES_PASSWORD;
            break;
        case Kind::button:
            window_class = L"BUTTON";
            style |= WS_TABSTOP | BS_PUSHBUTTON;
            break;
        case Kind::check_box:
            // Drawn here: a themed check box ignores the text colour the dark background needs.
            window_class = L"BUTTON";
            style |= WS_TABSTOP | BS_OWNERDRAW;
            break;
        case Kind::form:
            break;
    }
    HWND control = CreateWindowExW(0, window_class, text.c_str(), style, 0, 0, 0, 0, parent,
                                   reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)),
                                   GetModuleHandleW(nullptr), nullptr);
    if (control == nullptr) {
        throw Error("Cannot create the window: " + system_error_text(GetLastError()));
    }
    if (kind != Kind::heading && kind != Kind::label && kind != Kind::field_label) {
        const Role role = kind == Kind::check_box ? Role::check_box
                          : kind == Kind::button  ? Role::button
                                                  : Role::entry;
        SetPropW(control, ROLE_PROPERTY, reinterpret_cast<HANDLE>(static_cast<INT_PTR>(role)));
        SetPropW(control, PROC_PROPERTY,
                 reinterpret_cast<HANDLE>(GetWindowLongPtrW(control, GWLP_WNDPROC)));
        SetWindowLongPtrW(control, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&control_proc));
    }
    list.push_back({id, kind, control, above, below, wrap});
    return control;
}

void Win32Window::field(Control label_id, const std::wstring& label, Control entry_id,
                        const std::wstring& initial, bool masked) {
    add(form_elements_, form_, label_id, Kind::field_label, label, 8, 3);
    HWND entry =
        add(form_elements_, form_, entry_id, masked ? Kind::password : Kind::entry, initial, 0, 0);
    if (masked) SendMessageW(entry, EM_SETPASSWORDCHAR, 0x2022, 0);
}

int Win32Window::scaled(int pixels) const {
    return MulDiv(pixels, static_cast<int>(dpi_), USER_DEFAULT_SCREEN_DPI);
}

void Win32Window::make_fonts() {
    // The controls take the new fonts before the old ones go.
    HFONT old_fonts[] = {heading_font_, text_font_, entry_font_};
    auto font = [this](int points, int weight) {
        return CreateFontW(-MulDiv(points, static_cast<int>(dpi_), 72), 0, 0, 0, weight, FALSE,
                           FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS,
                           CLEARTYPE_QUALITY, DEFAULT_PITCH | FF_SWISS, L"Arial");
    };
    heading_font_ = font(24, FW_BOLD);
    text_font_ = font(11, FW_NORMAL);
    entry_font_ = font(12, FW_NORMAL);
    for (const auto* list : {&elements_, &form_elements_}) {
        for (const Element& element : *list) {
            HFONT chosen = element.kind == Kind::heading ? heading_font_
                           : element.kind == Kind::entry || element.kind == Kind::password ||
                                   element.kind == Kind::button
                               ? entry_font_
                               : text_font_;
            if (element.kind != Kind::form) {
                SendMessageW(element.window, WM_SETFONT, reinterpret_cast<WPARAM>(chosen), FALSE);
            }
            if (element.kind == Kind::entry || element.kind == Kind::password) {
                SendMessageW(element.window, EM_SETMARGINS, EC_LEFTMARGIN | EC_RIGHTMARGIN,
                             MAKELPARAM(scaled(3), scaled(3)));
            }
        }
    }
    for (HFONT old : old_fonts) {
        if (old != nullptr) DeleteObject(old);
    }
}

void Win32Window::free_fonts() {
    for (HFONT* font : {&heading_font_, &text_font_, &entry_font_}) {
        if (*font != nullptr) DeleteObject(*font);
        *font = nullptr;
    }
}

int Win32Window::text_height(HWND element, HFONT font, int width, bool wraps) const {
    HDC context = GetDC(element);
    HGDIOBJ previous = SelectObject(context, font);
    const int line = line_height(context);
    const std::wstring text = window_text(element);
    RECT rect{0, 0, std::max(width, 1), 0};
    int height = line;
    if (!text.empty()) {
        DrawTextW(context, text.c_str(), static_cast<int>(text.size()), &rect,
                  DT_CALCRECT | TEXT_FLAGS | (wraps ? DT_WORDBREAK : DT_SINGLELINE));
        height = std::max<int>(line, rect.bottom - rect.top);
    }
    SelectObject(context, previous);
    ReleaseDC(element, context);
    return height;
}

int Win32Window::text_width(HWND element, HFONT font) const {
    HDC context = GetDC(element);
    HGDIOBJ previous = SelectObject(context, font);
    const std::wstring text = window_text(element);
    SIZE size{};
    GetTextExtentPoint32W(context, text.c_str(), static_cast<int>(text.size()), &size);
    SelectObject(context, previous);
    ReleaseDC(element, context);
    return size.cx;
}

void Win32Window::layout() {
    if (window_ == nullptr || content_ == nullptr || laying_out_) return;
    laying_out_ = true;
    RECT client{};
    GetClientRect(window_, &client);
    const int margin = scaled(MARGIN);
    // The content always takes the area's width, so texts rewrap and nothing scrolls sideways.
    const int inner = std::max<int>(client.right - 2 * margin, scaled(40));
    content_height_ = layout_list(elements_, margin, margin, inner) + margin;
    const int page = client.bottom;
    SCROLLINFO info{};
    info.cbSize = sizeof info;
    info.fMask = SIF_RANGE | SIF_PAGE | SIF_DISABLENOSCROLL;
    info.nMin = 0;
    info.nMax = std::max(content_height_ - 1, 0);
    info.nPage = static_cast<UINT>(std::max(page, 0));
    SetScrollInfo(window_, SB_VERT, &info, TRUE);
    SetWindowPos(content_, nullptr, 0, -scroll_, client.right, std::max(content_height_, page),
                 SWP_NOZORDER | SWP_NOACTIVATE);
    laying_out_ = false;
    scroll_to(scroll_);
    // Every element may have moved: each repaints whole, and the gaps they left are erased.
    RedrawWindow(content_, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN);
}

int Win32Window::layout_list(const std::vector<Element>& list, int left, int top, int width) {
    int y = top;
    for (const Element& element : list) {
        if (element.kind == Kind::form && !form_visible_) continue;
        int element_width = width;
        int height = 0;
        switch (element.kind) {
            case Kind::heading:
                height = text_height(element.window, heading_font_, width, false);
                break;
            case Kind::label:
            case Kind::field_label:
                if (element.wrap > 0) element_width = std::min(width, scaled(element.wrap));
                height = text_height(element.window, text_font_, element_width, true);
                break;
            case Kind::entry:
            case Kind::password:
                height = text_height(element.window, entry_font_, width, false) + scaled(8);
                break;
            case Kind::button:
                height = text_height(element.window, entry_font_, width, false) +
                         2 * scaled(BUTTON_PADDING) + scaled(2);
                break;
            case Kind::check_box:
                height =
                    std::max(text_height(element.window, text_font_, width, false), scaled(BOX)) +
                    scaled(4);
                element_width = std::min(
                    width, scaled(BOX + BOX_GAP + 8) + text_width(element.window, text_font_));
                break;
            case Kind::form:
                height = layout_list(form_elements_, 0, 0, width);
                break;
        }
        y += scaled(element.above);
        // No copying of the old pixels: moved one by one, an element's old image would land on
        // the next one, which has not moved yet, and stay there as a ghost.
        SetWindowPos(element.window, nullptr, left, y, element_width, height,
                     SWP_NOZORDER | SWP_NOACTIVATE | SWP_NOCOPYBITS);
        y += height + scaled(element.below);
    }
    return y;
}

void Win32Window::scroll_to(int position) {
    if (window_ == nullptr) return;
    RECT client{};
    GetClientRect(window_, &client);
    const int limit = std::max<int>(content_height_ - client.bottom, 0);
    position = std::clamp(position, 0, limit);
    SCROLLINFO info{};
    info.cbSize = sizeof info;
    info.fMask = SIF_POS | SIF_DISABLENOSCROLL;
    info.nPos = position;
    SetScrollInfo(window_, SB_VERT, &info, TRUE);
    if (position == scroll_) return;
    scroll_ = position;
    SetWindowPos(content_, nullptr, 0, -scroll_, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

void Win32Window::scroll_by(int delta) {
    scroll_to(scroll_ + delta);
}

void Win32Window::ensure_visible(HWND element) {
    if (window_ == nullptr || !IsWindow(element) || !IsChild(window_, element)) return;
    RECT client{};
    RECT rect{};
    GetClientRect(window_, &client);
    GetWindowRect(element, &rect);
    MapWindowPoints(HWND_DESKTOP, window_, reinterpret_cast<POINT*>(&rect), 2);
    const int space = scaled(8);
    if (rect.top < space) {
        scroll_by(rect.top - space);
    } else if (rect.bottom > client.bottom - space) {
        scroll_by(std::min<int>(rect.bottom - client.bottom + space, rect.top - space));
    }
}

HWND Win32Window::control(Control id) const {
    for (const auto* list : {&elements_, &form_elements_}) {
        for (const Element& element : *list) {
            if (element.id == id) return element.window;
        }
    }
    return nullptr;
}

void Win32Window::set_text(Control id, const std::string& text) {
    HWND element = control(id);
    if (element == nullptr) return;
    SetWindowTextW(element, wide_lossy(text).c_str());
    layout();
}

std::string Win32Window::text_of(Control id) const {
    return narrow(window_text(control(id)));
}

void Win32Window::set_action(Action action) {
    action_ = std::move(action);
}

void Win32Window::perform(Control control, bool checked) {
    if (!action_) return;
    try {
        action_(control, checked);
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "Exception in window callback: %s\n", failure.what());
    }
}

void Win32Window::show() {
    if (window_ == nullptr) return;
    ShowWindow(window_, SW_SHOWNORMAL);
    UpdateWindow(window_);
}

void Win32Window::hide() {
    if (window_ != nullptr) ShowWindow(window_, SW_HIDE);
}

std::string Win32Window::title() const {
    return narrow(window_ != nullptr ? window_text(window_) : title_);
}

bool Win32Window::set_icon_png(std::span<const std::uint8_t> png) {
    if (window_ == nullptr || png.empty()) return false;
    auto icon = [png](int metric_x, int metric_y) {
        const int width = GetSystemMetrics(metric_x);
        const int height = GetSystemMetrics(metric_y);
        // The resource form of an icon may be a whole PNG file (Windows Vista and later).
        HICON made =
            CreateIconFromResourceEx(const_cast<PBYTE>(png.data()), static_cast<DWORD>(png.size()),
                                     TRUE, 0x00030000, width, height, LR_DEFAULTCOLOR);
        return made != nullptr ? made : decoded_icon(png, width, height);
    };
    HICON big = icon(SM_CXICON, SM_CYICON);
    HICON small = icon(SM_CXSMICON, SM_CYSMICON);
    if (big == nullptr || small == nullptr) {
        if (big != nullptr) DestroyIcon(big);
        if (small != nullptr) DestroyIcon(small);
        return false;
    }
    SendMessageW(window_, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(big));
    SendMessageW(window_, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(small));
    // Later windows of this class get it too.
    SetClassLongPtrW(window_, GCLP_HICON, reinterpret_cast<LONG_PTR>(big));
    SetClassLongPtrW(window_, GCLP_HICONSM, reinterpret_cast<LONG_PTR>(small));
    if (big_icon_ != nullptr) DestroyIcon(big_icon_);
    if (small_icon_ != nullptr) DestroyIcon(small_icon_);
    big_icon_ = big;
    small_icon_ = small;
    return true;
}

void Win32Window::set_status(const std::string& text) {
    set_text(STATUS, text);
}

void Win32Window::set_identity(const std::string& text) {
    set_text(IDENTITY, text);
}

void Win32Window::set_update_status(const std::string& text) {
    set_text(UPDATE_STATUS, text);
}

void Win32Window::set_options(const Options& options) {
    const std::pair<Control, bool> boxes[] = {
        {UNATTENDED, options.unattended},
        {AUTOSTART, options.autostart},
        {AUTO_UPDATE, options.auto_update},
    };
    for (const auto& [id, on] : boxes) {
        if (HWND box = control(id)) SendMessageW(box, BM_SETCHECK, on ? BST_CHECKED : 0, 0);
    }
}

void Win32Window::set_login_form_visible(bool visible) {
    if (form_ == nullptr || visible == form_visible_) return;
    form_visible_ = visible;
    ShowWindow(form_, visible ? SW_SHOWNA : SW_HIDE);
    layout();
}

void Win32Window::set_register_enabled(bool enabled) {
    if (HWND button = control(REGISTER)) EnableWindow(button, enabled);
}

void Win32Window::set_start_enabled(bool enabled) {
    if (HWND button = control(START)) EnableWindow(button, enabled);
}

LoginFields Win32Window::login_fields() const {
    return {text_of(EMAIL), text_of(PASSWORD), text_of(OTP), text_of(COMPUTER_NAME)};
}

void Win32Window::clear_secret_fields() {
    for (Control id : {PASSWORD, OTP}) {
        if (HWND entry = control(id)) SetWindowTextW(entry, L"");
    }
}

void Win32Window::minimise() {
    if (window_ != nullptr) ShowWindow(window_, SW_MINIMIZE);
}

void Win32Window::destroy() {
    if (window_ != nullptr) DestroyWindow(window_);
    PostQuitMessage(0);
}

void Win32Window::open_url(const std::string& url) {
    const auto result = reinterpret_cast<INT_PTR>(
        ShellExecuteW(window_, L"open", wide(url).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    // Values up to 32 are failures.
    if (result <= 32) throw Error("Cannot open " + url + ": " + system_error_text(GetLastError()));
}

std::string Win32Window::clipboard_text() {
    OpenClipboardScope open(window_);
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

void Win32Window::set_clipboard_text(const std::string& text) {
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
        OpenClipboardScope open(window_);
        if (!EmptyClipboard() || SetClipboardData(CF_UNICODETEXT, memory) == nullptr) {
            throw Error(system_error_text(GetLastError()));
        }
    } catch (...) {
        GlobalFree(memory);
        throw;
    }
    // From here on the memory belongs to the system.
}

void Win32Window::draw_check_box(const void* item) {
    const auto& draw = *static_cast<const DRAWITEMSTRUCT*>(item);
    HDC context = draw.hDC;
    const RECT area = draw.rcItem;
    const bool hot = GetPropW(draw.hwndItem, HOT_PROPERTY) != nullptr;
    const bool checked = GetPropW(draw.hwndItem, CHECKED_PROPERTY) != nullptr;
    FillRect(context, &area, hot ? hover_ : background_);

    const int box = scaled(BOX);
    const int top = area.top + (area.bottom - area.top - box) / 2;
    RECT square{area.left + scaled(1), top, area.left + scaled(1) + box, top + box};
    HBRUSH border = CreateSolidBrush(checked ? TEXT_COLOUR : BOX_BORDER);
    HBRUSH fill = CreateSolidBrush(checked ? BOX_CHECKED : BOX_FILL);
    FillRect(context, &square, border);
    RECT inside{square.left + 1, square.top + 1, square.right - 1, square.bottom - 1};
    FillRect(context, &inside, fill);
    DeleteObject(border);
    DeleteObject(fill);

    const std::wstring text = window_text(draw.hwndItem);
    RECT text_area{square.right + scaled(BOX_GAP), area.top, area.right, area.bottom};
    SetBkMode(context, TRANSPARENT);
    SetTextColor(context, TEXT_COLOUR);
    HGDIOBJ previous = SelectObject(context, text_font_);
    DrawTextW(context, text.c_str(), static_cast<int>(text.size()), &text_area,
              DT_SINGLELINE | DT_VCENTER | TEXT_FLAGS);
    if ((draw.itemState & ODS_FOCUS) != 0 && (draw.itemState & ODS_NOFOCUSRECT) == 0) {
        RECT focus = area;
        DrawFocusRect(context, &focus);
    }
    SelectObject(context, previous);
}

bool Win32Window::handle_control_message(UINT message, WPARAM wparam, LPARAM lparam,
                                         LRESULT& result) {
    switch (message) {
        case WM_CTLCOLORSTATIC: {
            auto context = reinterpret_cast<HDC>(wparam);
            SetTextColor(context, TEXT_COLOUR);
            SetBkColor(context, BACKGROUND);
            result = reinterpret_cast<LRESULT>(background_);
            return true;
        }
        case WM_CTLCOLORBTN:
            result = reinterpret_cast<LRESULT>(background_);
            return true;
        case WM_DRAWITEM:
            draw_check_box(reinterpret_cast<const void*>(lparam));
            result = TRUE;
            return true;
        case WM_MOUSEWHEEL:
            scroll_by(-GET_WHEEL_DELTA_WPARAM(wparam) * scaled(WHEEL_STEP) / WHEEL_DELTA);
            result = 0;
            return true;
        case WM_COMMAND: {
            const int id = LOWORD(wparam);
            if (id < HEADING || id >= CLOSE_REQUEST) return false;
            const auto control_id = static_cast<Control>(id);
            const bool box =
                control_id == UNATTENDED || control_id == AUTOSTART || control_id == AUTO_UPDATE;
            // A quick second click on a drawn check box comes as a double click.
            const WORD code = HIWORD(wparam);
            if (code != BN_CLICKED && !(box && code == BN_DOUBLECLICKED)) return false;
            bool checked = false;
            if (box) {
                HWND box = control(control_id);
                checked = SendMessageW(box, BM_GETCHECK, 0, 0) != BST_CHECKED;
                SendMessageW(box, BM_SETCHECK, checked ? BST_CHECKED : 0, 0);
            }
            perform(control_id, checked);
            result = 0;
            return true;
        }
        default:
            return false;
    }
}

LRESULT Win32Window::handle_message(UINT message, WPARAM wparam, LPARAM lparam) {
    LRESULT result = 0;
    if (handle_control_message(message, wparam, lparam, result)) return result;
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
            const int bar = GetScrollBarInfo(window_, OBJID_VSCROLL, &scroll_bar)
                                ? scroll_bar.rcScrollBar.right - scroll_bar.rcScrollBar.left
                                : GetSystemMetrics(SM_CXVSCROLL);
            limits->ptMinTrackSize = {
                scaled(MIN_CLIENT_WIDTH) + (outer.right - outer.left) - client.right - bar,
                scaled(MIN_CLIENT_HEIGHT) + (outer.bottom - outer.top) - client.bottom};
            return 0;
        }
        case WM_DPICHANGED: {
            dpi_ = HIWORD(wparam);
            make_fonts();
            const auto* suggested = reinterpret_cast<const RECT*>(lparam);
            SetWindowPos(window_, nullptr, suggested->left, suggested->top,
                         suggested->right - suggested->left, suggested->bottom - suggested->top,
                         SWP_NOZORDER | SWP_NOACTIVATE);
            layout();
            RedrawWindow(window_, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN);
            return 0;
        }
        case WM_VSCROLL: {
            SCROLLINFO info{};
            info.cbSize = sizeof info;
            info.fMask = SIF_ALL;
            GetScrollInfo(window_, SB_VERT, &info);
            switch (LOWORD(wparam)) {
                case SB_LINEUP:
                    scroll_by(-scaled(LINE_STEP));
                    break;
                case SB_LINEDOWN:
                    scroll_by(scaled(LINE_STEP));
                    break;
                case SB_PAGEUP:
                    scroll_by(-static_cast<int>(info.nPage));
                    break;
                case SB_PAGEDOWN:
                    scroll_by(static_cast<int>(info.nPage));
                    break;
                case SB_THUMBTRACK:
                case SB_THUMBPOSITION:
                    scroll_to(info.nTrackPos);
                    break;
                case SB_TOP:
                    scroll_to(0);
                    break;
                case SB_BOTTOM:
                    scroll_to(content_height_);
                    break;
                default:
                    break;
            }
            return 0;
        }
        case SHOW_CONTROL:
            ensure_visible(reinterpret_cast<HWND>(wparam));
            return 0;
        case WM_CLOSE:
            // The controller decides: minimise while remote access is allowed, else quit.
            perform(CLOSE_REQUEST, false);
            return 0;
        default:
            return DefWindowProcW(window_, message, wparam, lparam);
    }
}

LRESULT CALLBACK Win32Window::frame_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_NCCREATE) {
        auto* create = reinterpret_cast<const CREATESTRUCTW*>(lparam);
        auto* owner = static_cast<Win32Window*>(create->lpCreateParams);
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
        self->form_ = nullptr;
        self->elements_.clear();
        self->form_elements_.clear();
        SetWindowLongPtrW(window, GWLP_USERDATA, 0);
        return DefWindowProcW(window, message, wparam, lparam);
    }
    return self->handle_message(message, wparam, lparam);
}

LRESULT CALLBACK Win32Window::panel_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_NCCREATE) {
        auto* create = reinterpret_cast<const CREATESTRUCTW*>(lparam);
        SetWindowLongPtrW(window, GWLP_USERDATA,
                          reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    auto* self = reinterpret_cast<Win32Window*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (self == nullptr) return DefWindowProcW(window, message, wparam, lparam);
    if (message == WM_ERASEBKGND) {
        RECT area{};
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

// Builds of the window alone (its tests) have no controller to bind.
#ifndef VVD_WIN32_WINDOW_WITHOUT_APP
namespace vvd {

void Win32Window::attach(App& app) {
    set_action([&app](Control control, bool checked) {
        switch (control) {
            case REGISTER:
                app.enroll();
                break;
            case OPEN_ACCOUNT:
                app.open_account();
                break;
            case RESET:
                app.reset_device();
                break;
            case UNATTENDED:
                app.unattended_toggled(checked);
                break;
            case AUTOSTART:
                app.autostart_toggled(checked);
                break;
            case AUTO_UPDATE:
                app.auto_update_toggled(checked);
                break;
            case CHECK_UPDATES:
                app.check_updates();
                break;
            case START:
                app.start();
                break;
            case STOP:
                app.stop();
                break;
            case AUTOMATIC:
                app.enable_automatic();
                break;
            case DIAGNOSE:
                app.diagnose();
                break;
            case QUIT:
                app.quit_app();
                break;
            case CLOSE_REQUEST:
                app.close();
                break;
            default:
                break;
        }
    });
}

}  // namespace vvd
#else
namespace vvd {

void Win32Window::attach(App&) {}

}  // namespace vvd
#endif
