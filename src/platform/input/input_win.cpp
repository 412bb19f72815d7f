#include <windows.h>

#include <map>
#include <string>
#include <vector>

#include "core/error.h"
#include "platform/input/input_facility.h"
#include "platform/windows_text/windows_text.h"

namespace vvd {
namespace {

[[noreturn]] void throw_last_error(const char* what) {
    std::string text = what;
    DWORD code = GetLastError();
    if (code != 0) text += ": " + system_error_text(code);
    throw Error(text);
}

// SendInput reports how many events it inserted; fewer means another program's input
// (or a higher-integrity window) blocked ours.
void send(std::vector<INPUT>& inputs) {
    if (inputs.empty()) return;
    UINT sent = SendInput(static_cast<UINT>(inputs.size()), inputs.data(), sizeof(INPUT));
    if (sent != inputs.size()) throw_last_error("Input was blocked");
}

WORD virtual_key(NamedKey key) {
    switch (key) {
        case NamedKey::up:
            return VK_UP;
        case NamedKey::down:
            return VK_DOWN;
        case NamedKey::left:
            return VK_LEFT;
        case NamedKey::right:
            return VK_RIGHT;
        case NamedKey::home:
            return VK_HOME;
        case NamedKey::end:
            return VK_END;
        case NamedKey::page_up:
            return VK_PRIOR;
        case NamedKey::page_down:
            return VK_NEXT;
        case NamedKey::enter:
            return VK_RETURN;
        case NamedKey::tab:
            return VK_TAB;
        case NamedKey::esc:
            return VK_ESCAPE;
        case NamedKey::space:
            return VK_SPACE;
        case NamedKey::backspace:
            return VK_BACK;
        case NamedKey::del:
            return VK_DELETE;
        case NamedKey::caps_lock:
            return VK_CAPITAL;
        case NamedKey::shift:
            return VK_SHIFT;
        case NamedKey::ctrl:
            return VK_CONTROL;
        case NamedKey::alt:
            return VK_MENU;
        case NamedKey::cmd:
            return VK_LWIN;
        case NamedKey::print_screen:
            return VK_SNAPSHOT;
        default:
            break;
    }
    return static_cast<WORD>(VK_F1 + (static_cast<int>(key) - static_cast<int>(NamedKey::f1)));
}

// Keys that sit in the extended block of the keyboard; without the flag the numeric keypad
// twins would be pressed instead.
bool extended(WORD vk) {
    switch (vk) {
        case VK_UP:
        case VK_DOWN:
        case VK_LEFT:
        case VK_RIGHT:
        case VK_HOME:
        case VK_END:
        case VK_PRIOR:
        case VK_NEXT:
        case VK_DELETE:
        case VK_LWIN:
        case VK_SNAPSHOT:
            return true;
        default:
            return false;
    }
}

INPUT key_input(WORD vk, bool down) {
    INPUT input{};
    input.type = INPUT_KEYBOARD;
    input.ki.wVk = vk;
    // Programs that read scan codes (games, remote desktops) see the key's own.
    input.ki.wScan = static_cast<WORD>(MapVirtualKeyW(vk, MAPVK_VK_TO_VSC));
    input.ki.dwFlags = (down ? 0 : KEYEVENTF_KEYUP) | (extended(vk) ? KEYEVENTF_EXTENDEDKEY : 0);
    return input;
}

std::u16string utf16(char32_t c) {
    if (c < 0x10000) return std::u16string(1, static_cast<char16_t>(c));
    c -= 0x10000;
    return {static_cast<char16_t>(0xD800 + (c >> 10)), static_cast<char16_t>(0xDC00 + (c & 0x3FF))};
}

void unicode_inputs(std::vector<INPUT>& inputs, char32_t c, bool down) {
    for (char16_t unit : utf16(c)) {
        INPUT input{};
        input.type = INPUT_KEYBOARD;
        input.ki.wScan = unit;
        input.ki.dwFlags = KEYEVENTF_UNICODE | (down ? 0 : KEYEVENTF_KEYUP);
        inputs.push_back(input);
    }
}

// How one key goes down: a virtual key of the current layout (with Shift where the layout
// needs it), or, for a character the layout lacks, the character itself.
struct Stroke {
    WORD vk = 0;
    bool shift = false;
    char32_t unicode = 0;
};

class WinKeyboard : public KeyboardController {
  public:
    ~WinKeyboard() override {
        for (const auto& [key, stroke] : held_) {
            try {
                up(stroke);
            } catch (...) {
            }
        }
    }

    bool has_key(NamedKey) override { return true; }

    void press(const Key& key) override {
        Stroke stroke = resolve(key);
        std::vector<INPUT> inputs;
        const bool add_shift = stroke.shift && GetAsyncKeyState(VK_SHIFT) >= 0;
        if (add_shift) inputs.push_back(key_input(VK_SHIFT, true));
        if (stroke.unicode != 0) {
            unicode_inputs(inputs, stroke.unicode, true);
        } else {
            inputs.push_back(key_input(stroke.vk, true));
        }
        if (add_shift) inputs.push_back(key_input(VK_SHIFT, false));
        held_[key] = stroke;
        send(inputs);
    }

    void release(const Key& key) override {
        auto it = held_.find(key);
        Stroke stroke = it != held_.end() ? it->second : resolve(key);
        if (it != held_.end()) held_.erase(it);
        up(stroke);
    }

    // Nothing to wait for here: the whole text in one step.
    TypingStep type_some(std::span<const Key> keys) override {
        for (const Key& key : keys) {
            std::vector<INPUT> inputs;
            if (const auto* named = std::get_if<NamedKey>(&key)) {
                inputs.push_back(key_input(virtual_key(*named), true));
                inputs.push_back(key_input(virtual_key(*named), false));
            } else {
                unicode_inputs(inputs, std::get<char32_t>(key), true);
                unicode_inputs(inputs, std::get<char32_t>(key), false);
            }
            send(inputs);
        }
        return {keys.size()};
    }

  private:
    static Stroke resolve(const Key& key) {
        if (const auto* named = std::get_if<NamedKey>(&key)) return {virtual_key(*named)};
        char32_t c = std::get<char32_t>(key);
        if (c < 0x10000) {
            // The layout of the application that gets the key, not the one this thread started
            // with: the user may have switched layouts since.
            HWND target = GetForegroundWindow();
            HKL layout = GetKeyboardLayout(
                target != nullptr ? GetWindowThreadProcessId(target, nullptr) : 0);
            SHORT scan = VkKeyScanExW(static_cast<WCHAR>(c), layout);
            // Low byte: the virtual key; high byte: 1 Shift, 2 Control, 4 Alt.
            if (scan != -1 && (HIBYTE(scan) & ~1) == 0) {
                return {static_cast<WORD>(LOBYTE(scan)), (HIBYTE(scan) & 1) != 0};
            }
        }
        return {0, false, c};
    }

    static void up(const Stroke& stroke) {
        std::vector<INPUT> inputs;
        if (stroke.unicode != 0) {
            unicode_inputs(inputs, stroke.unicode, false);
        } else {
            inputs.push_back(key_input(stroke.vk, false));
        }
        send(inputs);
    }

    std::map<Key, Stroke> held_;
};

// Positions are virtual-screen pixels; the process is expected to be per-monitor DPI aware
// so that they match what the screen capture reports.
class WinPointer : public PointerController {
  public:
    Point position() override {
        POINT p{};
        if (!GetCursorPos(&p)) throw_last_error("Cannot read the pointer position");
        return {p.x, p.y};
    }

    void move_to(Point point) override {
        if (!SetCursorPos(point.x, point.y)) throw_last_error("Cannot move the pointer");
    }

    void press(Button button) override { click(button, true); }
    void release(Button button) override { click(button, false); }

    // Positive wheel data turns the wheel forward (up) and tilts it right.
    void scroll(int dx, int dy) override {
        std::vector<INPUT> inputs;
        auto wheel = [&](DWORD flag, int steps) {
            INPUT input{};
            input.type = INPUT_MOUSE;
            input.mi.dwFlags = flag;
            input.mi.mouseData = static_cast<DWORD>(steps * WHEEL_DELTA);
            inputs.push_back(input);
        };
        wheel(MOUSEEVENTF_WHEEL, dy);
        if (dx != 0) wheel(MOUSEEVENTF_HWHEEL, dx);
        send(inputs);
    }

  private:
    static void click(Button button, bool down) {
        INPUT input{};
        input.type = INPUT_MOUSE;
        switch (button) {
            case Button::left:
                input.mi.dwFlags = down ? MOUSEEVENTF_LEFTDOWN : MOUSEEVENTF_LEFTUP;
                break;
            case Button::right:
                input.mi.dwFlags = down ? MOUSEEVENTF_RIGHTDOWN : MOUSEEVENTF_RIGHTUP;
                break;
            case Button::middle:
                input.mi.dwFlags = down ? MOUSEEVENTF_MIDDLEDOWN : MOUSEEVENTF_MIDDLEUP;
                break;
        }
        std::vector<INPUT> inputs{input};
        send(inputs);
    }
};

class WinInputFacility : public InputFacility {
  public:
    KeyboardController& keyboard() override { return keyboard_; }
    PointerController& pointer() override { return pointer_; }

  private:
    WinKeyboard keyboard_;
    WinPointer pointer_;
};

}  // namespace

std::unique_ptr<InputFacility> make_input_facility() {
    return std::make_unique<WinInputFacility>();
}

}  // namespace vvd
