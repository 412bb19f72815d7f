#include <ApplicationServices/ApplicationServices.h>
#include <Carbon/Carbon.h>
#include <dlfcn.h>

#include <map>
#include <optional>
#include <set>
#include <string>

#include "core/error.h"
#include "platform/input/input_facility.h"
#include "platform/input/mac_events.h"

namespace vvd {
namespace {

constexpr const char* CORE_GRAPHICS =
    "/System/Library/Frameworks/CoreGraphics.framework/CoreGraphics";

using namespace mac_input;

// The portable tables must name what the SDK names.
static_assert(key_code(NamedKey::up) == kVK_UpArrow && key_code(NamedKey::down) == kVK_DownArrow);
static_assert(key_code(NamedKey::left) == kVK_LeftArrow);
static_assert(key_code(NamedKey::right) == kVK_RightArrow);
static_assert(key_code(NamedKey::home) == kVK_Home && key_code(NamedKey::end) == kVK_End);
static_assert(key_code(NamedKey::page_up) == kVK_PageUp);
static_assert(key_code(NamedKey::page_down) == kVK_PageDown);
static_assert(key_code(NamedKey::enter) == kVK_Return && key_code(NamedKey::tab) == kVK_Tab);
static_assert(key_code(NamedKey::esc) == kVK_Escape && key_code(NamedKey::space) == kVK_Space);
static_assert(key_code(NamedKey::backspace) == kVK_Delete);
static_assert(key_code(NamedKey::del) == kVK_ForwardDelete);
static_assert(key_code(NamedKey::caps_lock) == kVK_CapsLock);
static_assert(key_code(NamedKey::shift) == kVK_Shift && key_code(NamedKey::ctrl) == kVK_Control);
static_assert(key_code(NamedKey::alt) == kVK_Option && key_code(NamedKey::cmd) == kVK_Command);
static_assert(key_code(NamedKey::f1) == kVK_F1 && key_code(NamedKey::f2) == kVK_F2);
static_assert(key_code(NamedKey::f3) == kVK_F3 && key_code(NamedKey::f4) == kVK_F4);
static_assert(key_code(NamedKey::f5) == kVK_F5 && key_code(NamedKey::f6) == kVK_F6);
static_assert(key_code(NamedKey::f7) == kVK_F7 && key_code(NamedKey::f8) == kVK_F8);
static_assert(key_code(NamedKey::f9) == kVK_F9 && key_code(NamedKey::f10) == kVK_F10);
static_assert(key_code(NamedKey::f11) == kVK_F11 && key_code(NamedKey::f12) == kVK_F12);
static_assert(FLAG_SHIFT == kCGEventFlagMaskShift && FLAG_CONTROL == kCGEventFlagMaskControl);
static_assert(FLAG_ALTERNATE == kCGEventFlagMaskAlternate);
static_assert(FLAG_COMMAND == kCGEventFlagMaskCommand);
static_assert(TRANSLATE_SHIFT == ((shiftKey >> 8) & 0xFF));
static_assert(LEFT_DOWN == kCGEventLeftMouseDown && LEFT_UP == kCGEventLeftMouseUp);
static_assert(RIGHT_DOWN == kCGEventRightMouseDown && RIGHT_UP == kCGEventRightMouseUp);
static_assert(OTHER_DOWN == kCGEventOtherMouseDown && OTHER_UP == kCGEventOtherMouseUp);
static_assert(MOUSE_MOVED == kCGEventMouseMoved && LEFT_DRAGGED == kCGEventLeftMouseDragged);
static_assert(RIGHT_DRAGGED == kCGEventRightMouseDragged);
static_assert(OTHER_DRAGGED == kCGEventOtherMouseDragged);
static_assert(BUTTON_LEFT == kCGMouseButtonLeft && BUTTON_RIGHT == kCGMouseButtonRight);
static_assert(BUTTON_CENTER == kCGMouseButtonCenter);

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
    TISInputSourceRef source = TISCopyCurrentKeyboardLayoutInputSource();
    if (source == nullptr) return std::nullopt;
    std::optional<Stroke> found;
    auto data =
        static_cast<CFDataRef>(TISGetInputSourceProperty(source, kTISPropertyUnicodeKeyLayoutData));
    if (data != nullptr) {
        auto layout = reinterpret_cast<const UCKeyboardLayout*>(CFDataGetBytePtr(data));
        const UInt32 keyboard = LMGetKbdType();
        auto translate = [&](std::uint16_t code, bool shift) {
            UInt32 dead = 0;
            UniChar chars[4];
            UniCharCount length = 0;
            if (UCKeyTranslate(layout, code, kUCKeyActionDisplay, shift ? TRANSLATE_SHIFT : 0,
                               keyboard, kUCKeyTranslateNoDeadKeysBit, &dead, 4, &length,
                               chars) != noErr) {
                return std::u16string();
            }
            return std::u16string(reinterpret_cast<const char16_t*>(chars), length);
        };
        if (std::optional<LayoutKey> key = find_layout_key(c, translate)) {
            found = Stroke{key->code, key->shift};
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

    bool has_key(NamedKey key) override { return key_code(key).has_value(); }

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
                std::optional<std::uint16_t> code = key_code(*named);
                if (!code) throw Error("Key is unavailable: " + std::string(key_name(*named)));
                stroke.code = *code;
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
            std::optional<std::uint16_t> code = key_code(*named);
            if (!code) throw Error("Key is unavailable: " + std::string(key_name(*named)));
            return {*code};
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
        CGEventSetFlags(event, static_cast<CGEventFlags>(event_flags(modifiers_.on_text())));
        CGEventPost(kCGHIDEventTap, event);
        CFRelease(event);
    }

    void post_key(CGKeyCode code, bool down) {
        if (std::optional<NamedKey> modifier = modifier_of(code)) modifiers_.note(*modifier, down);
        CGEventRef event = CGEventCreateKeyboardEvent(nullptr, code, down);
        if (event == nullptr) throw Error("Cannot create a key event");
        CGEventSetFlags(event, static_cast<CGEventFlags>(event_flags(modifiers_.on_layout_key())));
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
        return point_of(at.x, at.y);
    }

    void move_to(Point point) override { post(move_event(held_), CGPointMake(point.x, point.y)); }

    void press(Button button) override { click(button, true); }
    void release(Button button) override { click(button, false); }

    void scroll(int dx, int dy) override {
        const Wheels wheels = scroll_wheels(dx, dy);
        CGEventRef event = CGEventCreateScrollWheelEvent(nullptr, kCGScrollEventUnitLine, 2,
                                                         wheels.vertical, wheels.horizontal);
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
        post(button_event(button, down), at);
        if (down) {
            held_.insert(button);
        } else {
            held_.erase(button);
        }
    }

    static void post(PointerEvent kind, CGPoint at) {
        CGEventRef event = CGEventCreateMouseEvent(nullptr, static_cast<CGEventType>(kind.type), at,
                                                   static_cast<CGMouseButton>(kind.button));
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
