#include "app/win32_controls.h"

#include <windows.h>

#include "core/error.h"
#include "platform/windows_text/windows_text.h"

namespace vvd {
namespace {

static_assert(SHOW_CONTROL_MESSAGE == WM_APP + 1);

constexpr const wchar_t* PROC_PROPERTY = L"VivavivodoProc";
constexpr const wchar_t* ROLE_PROPERTY = L"VivavivodoRole";
constexpr const wchar_t* CHECKED_PROPERTY = L"VivavivodoChecked";
constexpr const wchar_t* HOT_PROPERTY = L"VivavivodoHot";
constexpr UINT TEXT_FLAGS = DT_NOPREFIX | DT_EXPANDTABS;

enum class Role : INT_PTR { entry = 1, button, check_box };

std::wstring window_text(HWND window) {
    std::wstring text(static_cast<std::size_t>(GetWindowTextLengthW(window)) + 1, L'\0');
    const int length = GetWindowTextW(window, text.data(), static_cast<int>(text.size()));
    text.resize(static_cast<std::size_t>(length > 0 ? length : 0));
    return text;
}

// What the window adds to the system's controls: focus follows into view, a one-line entry
// hands the wheel on (it has nothing to scroll, yet some systems keep the wheel there), and the
// drawn check boxes keep their state and answer the check-box messages.
LRESULT CALLBACK control_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    const auto original = reinterpret_cast<WNDPROC>(GetPropW(window, PROC_PROPERTY));
    const auto role = static_cast<Role>(reinterpret_cast<INT_PTR>(GetPropW(window, ROLE_PROPERTY)));
    switch (message) {
        case WM_SETFOCUS:
            PostMessageW(GetAncestor(window, GA_ROOT), SHOW_CONTROL_MESSAGE,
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

HFONT make_font(ElementKind kind, unsigned dpi) {
    const Typeface face = font_of(kind);
    return CreateFontW(-MulDiv(face.points, static_cast<int>(dpi), 72), 0, 0, 0,
                       face.bold ? FW_BOLD : FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET,
                       OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY,
                       DEFAULT_PITCH | FF_SWISS, wide(std::string(face.family)).c_str());
}

}  // namespace

unsigned long colour_ref(std::uint32_t rgb) {
    return RGB((rgb >> 16) & 0xff, (rgb >> 8) & 0xff, rgb & 0xff);
}

int scaled(int pixels, unsigned dpi) {
    return MulDiv(pixels, static_cast<int>(dpi), USER_DEFAULT_SCREEN_DPI);
}

HWND create_control(HWND parent, const FormElement& element, int id, const std::wstring& text) {
    const wchar_t* window_class = L"STATIC";
    DWORD style = WS_CHILD | WS_VISIBLE;
    Role role = Role::entry;
    switch (element.kind) {
        case ElementKind::heading:
        case ElementKind::label:
        case ElementKind::field_label:
            // Texts from the service and from failures: an "&" is a character, not a mnemonic.
            style |= SS_LEFT | SS_NOPREFIX;
            break;
        case ElementKind::entry:
            window_class = L"EDIT";
            style |= WS_TABSTOP | WS_BORDER | ES_AUTOHSCROLL;
            if (element.masked) style |= ES_PASSWORD;
            break;
        case ElementKind::button:
            window_class = L"BUTTON";
            style |= WS_TABSTOP | BS_PUSHBUTTON;
            role = Role::button;
            break;
        case ElementKind::check_box:
            window_class = L"BUTTON";
            style |= WS_TABSTOP | BS_OWNERDRAW;
            role = Role::check_box;
            break;
        case ElementKind::group:
            throw Error("A group is a panel of the window, not a control");
    }
    HWND control = CreateWindowExW(0, window_class, text.c_str(), style, 0, 0, 0, 0, parent,
                                   reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)),
                                   GetModuleHandleW(nullptr), nullptr);
    if (control == nullptr) {
        throw Error("Cannot create the window: " + system_error_text(GetLastError()));
    }
    if (element.masked) {
        SendMessageW(control, EM_SETPASSWORDCHAR, wide(std::string(PASSWORD_MASK))[0], 0);
    }
    if (takes_focus(element.kind)) {
        SetPropW(control, ROLE_PROPERTY, reinterpret_cast<HANDLE>(static_cast<INT_PTR>(role)));
        SetPropW(control, PROC_PROPERTY,
                 reinterpret_cast<HANDLE>(GetWindowLongPtrW(control, GWLP_WNDPROC)));
        SetWindowLongPtrW(control, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&control_proc));
    }
    return control;
}

bool is_checked(HWND box) {
    return SendMessageW(box, BM_GETCHECK, 0, 0) == BST_CHECKED;
}

void set_checked(HWND box, bool checked) {
    SendMessageW(box, BM_SETCHECK, checked ? BST_CHECKED : BST_UNCHECKED, 0);
}

FormFonts::FormFonts(unsigned dpi)
    : heading_(make_font(ElementKind::heading, dpi)),
      text_(make_font(ElementKind::label, dpi)),
      entry_(make_font(ElementKind::entry, dpi)) {}

FormFonts::~FormFonts() {
    for (HFONT font : {heading_, text_, entry_}) {
        if (font != nullptr) DeleteObject(font);
    }
}

HFONT FormFonts::font_for(ElementKind kind) const {
    switch (kind) {
        case ElementKind::heading:
            return heading_;
        case ElementKind::entry:
        case ElementKind::button:
            return entry_;
        default:
            return text_;
    }
}

void apply_font(HWND control, const FormElement& element, const FormFonts& fonts, unsigned dpi) {
    if (element.kind == ElementKind::group) return;
    SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(fonts.font_for(element.kind)),
                 FALSE);
    if (element.kind == ElementKind::entry) {
        SendMessageW(control, EM_SETMARGINS, EC_LEFTMARGIN | EC_RIGHTMARGIN,
                     MAKELPARAM(scaled(3, dpi), scaled(3, dpi)));
    }
}

void draw_check_box(const void* item, HBRUSH background, HBRUSH hover, HFONT font, unsigned dpi) {
    const auto& draw = *static_cast<const DRAWITEMSTRUCT*>(item);
    HDC context = draw.hDC;
    const RECT area = draw.rcItem;
    const bool hot = GetPropW(draw.hwndItem, HOT_PROPERTY) != nullptr;
    const bool checked = GetPropW(draw.hwndItem, CHECKED_PROPERTY) != nullptr;
    FillRect(context, &area, hot ? hover : background);

    const int box = scaled(CHECK_BOX_SIZE, dpi);
    const int top = area.top + (area.bottom - area.top - box) / 2;
    RECT square{area.left + scaled(1, dpi), top, area.left + scaled(1, dpi) + box, top + box};
    HBRUSH border = CreateSolidBrush(colour_ref(checked ? TEXT_COLOUR : BOX_BORDER_COLOUR));
    HBRUSH fill = CreateSolidBrush(colour_ref(checked ? BOX_CHECKED_COLOUR : BOX_FILL_COLOUR));
    FillRect(context, &square, border);
    RECT inside{square.left + 1, square.top + 1, square.right - 1, square.bottom - 1};
    FillRect(context, &inside, fill);
    DeleteObject(border);
    DeleteObject(fill);

    const std::wstring text = window_text(draw.hwndItem);
    RECT text_area{square.right + scaled(CHECK_BOX_TEXT_GAP, dpi), area.top, area.right,
                   area.bottom};
    SetBkMode(context, TRANSPARENT);
    SetTextColor(context, colour_ref(TEXT_COLOUR));
    HGDIOBJ previous = SelectObject(context, font);
    DrawTextW(context, text.c_str(), static_cast<int>(text.size()), &text_area,
              DT_SINGLELINE | DT_VCENTER | TEXT_FLAGS);
    if ((draw.itemState & ODS_FOCUS) != 0 && (draw.itemState & ODS_NOFOCUSRECT) == 0) {
        RECT focus = area;
        DrawFocusRect(context, &focus);
    }
    SelectObject(context, previous);
}

}  // namespace vvd
