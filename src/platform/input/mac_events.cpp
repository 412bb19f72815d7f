#include "platform/input/mac_events.h"

#include <cmath>

namespace vvd::mac_input {

std::optional<NamedKey> modifier_of(std::uint16_t code) {
    switch (code) {
        case KEY_SHIFT:
            return NamedKey::shift;
        case KEY_CONTROL:
            return NamedKey::ctrl;
        case KEY_OPTION:
            return NamedKey::alt;
        case KEY_COMMAND:
            return NamedKey::cmd;
        default:
            return std::nullopt;
    }
}

std::uint64_t event_flags(const std::set<NamedKey>& modifiers) {
    std::uint64_t flags = 0;
    for (NamedKey key : modifiers) {
        switch (key) {
            case NamedKey::shift:
                flags |= FLAG_SHIFT;
                break;
            case NamedKey::ctrl:
                flags |= FLAG_CONTROL;
                break;
            case NamedKey::alt:
                flags |= FLAG_ALTERNATE;
                break;
            case NamedKey::cmd:
                flags |= FLAG_COMMAND;
                break;
            default:
                break;
        }
    }
    return flags;
}

std::optional<LayoutKey> find_layout_key(char32_t c, const TranslateKey& translate) {
    if (c >= 0x10000 || (c >= 0xD800 && c < 0xE000)) return std::nullopt;
    const std::u16string wanted(1, static_cast<char16_t>(c));
    for (bool shift : {false, true}) {
        for (std::uint16_t code = 0; code < 128; ++code) {
            if (translate(code, shift) == wanted) return LayoutKey{code, shift};
        }
    }
    return std::nullopt;
}

std::u16string utf16(char32_t c) {
    if (c < 0x10000) return std::u16string(1, static_cast<char16_t>(c));
    c -= 0x10000;
    return {static_cast<char16_t>(0xD800 + (c >> 10)), static_cast<char16_t>(0xDC00 + (c & 0x3FF))};
}

PointerEvent move_event(const std::set<Button>& held) {
    if (held.count(Button::left)) return {LEFT_DRAGGED, BUTTON_LEFT};
    if (held.count(Button::right)) return {RIGHT_DRAGGED, BUTTON_RIGHT};
    if (held.count(Button::middle)) return {OTHER_DRAGGED, BUTTON_CENTER};
    return {MOUSE_MOVED, BUTTON_LEFT};
}

PointerEvent button_event(Button button, bool down) {
    switch (button) {
        case Button::left:
            return {down ? LEFT_DOWN : LEFT_UP, BUTTON_LEFT};
        case Button::right:
            return {down ? RIGHT_DOWN : RIGHT_UP, BUTTON_RIGHT};
        case Button::middle:
            return {down ? OTHER_DOWN : OTHER_UP, BUTTON_CENTER};
    }
    return {};
}

Wheels scroll_wheels(int dx, int dy) {
    return {dy, -dx};
}

Point point_of(double x, double y) {
    return {static_cast<int>(std::floor(x)), static_cast<int>(std::floor(y))};
}

}  // namespace vvd::mac_input
