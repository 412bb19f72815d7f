/*
 * Carries out pointer and keyboard commands that arrive as JSON: event() picks a handler by the
 * action, while type_text() is a separate coroutine that types a long text in steps. Positions are
 * converted both ways, from fractions to monitor pixels for moves and back again in cursor(). The
 * handlers share keys_ and buttons_: a down command adds an entry before the press, an up command
 * takes it out, and release() lets go of what is left. Typed text does not enter these sets.
 */
#include "remote/input.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/utf8.h"
#include "remote/command_values.h"

namespace vvd {
namespace {

constexpr int MAX_SCROLL = 5;  // wheel steps per command, either way
constexpr std::string_view CHAR_PREFIX = "char:";
// Keys typed between two turns of the loop, so that a long text of keys that the keyboard has
// does not hold up the stream either.
constexpr std::size_t KEYS_PER_STEP = 50;

// Round half to even, whatever the floating-point environment says.
long long round_half_even(double value) {
    double floor = std::floor(value);
    double rest = value - floor;
    // An exact half goes up only from an odd floor: 959.5 becomes 960, and 960.5 becomes 960 too.
    if (rest > 0.5 || (rest == 0.5 && std::fmod(floor, 2.0) != 0.0)) floor += 1.0;
    return static_cast<long long>(floor);
}

int map_axis(double fraction, int start, int size) {
    // Scaled by size - 1, so that 1.0 lands on the last pixel and not one past it: with start 0
    // and size 1920, 0.5 gives 959.5 and so pixel 960, and 1.0 gives 1919.
    return static_cast<int>(start + round_half_even(fraction * (size - 1)));
}

bool in_unit_range(double value) {
    return value >= 0.0 && value <= 1.0;
}  // false for NaN

double fraction_of(int position, int start, int size) {
    // The divisor is at least 1, so a monitor one pixel wide does not divide by zero; a pointer
    // outside the monitor is clamped to its nearest edge.
    double fraction = static_cast<double>(position - start) / std::max(1, size - 1);
    return std::clamp(fraction, 0.0, 1.0);
}

std::optional<Button> button_named(std::string_view name) {
    if (name == "left") return Button::left;
    if (name == "right") return Button::right;
    if (name == "middle") return Button::middle;
    return std::nullopt;
}

}  // namespace

Input::Input(const Monitor& monitor, InputFacility& facility, Os os)
    : monitor_(monitor), kb_(facility.keyboard()), ms_(facility.pointer()), os_(os) {}

void Input::event(const boost::json::object& data) {
    const boost::json::value* action = data.if_contains("action");
    if (action == nullptr || !action->is_string()) return;
    const boost::json::string& name = action->get_string();
    if (name == "move") {
        pointer_command(data, false);
    } else if (name == "button") {
        pointer_command(data, true);
    } else if (name == "scroll") {
        // Clamped while still 64 bits wide, so the cast to int cannot lose anything: a dy of 40
        // scrolls 5 steps.
        std::int64_t dy = std::clamp<std::int64_t>(read_whole(data, "dy"), -MAX_SCROLL, MAX_SCROLL);
        ms_.scroll(0, static_cast<int>(dy));
    } else if (name == "key") {
        key_command(data);
    } else if (name == "release") {
        release();
    }
}

void Input::pointer_command(const boost::json::object& data, bool with_button) {
    const double x = read_real(data, "x");
    const double y = read_real(data, "y");
    // A bad coordinate drops the whole command, its button part included.
    if (!in_unit_range(x) || !in_unit_range(y)) return;
    ms_.move_to(
        {map_axis(x, monitor_.left, monitor_.width), map_axis(y, monitor_.top, monitor_.height)});
    if (!with_button) return;

    const boost::json::value* field = data.if_contains("button");
    // Only an array or object is an error; a missing field, a number or an unknown name is
    // ignored. The pointer has already moved in either case.
    if (field != nullptr && (field->is_array() || field->is_object())) {
        throw Error("Invalid button");
    }
    if (field == nullptr || !field->is_string()) return;
    std::optional<Button> button = button_named(field->get_string());
    if (!button) return;
    // Recorded before the press, so that release() still lets go of a press that failed.
    if (truthy(data, "down")) {
        buttons_.insert(*button);
        ms_.press(*button);
    } else {
        buttons_.erase(*button);
        ms_.release(*button);
    }
}

void Input::key_command(const boost::json::object& data) {
    std::string_view name;
    if (const boost::json::value* field = data.if_contains("key")) {
        if (!field->is_string()) throw Error("Invalid key");
        name = field->get_string();
    }
    const bool down = truthy(data, "down");

    Key key;
    std::vector<char32_t> chars = utf8::code_points(name);
    // Counted in code points, not bytes: "char:é" is six and gives é, while "char:ab" is seven and
    // is looked up as a named key instead.
    if (name.starts_with(CHAR_PREFIX) && chars.size() == CHAR_PREFIX.size() + 1) {
        key = chars.back();
    } else if (std::optional<NamedKey> named = named_key(name)) {
        if (*named == NamedKey::print_screen && os_ == Os::mac) {
            // The system's whole-screen screenshot shortcut; nothing stays held.
            if (down) {
                kb_.hold({NamedKey::cmd, NamedKey::shift}, [this] {
                    const Key three = U'3';
                    kb_.hold({three}, [] {});
                });
            }
            // The up command ends here as well, so keys_ holds no entry for this key on a Mac.
            return;
        }
        if (!kb_.has_key(*named)) return;
        key = *named;
    } else {
        return;
    }

    if (down) {
        // Recorded first for the same reason as a button; a repeated down presses again but keeps
        // a single entry.
        keys_.insert(key);
        kb_.press(key);
    } else {
        keys_.erase(key);
        kb_.release(key);
    }
}

boost::asio::awaitable<void> Input::type_text(const boost::json::object& data) {
    std::string_view text;
    if (const boost::json::value* field = data.if_contains("text")) {
        if (!field->is_string()) co_return;
        text = field->get_string();
    }
    std::vector<char32_t> chars = utf8::code_points(text);
    if (chars.size() > MAX_TEXT) co_return;
    const std::vector<Key> keys =
        keystrokes_for_text(std::u32string_view(chars.data(), chars.size()));

    std::span<const Key> rest(keys);
    std::optional<boost::asio::steady_timer> pause;
    for (;;) {
        TypingStep step = kb_.type_some(rest.first(std::min(rest.size(), KEYS_PER_STEP)));
        // The keyboard may type fewer keys than it was offered, so the rest starts after those it
        // reports. If each step types all it gets, 120 keys go as 50, 50 and 20, with two pauses.
        rest = rest.subspan(std::min(step.typed, rest.size()));
        if (rest.empty()) co_return;
        // The timer is made only once keys are left over; a text done in one step returns without
        // waiting.
        if (!pause) pause.emplace(co_await boost::asio::this_coro::executor);
        pause->expires_after(step.pause);
        co_await pause->async_wait(boost::asio::use_awaitable);
    }
}

std::optional<CursorPosition> Input::cursor() {
    try {
        Point p = ms_.position();
        return CursorPosition{fraction_of(p.x, monitor_.left, monitor_.width),
                              fraction_of(p.y, monitor_.top, monitor_.height)};
    } catch (...) {
        return std::nullopt;
    }
}

void Input::release() {
    const std::set<Key> keys = keys_;
    const std::set<Button> buttons = buttons_;
    for (const Key& key : keys) {
        try {
            kb_.release(key);
        } catch (...) {
        }
    }
    for (Button button : buttons) {
        try {
            ms_.release(button);
        } catch (...) {
        }
    }
    // Emptied even where a release failed, so a second call finds nothing to do.
    keys_.clear();
    buttons_.clear();
}

}  // namespace vvd
