#include <ApplicationServices/ApplicationServices.h>
#include <Carbon/Carbon.h>
#include <dlfcn.h>

#include <map>
#include <optional>
#include <set>
#include <string>

#include "core/error.h"
#include "platform/input/input_facility.h"

namespace vvd {
namespace {

constexpr const char* CORE_GRAPHICS =
    "/System/Library/Frameworks/CoreGraphics.framework/CoreGraphics";

CGKeyCode key_code(NamedKey key) {
    switch (key) {
        case NamedKey::up:
            return kVK_UpArrow;
        case NamedKey::down:
            return kVK_DownArrow;
        case NamedKey::left:
            return kVK_LeftArrow;
        case NamedKey::right:
            return kVK_RightArrow;
        case NamedKey::home:
            return kVK_Home;
        case NamedKey::end:
            return kVK_End;
        case NamedKey::page_up:
            return kVK_PageUp;
        case NamedKey::page_down:
            return kVK_PageDown;
        case NamedKey::enter:
            return kVK_Return;
        case NamedKey::tab:
            return kVK_Tab;
        case NamedKey::esc:
            return kVK_Escape;
        case NamedKey::space:
            return kVK_Space;
        case NamedKey::backspace:
            return kVK_Delete;
        case NamedKey::del:
            return kVK_ForwardDelete;
        case NamedKey::caps_lock:
            return kVK_CapsLock;
        case NamedKey::shift:
            return kVK_Shift;
        case NamedKey::ctrl:
            return kVK_Control;
        case NamedKey::alt:
            return kVK_Option;
        case NamedKey::cmd:
            return kVK_Command;
        case NamedKey::f1:
            return kVK_F1;
        case NamedKey::f2:
            return kVK_F2;
        case NamedKey::f3:
            return kVK_F3;
        case NamedKey::f4:
            return kVK_F4;
        case NamedKey::f5:
            return kVK_F5;
        case NamedKey::f6:
            return kVK_F6;
        case NamedKey::f7:
            return kVK_F7;
        case NamedKey::f8:
            return kVK_F8;
        case NamedKey::f9:
            return kVK_F9;
        case NamedKey::f10:
            return kVK_F10;
        case NamedKey::f11:
            return kVK_F11;
        case NamedKey::f12:
            return kVK_F12;
        case NamedKey::print_screen:
            break;  // none on a Mac keyboard
    }
    return 0xFFFF;
}

std::optional<NamedKey> modifier_key(CGKeyCode code) {
    switch (code) {
        case kVK_Shift:
            return NamedKey::shift;
        case kVK_Control:
            return NamedKey::ctrl;
        case kVK_Option:
            return NamedKey::alt;
        case kVK_Command:
            return NamedKey::cmd;
        default:
            return std::nullopt;
    }
}

CGEventFlags event_flags(const std::set<NamedKey>& modifiers) {
    CGEventFlags flags = 0;
    for (NamedKey modifier : modifiers) {
        switch (modifier) {
            case NamedKey::shift:
                flags |= kCGEventFlagMaskShift;
                break;
            case NamedKey::ctrl:
                flags |= kCGEventFlagMaskControl;
                break;
            case NamedKey::alt:
                flags |= kCGEventFlagMaskAlternate;
                break;
            case NamedKey::cmd:
                flags |= kCGEventFlagMaskCommand;
                break;
            default:
                break;
        }
    }
    return flags;
}

std::u16string utf16(char32_t c) {
    if (c < 0x10000) return std::u16string(1, static_cast<char16_t>(c));
    c -= 0x10000;
    return {static_cast<char16_t>(0xD800 + (c >> 10)), static_cast<char16_t>(0xDC00 + (c & 0x3FF))};
}

struct Stroke {
    CGKeyCode code = 0;
    bool shift = false;
    // A character sent as text, on key code 0 (the A key) and without modifiers: typed text,
    // and a character the layout lacks.
    char32_t unicode = 0;
};

// The key of the current layout that gives `c`, plain or with Shift, so that Command with
// "v" is the paste shortcut whatever the layout.
std::optional<Stroke> layout_stroke(char32_t c) {
    if (c >= 0x10000) return std::nullopt;
    TISInputSourceRef source = TISCopyCurrentKeyboardLayoutInputSource();
    if (source == nullptr) return std::nullopt;
    std::optional<Stroke> found;
    auto data =
        static_cast<CFDataRef>(TISGetInputSourceProperty(source, kTISPropertyUnicodeKeyLayoutData));
    if (data != nullptr) {
        auto layout = reinterpret_cast<const UCKeyboardLayout*>(CFDataGetBytePtr(data));
        for (bool shift : {false, true}) {
            for (UInt16 code = 0; code < 128 && !found; ++code) {
                UInt32 dead = 0;
                UniChar chars[4];
                UniCharCount length = 0;
                UInt32 modifiers = shift ? (shiftKey >> 8) & 0xFF : 0;
                if (UCKeyTranslate(layout, code, kUCKeyActionDisplay, modifiers, LMGetKbdType(),
                                   kUCKeyTranslateNoDeadKeysBit, &dead, 4, &length,
                                   chars) == noErr &&
                    length == 1 && chars[0] == c) {
                    found = Stroke{code, shift};
                }
            }
            if (found) break;
        }
    }
    CFRelease(source);
    return found;
}

// Modifiers pressed here are set on the later events that they apply to: posted modifier keys
// alone do not reliably change the flags of the events that follow.
class MacKeyboard : public KeyboardController {
  public:
    ~MacKeyboard() override {
        for (const auto& [key, stroke] : held_) {
            try {
                post_stroke(stroke, false);
            } catch (...) {
            }
        }
    }

    bool has_key(NamedKey key) override { return key_code(key) != 0xFFFF; }

    void press(const Key& key) override {
        Stroke stroke = resolve(key);
        held_[key] = stroke;
        const bool add_shift = stroke.shift && !modifiers_.held(NamedKey::shift);
        if (add_shift) post_key(kVK_Shift, true);
        post_stroke(stroke, true);
        if (add_shift) post_key(kVK_Shift, false);
    }

    void release(const Key& key) override {
        auto it = held_.find(key);
        Stroke stroke = it != held_.end() ? it->second : resolve(key);
        if (it != held_.end()) held_.erase(it);
        post_stroke(stroke, false);
    }

    // Nothing to wait for here: the whole text in one step.
    TypingStep type_some(std::span<const Key> keys) override {
        for (const Key& key : keys) {
            Stroke stroke;
            if (const auto* named = std::get_if<NamedKey>(&key)) {
                stroke.code = key_code(*named);
            } else {
                stroke.unicode = std::get<char32_t>(key);
            }
            post_stroke(stroke, true);
            post_stroke(stroke, false);
        }
        return {keys.size()};
    }

  private:
    static Stroke resolve(const Key& key) {
        if (const auto* named = std::get_if<NamedKey>(&key)) {
            CGKeyCode code = key_code(*named);
            if (code == 0xFFFF) throw Error("Key is unavailable: " + std::string(key_name(*named)));
            return {code};
        }
        char32_t c = std::get<char32_t>(key);
        if (std::optional<Stroke> stroke = layout_stroke(c)) return *stroke;
        return {0, false, c};
    }

    void post_stroke(const Stroke& stroke, bool down) {
        if (stroke.unicode == 0) return post_key(stroke.code, down);
        CGEventRef event = CGEventCreateKeyboardEvent(nullptr, 0, down);
        if (event == nullptr) throw Error("Cannot create a key event");
        std::u16string units = utf16(stroke.unicode);
        CGEventKeyboardSetUnicodeString(event, units.size(),
                                        reinterpret_cast<const UniChar*>(units.data()));
        CGEventSetFlags(event, event_flags(modifiers_.on_text()));
        CGEventPost(kCGHIDEventTap, event);
        CFRelease(event);
    }

    void post_key(CGKeyCode code, bool down) {
        if (std::optional<NamedKey> modifier = modifier_key(code)) modifiers_.note(*modifier, down);
        CGEventRef event = CGEventCreateKeyboardEvent(nullptr, code, down);
        if (event == nullptr) throw Error("Cannot create a key event");
        CGEventSetFlags(event, event_flags(modifiers_.on_layout_key()));
        CGEventPost(kCGHIDEventTap, event);
        CFRelease(event);
    }

    std::map<Key, Stroke> held_;
    HeldModifiers modifiers_;
};

// Positions are global display coordinates in points, as the screen capture reports them.
class MacPointer : public PointerController {
  public:
    // CoreGraphics is reached at run time here, so that a system without it gives no
    // position instead of failing to load the program.
    Point position() override {
        void* library = dlopen(CORE_GRAPHICS, RTLD_LAZY);
        if (library == nullptr) throw Error("CoreGraphics is unavailable");
        using Create = CGEventRef (*)(CGEventSourceRef);
        using Location = CGPoint (*)(CGEventRef);
        auto create = reinterpret_cast<Create>(dlsym(library, "CGEventCreate"));
        auto location = reinterpret_cast<Location>(dlsym(library, "CGEventGetLocation"));
        if (create == nullptr || location == nullptr) {
            dlclose(library);
            throw Error("CoreGraphics is unavailable");
        }
        CGEventRef event = create(nullptr);
        if (event == nullptr) {
            dlclose(library);
            throw Error("Cannot read the pointer position");
        }
        CGPoint at = location(event);
        CFRelease(event);
        dlclose(library);
        return {static_cast<int>(at.x), static_cast<int>(at.y)};
    }

    void move_to(Point point) override {
        // While a button is held the system expects drags, not plain moves.
        CGEventType type = kCGEventMouseMoved;
        CGMouseButton button = kCGMouseButtonLeft;
        if (held_.count(Button::left)) {
            type = kCGEventLeftMouseDragged;
        } else if (held_.count(Button::right)) {
            type = kCGEventRightMouseDragged, button = kCGMouseButtonRight;
        } else if (held_.count(Button::middle)) {
            type = kCGEventOtherMouseDragged, button = kCGMouseButtonCenter;
        }
        post(type, CGPointMake(point.x, point.y), button);
    }

    void press(Button button) override { click(button, true); }
    void release(Button button) override { click(button, false); }

    // Positive first wheel scrolls up; the second wheel is positive to the left.
    void scroll(int dx, int dy) override {
        CGEventRef event =
            CGEventCreateScrollWheelEvent(nullptr, kCGScrollEventUnitLine, 2, dy, -dx);
        if (event == nullptr) throw Error("Cannot create a scroll event");
        CGEventPost(kCGHIDEventTap, event);
        CFRelease(event);
    }

  private:
    void click(Button button, bool down) {
        CGEventRef current = CGEventCreate(nullptr);
        if (current == nullptr) throw Error("Cannot read the pointer position");
        CGPoint at = CGEventGetLocation(current);
        CFRelease(current);
        switch (button) {
            case Button::left:
                post(down ? kCGEventLeftMouseDown : kCGEventLeftMouseUp, at, kCGMouseButtonLeft);
                break;
            case Button::right:
                post(down ? kCGEventRightMouseDown : kCGEventRightMouseUp, at, kCGMouseButtonRight);
                break;
            case Button::middle:
                post(down ? kCGEventOtherMouseDown : kCGEventOtherMouseUp, at,
                     kCGMouseButtonCenter);
                break;
        }
        if (down) {
            held_.insert(button);
        } else {
            held_.erase(button);
        }
    }

    static void post(CGEventType type, CGPoint at, CGMouseButton button) {
        CGEventRef event = CGEventCreateMouseEvent(nullptr, type, at, button);
        if (event == nullptr) throw Error("Cannot create a pointer event");
        CGEventPost(kCGHIDEventTap, event);
        CFRelease(event);
    }

    std::set<Button> held_;
};

class MacInputFacility : public InputFacility {
  public:
    KeyboardController& keyboard() override { return keyboard_; }
    PointerController& pointer() override { return pointer_; }

  private:
    MacKeyboard keyboard_;
    MacPointer pointer_;
};

}  // namespace

std::unique_ptr<InputFacility> make_input_facility() {
    return std::make_unique<MacInputFacility>();
}

}  // namespace vvd
