#pragma once

#include <cstdint>
#include <string>

#include "app/window_form.h"

struct HWND__;
struct HFONT__;
struct HBRUSH__;

namespace vvd {

// The system's controls that draw the form's elements on Windows, with what the window adds to
// them. UI thread only.

// Posted by a control that took the focus to its top-level window, which scrolls it into view
// (wparam: the control).
inline constexpr unsigned SHOW_CONTROL_MESSAGE = 0x8000 + 1;  // WM_APP + 1

unsigned long colour_ref(std::uint32_t rgb);

// A child control of `parent` for the element, identified by `id` in its WM_COMMAND. Entries
// and buttons are the system's; check boxes are drawn by their parent (draw_check_box), since a
// themed check box ignores the text colour the dark background needs. Throws when Windows
// refuses.
HWND__* create_control(HWND__* parent, const FormElement& element, int id,
                       const std::wstring& text);

// The check state of one of the window's drawn check boxes.
bool is_checked(HWND__* box);
void set_checked(HWND__* box, bool checked);

// The form's three fonts at one DPI. Owns them.
class FormFonts {
  public:
    explicit FormFonts(unsigned dpi);
    ~FormFonts();
    FormFonts(const FormFonts&) = delete;
    FormFonts& operator=(const FormFonts&) = delete;

    HFONT__* font_for(ElementKind kind) const;

  private:
    HFONT__* heading_ = nullptr;
    HFONT__* text_ = nullptr;
    HFONT__* entry_ = nullptr;
};

// Gives a control its font and, for an entry, the inner margins of that DPI.
void apply_font(HWND__* control, const FormElement& element, const FormFonts& fonts, unsigned dpi);

// Paints a drawn check box for WM_DRAWITEM (`draw_item`: its DRAWITEMSTRUCT).
void draw_check_box(const void* draw_item, HBRUSH__* background, HBRUSH__* hover, HFONT__* font,
                    unsigned dpi);

// The gap between a drawn box and its text, and the space a box's row needs beside its text.
inline constexpr int CHECK_BOX_TEXT_GAP = 6;
inline constexpr int CHECK_BOX_EXTRA_WIDTH = CHECK_BOX_SIZE + CHECK_BOX_TEXT_GAP + 8;

int scaled(int pixels, unsigned dpi);

}  // namespace vvd
