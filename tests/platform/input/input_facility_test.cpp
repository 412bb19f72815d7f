/*
 * Tests the parts of keyboard input that need no real keyboard: key names, holding keys around a
 * step, modifier bookkeeping and turning text into keystrokes. The hold tests run against a fake
 * whose log receives presses and releases as strings, so their order and the clean-up after
 * failures can be compared directly. The other tests call the functions and HeldModifiers without
 * a facility.
 */
#include "platform/input/input_facility.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/error.h"
#include "fakes/fake_input_facility.h"

namespace vvd {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(NamedKeys, RoundTripEveryNameAndNothingElse) {
    int count = 0;
    // Walking the enum by number relies on contiguous values from up to f12. The count of 32 fails
    // when a key is added or removed inside that range.
    for (int k = static_cast<int>(NamedKey::up); k <= static_cast<int>(NamedKey::f12); ++k) {
        auto key = static_cast<NamedKey>(k);
        EXPECT_EQ(named_key(key_name(key)), key) << key_name(key);
        ++count;
    }
    EXPECT_EQ(count, 32);
    EXPECT_EQ(named_key("delete"), NamedKey::del);
    // Near misses: names are case-sensitive, and del is only the enumerator's spelling, the name
    // being delete.
    for (const char* other : {"", "f13", "F1", "insert", "del", "return", "escape"}) {
        EXPECT_FALSE(named_key(other).has_value()) << other;
    }
}

class HoldTest : public ::testing::Test {
  protected:
    HoldTest() { fake.strict_releases = true; }
    test::FakeInputFacility fake;
    // Bound to fake's keyboard, so fake has to be declared first.
    KeyboardController& kb = fake.keyboard();
};

TEST_F(HoldTest, PressesInOrderAndReleasesLastFirst) {
    kb.hold({NamedKey::ctrl, NamedKey::shift}, [&] { fake.log.push_back("step"); });
    EXPECT_THAT(fake.log,
                ElementsAre("press ctrl", "press shift", "step", "release shift", "release ctrl"));
    EXPECT_THAT(fake.keys_down(), IsEmpty());
}

TEST_F(HoldTest, ReleasesWhenTheStepFails) {
    EXPECT_THROW(kb.hold({NamedKey::alt}, [] { throw Error("step failed"); }), Error);
    EXPECT_THAT(fake.log, ElementsAre("press alt", "release alt"));
}

TEST_F(HoldTest, ReleasesWhatWasTriedWhenAPressFails) {
    fake.fail_on = {"press shift"};
    bool ran = false;
    try {
        // The failed press of shift is released like a completed one, while alt, which was never
        // tried, gets no release.
        kb.hold({NamedKey::cmd, NamedKey::shift, NamedKey::alt}, [&] { ran = true; });
        FAIL();
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "injected failure: press shift");
    }
    EXPECT_FALSE(ran);
    EXPECT_THAT(fake.log, ElementsAre("press cmd", "press shift", "release shift", "release cmd"));
}

TEST_F(HoldTest, KeepsTheFirstFailureAndStillReleasesTheRest) {
    fake.fail_on = {"release shift"};
    try {
        // Two failures meet here: the step throws, then the release of shift throws during
        // clean-up. The step's error has to reach the caller, and cmd must still be released.
        kb.hold({NamedKey::cmd, NamedKey::shift}, [] { throw Error("step failed"); });
        FAIL();
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "step failed");
    }
    EXPECT_THAT(fake.log, ElementsAre("press cmd", "press shift", "release shift", "release cmd"));
}

TEST(HeldModifiers, KeysOfTheLayoutCarryThemAndTextCarriesNone) {
    HeldModifiers modifiers;
    modifiers.note(NamedKey::cmd, true);
    modifiers.note(NamedKey::shift, true);
    modifiers.note(U'v', true);  // not a modifier
    modifiers.note(NamedKey::caps_lock, true);
    // The result has an order of its own: cmd was noted before shift, yet shift comes first.
    EXPECT_THAT(modifiers.on_layout_key(), ElementsAre(NamedKey::shift, NamedKey::cmd));
    // Command held with a character sent as text would be Command with its stand-in key.
    EXPECT_THAT(modifiers.on_text(), IsEmpty());

    modifiers.note(NamedKey::shift, true);  // pressed twice, released once: let go
    modifiers.note(NamedKey::shift, false);
    modifiers.note(NamedKey::alt, false);  // never held
    EXPECT_TRUE(modifiers.held(NamedKey::cmd));
    EXPECT_FALSE(modifiers.held(NamedKey::shift));
    EXPECT_THAT(modifiers.on_layout_key(), ElementsAre(NamedKey::cmd));
}

TEST(KeystrokesForText, ControlCharactersBecomeKeysOrAreDropped) {
    auto strokes = [](std::u32string_view text) {
        std::vector<std::string> out;
        for (const Key& key : keystrokes_for_text(text)) out.push_back(test::describe(key));
        return out;
    };
    EXPECT_THAT(strokes(U"aB c"), ElementsAre("char:a", "char:B", "char: ", "char:c"));
    EXPECT_THAT(strokes(U"a\nb"), ElementsAre("char:a", "enter", "char:b"));
    // The \r\n pair gives one enter, and the lone \r at the end gives one as well.
    EXPECT_THAT(strokes(U"a\r\nb\r"), ElementsAre("char:a", "enter", "char:b", "enter"));
    EXPECT_THAT(strokes(U"\t"), ElementsAre("tab"));
    EXPECT_THAT(strokes(U"\x01\x1b\x7f\x85"), IsEmpty());
    EXPECT_THAT(strokes(U"\u00e9\u20ac\U0001F600"),
                ElementsAre("char:\xC3\xA9", "char:\xE2\x82\xAC", "char:\xF0\x9F\x98\x80"));
}

}  // namespace
}  // namespace vvd
