#pragma once

#include <span>

#include "app/win32_controls.h"
#include "app/window_form.h"

struct HWND__;

namespace vvd {

// Where the form's controls stand on Windows: measured in the fonts of the window's DPI, placed
// from top to bottom with the form's gaps, and scrolled vertically. UI thread only.

// One element of the form and the control (or panel, for a group) that draws it.
struct PlacedElement {
    const FormElement* element;
    HWND__* window;
};

// The window's DPI (Windows 10 1607 and later; older systems draw at 96 and scale themselves).
unsigned dpi_of(HWND__* window);

struct PixelSize {
    int width;
    int height;
};

// The outer size of a frame whose client area has this size at this DPI.
PixelSize frame_size(int width, int height, unsigned dpi);

// Places the elements of one column, the content's (`login_form` false) or the login form's,
// from `top` down in `width`, and returns the column's bottom. A hidden group takes no room.
int place_column(std::span<const PlacedElement> elements, bool login_form, bool form_shown,
                 const FormFonts& fonts, unsigned dpi, int left, int top, int width);

// The frame's vertical scrolling of its one content panel, which is as wide as the frame's
// client area and as tall as its content.
class ScrollArea {
  public:
    void attach(HWND__* frame, HWND__* content);
    void detach();

    // A new content height (or client size): range, page, the panel's size, and a position
    // that stays within the new range.
    void set_content_height(int height);
    int content_height() const { return content_height_; }
    int position() const { return position_; }
    void scroll_to(int position);
    void scroll_by(int delta);
    // The scroll bar's request (WM_VSCROLL's low word), lines of `line` pixels.
    void scroll_bar_request(int code, int line);
    // Scrolls just enough to show `control` with `space` pixels around it.
    void ensure_visible(HWND__* control, int space);

  private:
    HWND__* frame_ = nullptr;
    HWND__* content_ = nullptr;
    int position_ = 0;
    int content_height_ = 0;
};

}  // namespace vvd
