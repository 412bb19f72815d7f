#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

namespace vvd {

// The keys that the viewer may name; there are no others.
enum class NamedKey {
    up,
    down,
    left,
    right,
    home,
    end,
    page_up,
    page_down,
    enter,
    tab,
    esc,
    space,
    backspace,
    del,
    caps_lock,
    shift,
    ctrl,
    alt,
    cmd,
    print_screen,
    f1,
    f2,
    f3,
    f4,
    f5,
    f6,
    f7,
    f8,
    f9,
    f10,
    f11,
    f12,
};

// The viewer's name of a key ("page_up", "f12"), or nothing for any other text.
std::optional<NamedKey> named_key(std::string_view name);
std::string_view key_name(NamedKey key);

// A named key or one character in its own case ('v' and 'V' are different keys).
using Key = std::variant<NamedKey, char32_t>;

enum class Button { left, right, middle };

// A position on the virtual screen, in the coordinates of the screen-capture facility.
struct Point {
    int x = 0;
    int y = 0;
    friend bool operator==(const Point&, const Point&) = default;
};

// How far one step of typing got.
struct TypingStep {
    std::size_t typed = 0;  // keys typed from the front
    // How long the caller waits before the next step, when keys are left.
    std::chrono::milliseconds pause{0};
};

// Injected key strokes. Session worker only. Failures throw with the platform's text.
class KeyboardController {
  public:
    virtual ~KeyboardController() = default;

    // Whether this platform has a key of that name (it may lack some, e.g. "print_screen").
    virtual bool has_key(NamedKey key) = 0;
    // A character acts as that key of the current layout, so Control with 'v' pastes.
    virtual void press(const Key& key) = 0;
    virtual void release(const Key& key) = 0;
    // Types keys from the front of `keys`, in order, until the next one would have to wait,
    // and says how many it typed and how long to wait before the rest. It never waits itself:
    // the session worker's thread stays free while the caller waits. After a pause the next
    // step types at least one key or fails. Nothing stays pressed afterwards, also after a
    // failure.
    virtual TypingStep type_some(std::span<const Key> keys) = 0;

    // Presses `keys` in order, runs `step`, then releases every key whose press was tried,
    // last first, also when a press or the step fails.
    void hold(const std::vector<Key>& keys, const std::function<void()>& step);
};

// Session worker only. Failures throw with the platform's text.
class PointerController {
  public:
    virtual ~PointerController() = default;

    virtual Point position() = 0;
    virtual void move_to(Point point) = 0;
    virtual void press(Button button) = 0;
    virtual void release(Button button) = 0;
    // Wheel steps where the pointer is: dy > 0 scrolls up (away from the user), dx > 0 right.
    virtual void scroll(int dx, int dy) = 0;
};

// Keyboard and pointer of one connection to the window system. Session worker only.
class InputFacility {
  public:
    virtual ~InputFacility() = default;
    virtual KeyboardController& keyboard() = 0;
    virtual PointerController& pointer() = 0;
};

// Throws when input cannot be injected here (no display, no injection extension).
std::unique_ptr<InputFacility> make_input_facility();

// The modifier keys (Shift, Control, Alt, Command) that a keyboard holds down, and which of
// them a key event carries. An event on a key of the layout carries them all, so that Control
// (or Command) with "v" pastes. A character that the layout lacks, sent as text on a stand-in
// key, carries none: with Command held it would be Command with the stand-in key, a shortcut
// that nobody asked for, where the viewer meant the character.
class HeldModifiers {
  public:
    // A press or release of `key`; keys that are no modifiers change nothing.
    void note(const Key& key, bool down);
    bool held(NamedKey modifier) const { return held_.count(modifier) != 0; }
    std::set<NamedKey> on_layout_key() const { return held_; }
    std::set<NamedKey> on_text() const { return {}; }

  private:
    std::set<NamedKey> held_;
};

// How a typed text becomes key strokes on every platform: line feeds (and a carriage return
// not followed by one) become Enter, tabs become Tab, other control characters are dropped.
std::vector<Key> keystrokes_for_text(std::u32string_view text);

}  // namespace vvd
