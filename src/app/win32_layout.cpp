#include "app/win32_layout.h"

#include <windows.h>

#include <algorithm>
#include <string>

namespace vvd {
namespace {

constexpr UINT TEXT_FLAGS = DT_NOPREFIX | DT_EXPANDTABS;

std::wstring window_text(HWND window) {
    std::wstring text(static_cast<std::size_t>(GetWindowTextLengthW(window)) + 1, L'\0');
    const int length = GetWindowTextW(window, text.data(), static_cast<int>(text.size()));
    text.resize(static_cast<std::size_t>(std::max(length, 0)));
    return text;
}

int text_height(HWND element, HFONT font, int width, bool wraps) {
    HDC context = GetDC(element);
    HGDIOBJ previous = SelectObject(context, font);
    TEXTMETRICW metrics{};
    GetTextMetricsW(context, &metrics);
    const int line = metrics.tmHeight;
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

int text_width(HWND element, HFONT font) {
    HDC context = GetDC(element);
    HGDIOBJ previous = SelectObject(context, font);
    const std::wstring text = window_text(element);
    SIZE size{};
    GetTextExtentPoint32W(context, text.c_str(), static_cast<int>(text.size()), &size);
    SelectObject(context, previous);
    ReleaseDC(element, context);
    return size.cx;
}

}  // namespace

unsigned dpi_of(HWND window) {
    using Query = UINT(WINAPI*)(HWND);
    static const auto query = reinterpret_cast<Query>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleW(L"user32.dll"), "GetDpiForWindow")));
    const UINT dpi = query != nullptr && window != nullptr ? query(window) : 0;
    return dpi != 0 ? dpi : USER_DEFAULT_SCREEN_DPI;
}

PixelSize frame_size(int width, int height, unsigned dpi) {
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

int place_column(std::span<const PlacedElement> elements, bool login_form, bool form_shown,
                 const FormFonts& fonts, unsigned dpi, int left, int top, int width) {
    int y = top;
    for (const PlacedElement& placed : elements) {
        const FormElement& element = *placed.element;
        if (element.in_login_form != login_form) continue;
        if (element.kind == ElementKind::group && !form_shown) continue;
        HFONT font = fonts.font_for(element.kind);
        int element_width = width;
        int height = 0;
        switch (element.kind) {
            case ElementKind::heading:
                height = text_height(placed.window, font, width, false);
                break;
            case ElementKind::label:
            case ElementKind::field_label:
                if (element.wrap > 0) element_width = std::min(width, scaled(element.wrap, dpi));
                height = text_height(placed.window, font, element_width, true);
                break;
            case ElementKind::entry:
                height = text_height(placed.window, font, width, false) + scaled(8, dpi);
                break;
            case ElementKind::button:
                height = text_height(placed.window, font, width, false) +
                         2 * scaled(BUTTON_PADDING, dpi) + scaled(2, dpi);
                break;
            case ElementKind::check_box:
                height = std::max(text_height(placed.window, font, width, false),
                                  scaled(CHECK_BOX_SIZE, dpi)) +
                         scaled(4, dpi);
                element_width = std::min(
                    width, scaled(CHECK_BOX_EXTRA_WIDTH, dpi) + text_width(placed.window, font));
                break;
            case ElementKind::group:
                height = place_column(elements, true, form_shown, fonts, dpi, 0, 0, width);
                break;
        }
        y += scaled(element.above, dpi);
        // No copying of the old pixels: moved one by one, an element's old image would land on
        // the next one, which has not moved yet, and stay there as a ghost.
        SetWindowPos(placed.window, nullptr, left, y, element_width, height,
                     SWP_NOZORDER | SWP_NOACTIVATE | SWP_NOCOPYBITS);
        y += height + scaled(element.below, dpi);
    }
    return y;
}

void ScrollArea::attach(HWND frame, HWND content) {
    frame_ = frame;
    content_ = content;
}

void ScrollArea::detach() {
    frame_ = nullptr;
    content_ = nullptr;
}

void ScrollArea::set_content_height(int height) {
    if (frame_ == nullptr) return;
    content_height_ = height;
    RECT client{};
    GetClientRect(frame_, &client);
    const int page = client.bottom;
    SCROLLINFO info{};
    info.cbSize = sizeof info;
    info.fMask = SIF_RANGE | SIF_PAGE | SIF_DISABLENOSCROLL;
    info.nMin = 0;
    info.nMax = std::max(content_height_ - 1, 0);
    info.nPage = static_cast<UINT>(std::max(page, 0));
    SetScrollInfo(frame_, SB_VERT, &info, TRUE);
    SetWindowPos(content_, nullptr, 0, -position_, client.right, std::max(content_height_, page),
                 SWP_NOZORDER | SWP_NOACTIVATE);
}

void ScrollArea::scroll_to(int position) {
    if (frame_ == nullptr) return;
    RECT client{};
    GetClientRect(frame_, &client);
    const int limit = std::max<int>(content_height_ - client.bottom, 0);
    position = std::clamp(position, 0, limit);
    SCROLLINFO info{};
    info.cbSize = sizeof info;
    info.fMask = SIF_POS | SIF_DISABLENOSCROLL;
    info.nPos = position;
    SetScrollInfo(frame_, SB_VERT, &info, TRUE);
    if (position == position_) return;
    position_ = position;
    SetWindowPos(content_, nullptr, 0, -position_, 0, 0,
                 SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

void ScrollArea::scroll_by(int delta) {
    scroll_to(position_ + delta);
}

void ScrollArea::scroll_bar_request(int code, int line) {
    if (frame_ == nullptr) return;
    SCROLLINFO info{};
    info.cbSize = sizeof info;
    info.fMask = SIF_ALL;
    GetScrollInfo(frame_, SB_VERT, &info);
    switch (code) {
        case SB_LINEUP:
            scroll_by(-line);
            break;
        case SB_LINEDOWN:
            scroll_by(line);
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
}

void ScrollArea::ensure_visible(HWND control, int space) {
    if (frame_ == nullptr || !IsWindow(control) || !IsChild(frame_, control)) return;
    RECT client{};
    RECT rect{};
    GetClientRect(frame_, &client);
    GetWindowRect(control, &rect);
    MapWindowPoints(HWND_DESKTOP, frame_, reinterpret_cast<POINT*>(&rect), 2);
    if (rect.top < space) {
        scroll_by(rect.top - space);
    } else if (rect.bottom > client.bottom - space) {
        scroll_by(std::min<int>(rect.bottom - client.bottom + space, rect.top - space));
    }
}

}  // namespace vvd
