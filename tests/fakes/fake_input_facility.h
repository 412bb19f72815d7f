#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/error.h"
#include "platform/input/input_facility.h"
#include "platform/screen_capture/monitor.h"

namespace vvd::test {

inline std::string to_utf8(std::u32string_view text) {
    std::string out;
    for (char32_t c : text) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// "shift", "f12", or "char:" followed by the character.
inline std::string describe(const Key& key) {
    if (const auto* named = std::get_if<NamedKey>(&key)) return std::string(key_name(*named));
    return "char:" + to_utf8(std::u32string(1, std::get<char32_t>(key)));
}

inline std::string describe(Button button) {
    switch (button) {
        case Button::left:
            return "left";
        case Button::right:
            return "right";
        case Button::middle:
            return "middle";
    }
    return "?";
}

// Records every call as one line of log ("press shift", "release char:V", "move 960,0",
// "press left", "scroll 0,5", "type abc" for a step of typing, named keys in angle brackets as
// "<enter>") and fails the test on misuse: touching a named key that the facility said it
// lacks, moving the pointer off the screen, and, with strict_releases, releasing a key or
// button that is not down. A call whose line is in fail_on throws after it is logged (and after
// a press has gone down). Typing takes at most type_batch keys a step (0: all of them) and asks
// for type_pause before the next.
class FakeInputFacility : public InputFacility {
  public:
    std::vector<std::string> log;
    std::set<std::string> fail_on;
    std::set<NamedKey> missing;
    bool strict_releases = false;
    std::size_t type_batch = 0;
    std::chrono::milliseconds type_pause{0};
    std::optional<Point> pointer_at = Point{0, 0};  // nothing: position() fails
    Monitor screen{-10000, -10000, 20000, 20000};

    KeyboardController& keyboard() override { return keyboard_; }
    PointerController& pointer() override { return pointer_; }

    const std::set<Key>& keys_down() const { return keys_down_; }
    const std::set<Button>& buttons_down() const { return buttons_down_; }

  private:
    void record(const std::string& line) {
        log.push_back(line);
        if (fail_on.count(line) != 0) throw Error("injected failure: " + line);
    }

    void check_key(const Key& key) {
        if (const auto* named = std::get_if<NamedKey>(&key); named && missing.count(*named)) {
            ADD_FAILURE() << "used a key the facility lacks: " << describe(key);
        }
    }

    class Keyboard : public KeyboardController {
      public:
        explicit Keyboard(FakeInputFacility& fake) : fake_(fake) {}
        bool has_key(NamedKey key) override { return fake_.missing.count(key) == 0; }
        void press(const Key& key) override {
            fake_.check_key(key);
            fake_.keys_down_.insert(key);
            fake_.record("press " + describe(key));
        }
        void release(const Key& key) override {
            fake_.check_key(key);
            auto it = fake_.keys_down_.find(key);
            if (it != fake_.keys_down_.end()) {
                fake_.keys_down_.erase(it);
            } else if (fake_.strict_releases) {
                ADD_FAILURE() << "released a key that is not down: " << describe(key);
            }
            fake_.record("release " + describe(key));
        }
        TypingStep type_some(std::span<const Key> keys) override {
            const std::size_t count =
                fake_.type_batch == 0 ? keys.size() : std::min(fake_.type_batch, keys.size());
            std::string line = "type ";
            for (const Key& key : keys.first(count)) {
                if (const auto* named = std::get_if<NamedKey>(&key)) {
                    line += "<" + std::string(key_name(*named)) + ">";
                } else {
                    line += to_utf8(std::u32string(1, std::get<char32_t>(key)));
                }
            }
            fake_.record(line);
            return {count, fake_.type_pause};
        }

      private:
        FakeInputFacility& fake_;
    };

    class Pointer : public PointerController {
      public:
        explicit Pointer(FakeInputFacility& fake) : fake_(fake) {}
        Point position() override {
            if (!fake_.pointer_at) throw Error("no pointer");
            return *fake_.pointer_at;
        }
        void move_to(Point p) override {
            const Monitor& s = fake_.screen;
            if (p.x < s.left || p.y < s.top || p.x >= s.left + s.width || p.y >= s.top + s.height) {
                ADD_FAILURE() << "moved off the screen to " << p.x << "," << p.y;
            }
            fake_.record("move " + std::to_string(p.x) + "," + std::to_string(p.y));
            fake_.pointer_at = p;
        }
        void press(Button button) override {
            fake_.buttons_down_.insert(button);
            fake_.record("press " + describe(button));
        }
        void release(Button button) override {
            auto it = fake_.buttons_down_.find(button);
            if (it != fake_.buttons_down_.end()) {
                fake_.buttons_down_.erase(it);
            } else if (fake_.strict_releases) {
                ADD_FAILURE() << "released a button that is not down: " << describe(button);
            }
            fake_.record("release " + describe(button));
        }
        void scroll(int dx, int dy) override {
            fake_.record("scroll " + std::to_string(dx) + "," + std::to_string(dy));
        }

      private:
        FakeInputFacility& fake_;
    };

    std::set<Key> keys_down_;
    std::set<Button> buttons_down_;
    Keyboard keyboard_{*this};
    Pointer pointer_{*this};
};

}  // namespace vvd::test
