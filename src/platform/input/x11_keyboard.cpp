#include "platform/input/x11_keyboard.h"

#include <X11/keysym.h>

#include <algorithm>
#include <exception>
#include <string>

#include "core/error.h"

namespace vvd::x11 {

int Keymap::max_keycode() const {
    return min_keycode + static_cast<int>(syms.size()) / per_keycode - 1;
}

std::span<const KeySym> Keymap::entry(int keycode) const {
    return std::span<const KeySym>(syms).subspan((keycode - min_keycode) * per_keycode,
                                                 per_keycode);
}

std::span<KeySym> Keymap::entry(int keycode) {
    return std::span<KeySym>(syms).subspan((keycode - min_keycode) * per_keycode, per_keycode);
}

KeySym keysym_for(NamedKey key) {
    switch (key) {
        case NamedKey::up:
            return XK_Up;
        case NamedKey::down:
            return XK_Down;
        case NamedKey::left:
            return XK_Left;
        case NamedKey::right:
            return XK_Right;
        case NamedKey::home:
            return XK_Home;
        case NamedKey::end:
            return XK_End;
        case NamedKey::page_up:
            return XK_Page_Up;
        case NamedKey::page_down:
            return XK_Page_Down;
        case NamedKey::enter:
            return XK_Return;
        case NamedKey::tab:
            return XK_Tab;
        case NamedKey::esc:
            return XK_Escape;
        case NamedKey::space:
            return XK_space;
        case NamedKey::backspace:
            return XK_BackSpace;
        case NamedKey::del:
            return XK_Delete;
        case NamedKey::caps_lock:
            return XK_Caps_Lock;
        case NamedKey::shift:
            return XK_Shift_L;
        case NamedKey::ctrl:
            return XK_Control_L;
        case NamedKey::alt:
            return XK_Alt_L;
        case NamedKey::cmd:
            return XK_Super_L;
        case NamedKey::print_screen:
            return XK_Print;
        default:
            break;
    }
    return XK_F1 + (static_cast<int>(key) - static_cast<int>(NamedKey::f1));
}

KeySym keysym_for(char32_t character) {
    // Latin-1 characters have their code point as symbol; every other one the Unicode form.
    if ((character >= 0x20 && character <= 0x7E) || (character >= 0xA0 && character <= 0xFF)) {
        return character;
    }
    return 0x01000000 | character;
}

Keyboard::Keyboard(KeyboardOps& ops, KeyboardTimings timings) : ops_(ops), timings_(timings) {}

Keyboard::~Keyboard() {
    for (const auto& [key, keycode] : held_) {
        try {
            send(keycode, false);
        } catch (...) {
        }
    }
    held_.clear();
    try {
        restore_idle();
    } catch (...) {
    }
}

bool Keyboard::has_key(NamedKey key) {
    keymap_ = ops_.keymap();
    return find(keysym_for(key)).has_value();
}

void Keyboard::press(const Key& key) {
    keymap_ = ops_.keymap();
    std::optional<Stroke> stroke = resolve(key, true);
    if (!stroke)
        throw Error("Key is unavailable: " + std::string(key_name(std::get<NamedKey>(key))));
    try {
        strike(*stroke, true);
    } catch (...) {
        restore_after_failure();
        throw;
    }
    held_[key] = stroke->keycode;
}

void Keyboard::release(const Key& key) {
    keymap_ = ops_.keymap();
    int keycode = 0;
    if (auto it = held_.find(key); it != held_.end()) {
        keycode = it->second;
        held_.erase(it);
    } else if (std::optional<Stroke> stroke = resolve(key, false)) {
        keycode = stroke->keycode;
    } else {
        return;  // a character never pressed and not on the keyboard: nothing is down
    }
    try {
        send(keycode, false);
    } catch (...) {
        restore_after_failure();
        throw;
    }
}

TypingStep Keyboard::type_some(std::span<const Key> keys) {
    keymap_ = ops_.keymap();
    try {
        if (std::optional<std::chrono::milliseconds> poll = awaiting_answer()) return {0, *poll};
        if (repeat_due_) repeat_changes();
        // Every missing character of the batch gets its spare before any key of it is typed.
        std::vector<Stroke> batch;
        std::set<int> claimed;  // keycodes that the batch strikes, not to be mapped anew
        for (const Key& key : keys) {
            KeySym sym = std::visit([](auto k) { return keysym_for(k); }, key);
            std::optional<Stroke> stroke = find(sym);
            if (!stroke) {
                if (const auto* named = std::get_if<NamedKey>(&key))
                    throw Error("Key is unavailable: " + std::string(key_name(*named)));
                std::optional<int> keycode = spare(claimed, true);
                if (!keycode) break;
                remap(*keycode, sym);
                stroke = Stroke{*keycode, false};
            }
            claimed.insert(stroke->keycode);
            batch.push_back(*stroke);
        }
        std::optional<std::chrono::milliseconds> pause;
        if (batch.size() < keys.size()) {
            pause = until_spare_free();
            if (!pause && batch.empty()) throw Error("No free key to type this character");
        }
        // The keys follow once the client has seen the new mapping; they are found in it then.
        if (mapping_unseen_ && ask_client()) return {0, timings_.answer_poll};
        if (!changed_.empty() && timings_.notice_repeat.count() > 0) {
            repeat_due_ = true;
            return {0, timings_.notice_repeat};
        }
        for (const Stroke& stroke : batch) strike(stroke, false);
        if (pause) {
            // The spares just used are mapped anew only after the client has read their keys.
            pause = ask_client() ? timings_.answer_poll : until_spare_free();
        }
        return {batch.size(), pause.value_or(std::chrono::milliseconds{0})};
    } catch (...) {
        restore_after_failure();
        throw;
    }
}

std::optional<Keyboard::Stroke> Keyboard::find(KeySym sym) const {
    for (bool shift : {false, true}) {
        for (int keycode = keymap_.min_keycode; keycode <= keymap_.max_keycode(); ++keycode) {
            std::span<const KeySym> entry = keymap_.entry(keycode);
            KeySym plain = entry[0];
            KeySym shifted = entry.size() > 1 ? entry[1] : 0;
            if (plain != 0 && shifted == 0) {
                // A lone letter stands for its lower case plain and its upper case shifted.
                auto [lower, upper] = ops_.convert_case(plain);
                if (lower != upper) {
                    plain = lower;
                    shifted = upper;
                } else {
                    shifted = plain;
                }
            }
            if ((shift ? shifted : plain) == sym) return Stroke{keycode, shift};
        }
    }
    return std::nullopt;
}

std::optional<Keyboard::Stroke> Keyboard::resolve(const Key& key, bool borrow) {
    KeySym sym = std::visit([](auto k) { return keysym_for(k); }, key);
    if (std::optional<Stroke> stroke = find(sym)) return stroke;
    if (!borrow || std::holds_alternative<NamedKey>(key)) return std::nullopt;
    return Stroke{borrow_keycode(sym), false};
}

int Keyboard::borrow_keycode(KeySym sym) {
    std::optional<int> keycode = spare({}, false);
    if (!keycode) throw Error("No free key to type this character");
    // A press cannot leave the wait to its caller. It waits only when the viewer presses more
    // distinct missing characters than there are spares within one settle time.
    if (Borrowed* reused = borrowed(*keycode); reused && reused->last_event) {
        catch_up_blocking();
        if (std::chrono::milliseconds left = unsettled(*reused); left.count() > 0) ops_.wait(left);
    }
    remap(*keycode, sym);
    catch_up_blocking();
    if (!changed_.empty() && timings_.notice_repeat.count() > 0) {
        ops_.wait(timings_.notice_repeat);
        repeat_changes();
    }
    return *keycode;
}

void Keyboard::repeat_changes() {
    repeat_due_ = false;
    for (int keycode : changed_) {
        std::span<const KeySym> entry = keymap_.entry(keycode);
        ops_.change_mapping(keycode, std::vector<KeySym>(entry.begin(), entry.end()));
    }
    changed_.clear();
}

bool Keyboard::ask_client() {
    if (!ops_.ask_client()) return false;
    asked_ = ops_.now();
    return true;
}

std::optional<std::chrono::milliseconds> Keyboard::awaiting_answer() {
    if (!asked_) return std::nullopt;
    if (ops_.client_answered()) {
        for (Borrowed& b : borrowed_) b.last_event.reset();
        mapping_unseen_ = false;
        changed_.clear();  // seen: no need to make them again
    } else if (ops_.now() - *asked_ < timings_.answer_limit) {
        return timings_.answer_poll;
    } else {
        mapping_unseen_ = false;  // not asked again for it: the settle time stands in
    }
    asked_.reset();
    return std::nullopt;
}

void Keyboard::catch_up_blocking() {
    if (!ask_client()) return;
    while (std::optional<std::chrono::milliseconds> poll = awaiting_answer()) ops_.wait(*poll);
}

std::optional<int> Keyboard::spare(const std::set<int>& claimed, bool settled_only) {
    // Spares from the top: physical keyboards rarely produce the highest keycodes.
    for (int keycode = keymap_.max_keycode(); keycode >= keymap_.min_keycode; --keycode) {
        std::span<const KeySym> entry = keymap_.entry(keycode);
        if (std::all_of(entry.begin(), entry.end(), [](KeySym s) { return s == 0; }) &&
            claimed.count(keycode) == 0) {
            return keycode;
        }
    }
    for (const Borrowed& b : borrowed_) {
        if (in_use(b.keycode) || claimed.count(b.keycode) != 0) continue;
        if (settled_only && unsettled(b).count() > 0) continue;
        return b.keycode;
    }
    return std::nullopt;
}

void Keyboard::remap(int keycode, KeySym sym) {
    std::vector<KeySym> mapped(keymap_.per_keycode, 0);
    mapped[0] = sym;
    if (mapped.size() > 1) mapped[1] = sym;  // the same character whether Shift is down or not

    auto it = std::find_if(borrowed_.begin(), borrowed_.end(),
                           [&](const Borrowed& b) { return b.keycode == keycode; });
    Borrowed entry;
    if (it != borrowed_.end()) {
        entry = std::move(*it);
        borrowed_.erase(it);
    } else {
        std::span<const KeySym> original = keymap_.entry(keycode);
        entry = {keycode, std::vector<KeySym>(original.begin(), original.end()), std::nullopt};
    }
    borrowed_.push_back(std::move(entry));  // recorded first: a failed change is still undone
    mapping_unseen_ = true;
    changed_.push_back(keycode);
    ops_.change_mapping(keycode, mapped);
    std::copy(mapped.begin(), mapped.end(), keymap_.entry(keycode).begin());
}

std::chrono::milliseconds Keyboard::unsettled(const Borrowed& borrowed) {
    if (!borrowed.last_event) return {};
    auto left = timings_.remap_settle - (ops_.now() - *borrowed.last_event);
    return std::max(std::chrono::ceil<std::chrono::milliseconds>(left),
                    std::chrono::milliseconds{0});
}

std::optional<std::chrono::milliseconds> Keyboard::until_spare_free() {
    if (spare({}, true)) return std::chrono::milliseconds{0};
    std::optional<std::chrono::milliseconds> soonest;
    for (const Borrowed& b : borrowed_) {
        if (in_use(b.keycode)) continue;
        std::chrono::milliseconds left = unsettled(b);
        if (!soonest || left < *soonest) soonest = left;
    }
    return soonest;
}

Keyboard::Borrowed* Keyboard::borrowed(int keycode) {
    auto it = std::find_if(borrowed_.begin(), borrowed_.end(),
                           [&](const Borrowed& b) { return b.keycode == keycode; });
    return it != borrowed_.end() ? &*it : nullptr;
}

bool Keyboard::in_use(int keycode) const {
    return std::any_of(held_.begin(), held_.end(),
                       [&](const auto& entry) { return entry.second == keycode; });
}

void Keyboard::restore_idle() {
    // A key that the client has still to read would read as nothing.
    if (std::any_of(borrowed_.begin(), borrowed_.end(),
                    [&](const Borrowed& b) { return !in_use(b.keycode) && b.last_event; })) {
        catch_up_blocking();
    }
    changed_.clear();
    repeat_due_ = false;
    auto first_idle = std::stable_partition(borrowed_.begin(), borrowed_.end(),
                                            [&](const Borrowed& b) { return in_use(b.keycode); });
    if (first_idle == borrowed_.end()) return;
    std::vector<Borrowed> idle(std::make_move_iterator(first_idle),
                               std::make_move_iterator(borrowed_.end()));
    borrowed_.erase(first_idle, borrowed_.end());

    std::chrono::milliseconds left{0};
    for (const Borrowed& b : idle) left = std::max(left, unsettled(b));
    if (left.count() > 0) ops_.wait(left);
    std::exception_ptr failure;
    for (const Borrowed& b : idle) {
        try {
            ops_.change_mapping(b.keycode, b.original);
            std::copy(b.original.begin(), b.original.end(), keymap_.entry(b.keycode).begin());
        } catch (...) {
            if (!failure) failure = std::current_exception();
        }
    }
    if (failure) std::rethrow_exception(failure);
}

void Keyboard::restore_after_failure() noexcept {
    try {
        restore_idle();
    } catch (...) {
        // The failure being handled is the one to report.
    }
}

int Keyboard::shift_keycode() const {
    for (KeySym sym : {KeySym{XK_Shift_L}, KeySym{XK_Shift_R}}) {
        if (std::optional<Stroke> stroke = find(sym); stroke && !stroke->shift)
            return stroke->keycode;
    }
    throw Error("No Shift key in the keyboard mapping");
}

void Keyboard::send(int keycode, bool down) {
    if (auto it = std::find_if(borrowed_.begin(), borrowed_.end(),
                               [&](const Borrowed& b) { return b.keycode == keycode; });
        it != borrowed_.end()) {
        // Noted before the event, which may have gone out although it failed.
        Borrowed used = std::move(*it);
        used.last_event = ops_.now();
        borrowed_.erase(it);
        borrowed_.push_back(std::move(used));
    }
    ops_.key(keycode, down);
}

void Keyboard::strike(const Stroke& stroke, bool keep_down) {
    std::vector<int> down;  // released last first, also on the way out of a failure
    try {
        if (stroke.shift && !ops_.shift_down()) {
            int shift = shift_keycode();
            send(shift, true);
            down.push_back(shift);
        }
        send(stroke.keycode, true);
        down.push_back(stroke.keycode);
        if (keep_down) {
            // Shift only around the press: the event carries the Shift state, and nothing but
            // the key itself stays held until its release.
            if (down.size() == 2) send(down.front(), false);
            return;
        }
        while (!down.empty()) {
            send(down.back(), false);
            down.pop_back();
        }
    } catch (...) {
        release_all(down);
        throw;
    }
}

void Keyboard::release_all(std::vector<int>& down) {
    while (!down.empty()) {
        try {
            send(down.back(), false);
        } catch (...) {
        }
        down.pop_back();
    }
}

}  // namespace vvd::x11
