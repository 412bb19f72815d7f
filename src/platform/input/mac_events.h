#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>

#include "platform/input/input_facility.h"

// What macOS input injection sends, decided here so that Linux tests cover it: virtual key
// codes, event flags, event types and wheel values. input_mac.cpp holds only the system calls
// and checks these numbers against the SDK's own names at compile time.
namespace vvd::mac_input {

// Carbon's virtual key codes (kVK_*) of the ANSI keyboard.
inline constexpr std::uint16_t KEY_RETURN = 0x24, KEY_TAB = 0x30, KEY_SPACE = 0x31,
                               KEY_DELETE = 0x33, KEY_ESCAPE = 0x35, KEY_COMMAND = 0x37,
                               KEY_SHIFT = 0x38, KEY_CAPS_LOCK = 0x39, KEY_OPTION = 0x3A,
                               KEY_CONTROL = 0x3B, KEY_F5 = 0x60, KEY_F6 = 0x61, KEY_F7 = 0x62,
                               KEY_F3 = 0x63, KEY_F8 = 0x64, KEY_F9 = 0x65, KEY_F11 = 0x67,
                               KEY_F10 = 0x6D, KEY_F12 = 0x6F, KEY_HOME = 0x73, KEY_PAGE_UP = 0x74,
                               KEY_FORWARD_DELETE = 0x75, KEY_F4 = 0x76, KEY_END = 0x77,
                               KEY_F2 = 0x78, KEY_PAGE_DOWN = 0x79, KEY_F1 = 0x7A, KEY_LEFT = 0x7B,
                               KEY_RIGHT = 0x7C, KEY_DOWN = 0x7D, KEY_UP = 0x7E;

// The key of a name; none for "print_screen", which a Mac keyboard lacks (the viewer's
// print_screen becomes Command+Shift+3 above this layer).
constexpr std::optional<std::uint16_t> key_code(NamedKey key) {
    switch (key) {
        case NamedKey::up:
            return KEY_UP;
        case NamedKey::down:
            return KEY_DOWN;
        case NamedKey::left:
            return KEY_LEFT;
        case NamedKey::right:
            return KEY_RIGHT;
        case NamedKey::home:
            return KEY_HOME;
        case NamedKey::end:
            return KEY_END;
        case NamedKey::page_up:
            return KEY_PAGE_UP;
        case NamedKey::page_down:
            return KEY_PAGE_DOWN;
        case NamedKey::enter:
            return KEY_RETURN;
        case NamedKey::tab:
            return KEY_TAB;
        case NamedKey::esc:
            return KEY_ESCAPE;
        case NamedKey::space:
            return KEY_SPACE;
        // The Mac's "delete" key deletes backwards; forward delete is a key of its own.
        case NamedKey::backspace:
            return KEY_DELETE;
        case NamedKey::del:
            return KEY_FORWARD_DELETE;
        case NamedKey::caps_lock:
            return KEY_CAPS_LOCK;
        case NamedKey::shift:
            return KEY_SHIFT;
        case NamedKey::ctrl:
            return KEY_CONTROL;
        case NamedKey::alt:
            return KEY_OPTION;
        case NamedKey::cmd:
            return KEY_COMMAND;
        case NamedKey::f1:
            return KEY_F1;
        case NamedKey::f2:
            return KEY_F2;
        case NamedKey::f3:
            return KEY_F3;
        case NamedKey::f4:
            return KEY_F4;
        case NamedKey::f5:
            return KEY_F5;
        case NamedKey::f6:
            return KEY_F6;
        case NamedKey::f7:
            return KEY_F7;
        case NamedKey::f8:
            return KEY_F8;
        case NamedKey::f9:
            return KEY_F9;
        case NamedKey::f10:
            return KEY_F10;
        case NamedKey::f11:
            return KEY_F11;
        case NamedKey::f12:
            return KEY_F12;
        case NamedKey::print_screen:
            return std::nullopt;
    }
    return std::nullopt;
}

// The modifier that a key code is, if any.
std::optional<NamedKey> modifier_of(std::uint16_t code);

// CGEventFlags bits (kCGEventFlagMask*).
inline constexpr std::uint64_t FLAG_SHIFT = 0x00020000, FLAG_CONTROL = 0x00040000,
                               FLAG_ALTERNATE = 0x00080000, FLAG_COMMAND = 0x00100000;

// The flags a key event carries while `modifiers` are held; other keys in the set add nothing.
std::uint64_t event_flags(const std::set<NamedKey>& modifiers);

// UCKeyTranslate's modifier state for Shift: Carbon's shiftKey (bit 9) shifted right by 8.
inline constexpr std::uint32_t TRANSLATE_SHIFT = (0x0200 >> 8) & 0xFF;

// A key of the current layout and whether Shift is needed for it.
struct LayoutKey {
    std::uint16_t code = 0;
    bool shift = false;
    friend bool operator==(const LayoutKey&, const LayoutKey&) = default;
};

// What a key of the layout types, plain or with Shift (UCKeyTranslate); empty when nothing.
using TranslateKey = std::function<std::u16string(std::uint16_t code, bool shift)>;

// The key that types `c` on its own: first without Shift over codes 0 to 127, then with Shift,
// the lowest code first; none for a character outside the Basic Multilingual Plane or one
// that the layout lacks (it is then sent as text).
std::optional<LayoutKey> find_layout_key(char32_t c, const TranslateKey& translate);

// UTF-16 code units of one character, for CGEventKeyboardSetUnicodeString.
std::u16string utf16(char32_t c);

// CGEventType and CGMouseButton values.
inline constexpr std::uint32_t LEFT_DOWN = 1, LEFT_UP = 2, RIGHT_DOWN = 3, RIGHT_UP = 4,
                               MOUSE_MOVED = 5, LEFT_DRAGGED = 6, RIGHT_DRAGGED = 7,
                               OTHER_DOWN = 25, OTHER_UP = 26, OTHER_DRAGGED = 27;
inline constexpr std::uint32_t BUTTON_LEFT = 0, BUTTON_RIGHT = 1, BUTTON_CENTER = 2;

struct PointerEvent {
    std::uint32_t type = MOUSE_MOVED;
    std::uint32_t button = BUTTON_LEFT;
    friend bool operator==(const PointerEvent&, const PointerEvent&) = default;
};

// A move while a button is held is a drag of that button (left before right before middle):
// applications see plain moves as hovering.
PointerEvent move_event(const std::set<Button>& held);
PointerEvent button_event(Button button, bool down);

// CGEventCreateScrollWheelEvent's two wheels: the first is vertical and positive up, the
// second horizontal and positive left, so the viewer's dx is negated.
struct Wheels {
    std::int32_t vertical = 0;
    std::int32_t horizontal = 0;
    friend bool operator==(const Wheels&, const Wheels&) = default;
};
Wheels scroll_wheels(int dx, int dy);

// The pixel of a location in global display coordinates (points, possibly fractional, negative
// left of and above the main display): rounded down, so -0.5 is the column left of 0.
Point point_of(double x, double y);

}  // namespace vvd::mac_input
