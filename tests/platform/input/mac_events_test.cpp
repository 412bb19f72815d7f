#include "platform/input/mac_events.h"

#include <gtest/gtest.h>

#include <map>
#include <utility>

namespace vvd::mac_input {
namespace {

TEST(MacEventsTest, EveryViewerKeyNameHasItsMacKey) {
    const std::pair<const char*, std::uint16_t> table[] = {
        {"up", 0x7E},        {"down", 0x7D},   {"left", 0x7B},      {"right", 0x7C},
        {"home", 0x73},      {"end", 0x77},    {"page_up", 0x74},   {"page_down", 0x79},
        {"enter", 0x24},     {"tab", 0x30},    {"esc", 0x35},       {"space", 0x31},
        {"backspace", 0x33}, {"delete", 0x75}, {"caps_lock", 0x39}, {"shift", 0x38},
        {"ctrl", 0x3B},      {"alt", 0x3A},    {"cmd", 0x37},       {"f1", 0x7A},
        {"f2", 0x78},        {"f3", 0x63},     {"f4", 0x76},        {"f5", 0x60},
        {"f6", 0x61},        {"f7", 0x62},     {"f8", 0x64},        {"f9", 0x65},
        {"f10", 0x6D},       {"f11", 0x67},    {"f12", 0x6F},
    };
    std::map<std::uint16_t, const char*> seen;
    for (const auto& [name, code] : table) {
        SCOPED_TRACE(name);
        std::optional<NamedKey> key = named_key(name);
        ASSERT_TRUE(key.has_value());
        EXPECT_EQ(key_code(*key), code);
        EXPECT_TRUE(seen.emplace(code, name).second) << "shares its code with " << seen[code];
    }
    EXPECT_EQ(key_code(NamedKey::print_screen), std::nullopt) << "a Mac keyboard has none";
}

TEST(MacEventsTest, ModifierKeysAndTheFlagsTheyPutOnEvents) {
    for (NamedKey modifier : {NamedKey::shift, NamedKey::ctrl, NamedKey::alt, NamedKey::cmd}) {
        EXPECT_EQ(modifier_of(*key_code(modifier)), modifier) << key_name(modifier);
    }
    EXPECT_EQ(modifier_of(KEY_RETURN), std::nullopt);
    EXPECT_EQ(modifier_of(KEY_CAPS_LOCK), std::nullopt) << "a lock, not a held modifier";

    const std::pair<std::set<NamedKey>, std::uint64_t> flags[] = {
        {{}, 0},
        {{NamedKey::shift}, 0x20000},
        {{NamedKey::ctrl}, 0x40000},
        {{NamedKey::alt}, 0x80000},
        {{NamedKey::cmd}, 0x100000},
        {{NamedKey::cmd, NamedKey::shift}, 0x120000},
        {{NamedKey::shift, NamedKey::up, NamedKey::caps_lock}, 0x20000},
    };
    for (const auto& [held, expected] : flags) EXPECT_EQ(event_flags(held), expected);
}

// A small US layout: what each key types plain and with Shift. Fails the test when asked about
// a key code outside the 128 that a layout has.
struct FakeLayout {
    std::map<std::pair<std::uint16_t, bool>, std::u16string> keys;
    int asked = 0;
    TranslateKey translate() {
        return [this](std::uint16_t code, bool shift) {
            EXPECT_LT(code, 128);
            ++asked;
            auto it = keys.find({code, shift});
            return it == keys.end() ? std::u16string() : it->second;
        };
    }
};

TEST(MacEventsTest, CharactersFindTheirLayoutKeyPlainFirst) {
    FakeLayout layout;
    layout.keys = {
        {{0x09, false}, u"v"},
        {{0x09, true}, u"V"},
        {{0x14, false}, u"3"},
        {{0x14, true}, u"#"},
        {{0x2A, true}, u"|"},
        {{0x0A, true}, u"|"},
        // The keypad's "3" comes later than the main row's: the lowest code wins.
        {{0x55, false}, u"3"},
        {{0x20, false}, u"\u00e9"},
        // A key that types two units (a ligature) is not the key of either.
        {{0x21, false}, u"ab"},
    };
    const std::pair<char32_t, std::optional<LayoutKey>> cases[] = {
        {U'v', LayoutKey{0x09, false}}, {U'V', LayoutKey{0x09, true}},
        {U'3', LayoutKey{0x14, false}}, {U'#', LayoutKey{0x14, true}},
        {U'|', LayoutKey{0x0A, true}},  {U'\u00e9', LayoutKey{0x20, false}},
        {U'a', std::nullopt},           {U'x', std::nullopt},
    };
    for (const auto& [c, expected] : cases) {
        EXPECT_EQ(find_layout_key(c, layout.translate()), expected) << static_cast<int>(c);
    }

    layout.asked = 0;
    EXPECT_EQ(find_layout_key(U'\U0001F600', layout.translate()), std::nullopt);
    EXPECT_EQ(find_layout_key(0xD83D, layout.translate()), std::nullopt);
    EXPECT_EQ(layout.asked, 0) << "no single key gives a character outside one UTF-16 unit";
}

TEST(MacEventsTest, CharactersAsUtf16) {
    EXPECT_EQ(utf16(U'A'), u"A");
    EXPECT_EQ(utf16(U'\uFFFF'), std::u16string(1, u'\uFFFF'));
    EXPECT_EQ(utf16(U'\U00010000'), (std::u16string{0xD800, 0xDC00}));
    EXPECT_EQ(utf16(U'\U0001F600'), (std::u16string{0xD83D, 0xDE00}));
    EXPECT_EQ(utf16(U'\U0010FFFF'), (std::u16string{0xDBFF, 0xDFFF}));
}

TEST(MacEventsTest, PointerEventsFollowTheHeldButtons) {
    const std::pair<std::set<Button>, PointerEvent> moves[] = {
        {{}, {5, 0}},
        {{Button::left}, {6, 0}},
        {{Button::right}, {7, 1}},
        {{Button::middle}, {27, 2}},
        {{Button::right, Button::left}, {6, 0}},
        {{Button::middle, Button::right}, {7, 1}},
    };
    for (const auto& [held, expected] : moves) EXPECT_EQ(move_event(held), expected);

    EXPECT_EQ(button_event(Button::left, true), (PointerEvent{1, 0}));
    EXPECT_EQ(button_event(Button::left, false), (PointerEvent{2, 0}));
    EXPECT_EQ(button_event(Button::right, true), (PointerEvent{3, 1}));
    EXPECT_EQ(button_event(Button::right, false), (PointerEvent{4, 1}));
    EXPECT_EQ(button_event(Button::middle, true), (PointerEvent{25, 2}));
    EXPECT_EQ(button_event(Button::middle, false), (PointerEvent{26, 2}));
}

TEST(MacEventsTest, WheelsAndPointerPixels) {
    EXPECT_EQ(scroll_wheels(0, 3), (Wheels{3, 0}));
    EXPECT_EQ(scroll_wheels(0, -5), (Wheels{-5, 0}));
    EXPECT_EQ(scroll_wheels(2, -1), (Wheels{-1, -2})) << "the second wheel is positive left";

    EXPECT_EQ(point_of(10.7, 20.2), (Point{10, 20}));
    EXPECT_EQ(point_of(-0.5, -1440.0), (Point{-1, -1440})) << "left of the main display";
}

}  // namespace
}  // namespace vvd::mac_input
