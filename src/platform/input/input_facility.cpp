#include "platform/input/input_facility.h"

#include <array>
#include <exception>
#include <utility>

namespace vvd {
namespace {

constexpr std::array<std::pair<NamedKey, std::string_view>, 32> KEY_NAMES{{
    {NamedKey::up, "up"},
    {NamedKey::down, "down"},
    {NamedKey::left, "left"},
    {NamedKey::right, "right"},
    {NamedKey::home, "home"},
    {NamedKey::end, "end"},
    {NamedKey::page_up, "page_up"},
    {NamedKey::page_down, "page_down"},
    {NamedKey::enter, "enter"},
    {NamedKey::tab, "tab"},
    {NamedKey::esc, "esc"},
    {NamedKey::space, "space"},
    {NamedKey::backspace, "backspace"},
    {NamedKey::del, "delete"},
    {NamedKey::caps_lock, "caps_lock"},
    {NamedKey::shift, "shift"},
    {NamedKey::ctrl, "ctrl"},
    {NamedKey::alt, "alt"},
    {NamedKey::cmd, "cmd"},
    {NamedKey::print_screen, "print_screen"},
    {NamedKey::f1, "f1"},
    {NamedKey::f2, "f2"},
    {NamedKey::f3, "f3"},
    {NamedKey::f4, "f4"},
    {NamedKey::f5, "f5"},
    {NamedKey::f6, "f6"},
    {NamedKey::f7, "f7"},
    {NamedKey::f8, "f8"},
    {NamedKey::f9, "f9"},
    {NamedKey::f10, "f10"},
    {NamedKey::f11, "f11"},
    {NamedKey::f12, "f12"},
}};

}  // namespace

std::optional<NamedKey> named_key(std::string_view name) {
    for (const auto& [key, text] : KEY_NAMES) {
        if (text == name) return key;
    }
    return std::nullopt;
}

std::string_view key_name(NamedKey key) {
    for (const auto& [k, text] : KEY_NAMES) {
        if (k == key) return text;
    }
    return {};
}

void KeyboardController::hold(const std::vector<Key>& keys, const std::function<void()>& step) {
    std::size_t tried = 0;
    std::exception_ptr failure;
    try {
        for (const Key& key : keys) {
            ++tried;  // counted before the press: a failed press may still have gone down
            press(key);
        }
        step();
    } catch (...) {
        failure = std::current_exception();
    }
    while (tried > 0) {
        try {
            release(keys[--tried]);
        } catch (...) {
            if (!failure) failure = std::current_exception();
        }
    }
    if (failure) std::rethrow_exception(failure);
}

void HeldModifiers::note(const Key& key, bool down) {
    const auto* named = std::get_if<NamedKey>(&key);
    if (named == nullptr) return;
    switch (*named) {
        case NamedKey::shift:
        case NamedKey::ctrl:
        case NamedKey::alt:
        case NamedKey::cmd:
            break;
        default:
            return;
    }
    if (down) {
        held_.insert(*named);
    } else {
        held_.erase(*named);
    }
}

std::vector<Key> keystrokes_for_text(std::u32string_view text) {
    std::vector<Key> strokes;
    strokes.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t c = text[i];
        if (c == U'\n' || (c == U'\r' && (i + 1 == text.size() || text[i + 1] != U'\n'))) {
            strokes.emplace_back(NamedKey::enter);
        } else if (c == U'\t') {
            strokes.emplace_back(NamedKey::tab);
        } else if (c < 0x20 || (c >= 0x7F && c < 0xA0)) {
            continue;
        } else {
            strokes.emplace_back(c);
        }
    }
    return strokes;
}

}  // namespace vvd
