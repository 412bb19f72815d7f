#include "platform/input/x11_keyboard.h"

#include <X11/keysym.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "core/error.h"

namespace vvd::x11 {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

constexpr int SPARE_LOW = 8;
constexpr int ESCAPE = 9;
constexpr int THREE = 11;
constexpr int A = 12;
constexpr int V = 13;  // a lone lower-case symbol: the upper case is implied
constexpr int SPACE = 14;
constexpr int SHIFT = 15;
constexpr int CONTROL = 16;
constexpr int RETURN = 17;
constexpr int TAB = 18;
constexpr int SPARE_HIGH = 19;
constexpr int SUPER = 20;
constexpr auto SETTLE = 50ms;
constexpr KeySym EURO = 0x10020AC;

std::string hex(KeySym sym) {
    char text[32];
    std::snprintf(text, sizeof text, "%#lx", sym);
    return text;
}

// A small US-like keyboard with two spare keycodes. It logs every call ("down 12", "up 15",
// "map 19 0x10020ac", "wait 50" when the keyboard blocks, "pause 50" when the caller waits
// between steps of typing) and fails the test on misuse: an event on a keycode without
// symbols, a change to a keycode that has symbols of its own, a change while the key is down,
// and a change sooner than the settle time after the keycode's last event. `typed` holds the
// character of each key press (Shift left out) as the mapping had it then.
class FakeKeyboardOps : public KeyboardOps {
  public:
    FakeKeyboardOps() {
        map_.min_keycode = 8;
        map_.per_keycode = 2;
        map_.syms = {
            0,
            0,  // 8 spare
            XK_Escape,
            0,  // 9
            XK_1,
            XK_exclam,  // 10
            XK_3,
            XK_numbersign,  // 11
            XK_a,
            XK_A,  // 12
            XK_v,
            0,  // 13
            XK_space,
            0,  // 14
            XK_Shift_L,
            0,  // 15
            XK_Control_L,
            0,  // 16
            XK_Return,
            0,  // 17
            XK_Tab,
            XK_ISO_Left_Tab,  // 18
            0,
            0,  // 19 spare
            XK_Super_L,
            0,  // 20
        };
        original_ = map_;
    }

    std::vector<std::string> log;
    std::vector<KeySym> typed;
    // A client that answers when asked, after `answer_after` looks; it reads every event sent
    // before the question only by then. Without one, the settle time is checked instead.
    bool client_answers = false;
    int answer_after = 3;
    bool client_hangs = false;                     // asked, it never answers
    std::function<void(const std::string&)> fail;  // may throw for a given log line
    bool shift_held_elsewhere = false;

    Keymap keymap() override { return map_; }

    void change_mapping(int keycode, const std::vector<KeySym>& syms) override {
        EXPECT_EQ(syms.size(), static_cast<std::size_t>(map_.per_keycode));
        auto original = original_.entry(keycode);
        if (std::any_of(original.begin(), original.end(), [](KeySym s) { return s != 0; })) {
            ADD_FAILURE() << "changed keycode " << keycode << ", which has symbols of its own";
        }
        if (down_.count(keycode)) ADD_FAILURE() << "changed keycode " << keycode << " while down";
        if (auto it = last_event_.find(keycode); (!client_answers || client_hangs) &&
                                                 it != last_event_.end() &&
                                                 now_ - it->second < SETTLE) {
            ADD_FAILURE() << "changed keycode " << keycode << " before clients could read it";
        }
        if (unread_.count(keycode)) {
            ADD_FAILURE() << "changed keycode " << keycode << " before the client read its key";
        }
        unseen_.insert(keycode);
        const bool restore = std::all_of(syms.begin(), syms.end(), [](KeySym s) { return s == 0; });
        std::string line = restore ? "restore " + std::to_string(keycode)
                                   : "map " + std::to_string(keycode) + " " + hex(syms[0]);
        log.push_back(line);
        if (fail) fail(line);
        std::copy(syms.begin(), syms.end(), map_.entry(keycode).begin());
    }

    void key(int keycode, bool down) override {
        auto entry = map_.entry(keycode);
        if (std::all_of(entry.begin(), entry.end(), [](KeySym s) { return s == 0; })) {
            ADD_FAILURE() << "key event on keycode " << keycode << ", which has no symbol";
        }
        std::string line = (down ? "down " : "up ") + std::to_string(keycode);
        if (client_answers && !client_hangs && unseen_.count(keycode)) {
            ADD_FAILURE() << "struck keycode " << keycode << " before the client saw its change";
        }
        if (client_answers && !client_hangs) unread_.insert(keycode);
        log.push_back(line);
        if (fail) fail(line);
        if (down) {
            if (keycode != SHIFT) {
                KeySym sym = entry[0];
                if (down_.count(SHIFT)) sym = entry[1] != 0 ? entry[1] : convert_case(sym).second;
                typed.push_back(sym);
            }
            down_.insert(keycode);
        } else {
            down_.erase(keycode);
        }
        last_event_[keycode] = now_;
    }

    bool shift_down() override { return shift_held_elsewhere || down_.count(SHIFT) != 0; }

    std::pair<KeySym, KeySym> convert_case(KeySym sym) override {
        if (sym >= XK_a && sym <= XK_z) return {sym, sym - XK_a + XK_A};
        if (sym >= XK_A && sym <= XK_Z) return {sym - XK_A + XK_a, sym};
        return {sym, sym};
    }

    Clock::time_point now() override { return Clock::time_point(now_); }

    void wait(std::chrono::milliseconds duration) override {
        log.push_back("wait " + std::to_string(duration.count()));
        now_ += duration;
    }

    bool ask_client() override {
        if (!client_answers) return false;
        log.push_back("ask");
        looks_left_ = answer_after;
        return true;
    }

    bool client_answered() override {
        if (looks_left_ < 0 || client_hangs) return false;
        if (looks_left_-- > 0) return false;
        log.push_back("answer");
        unread_.clear();
        unseen_.clear();
        looks_left_ = -1;
        return true;
    }

    // The caller's wait between two steps of typing.
    void pause(std::chrono::milliseconds duration) {
        log.push_back("pause " + std::to_string(duration.count()));
        now_ += duration;
    }

    // Nothing down and every keycode as it was.
    void expect_clean() const {
        EXPECT_THAT(down_, IsEmpty());
        EXPECT_EQ(map_.syms, original_.syms);
    }
    bool is_down(int keycode) const { return down_.count(keycode) != 0; }
    KeySym plain_symbol(int keycode) const { return map_.entry(keycode)[0]; }

    void remove_spares() {
        map_.entry(SPARE_LOW)[0] = XK_F13;
        map_.entry(SPARE_HIGH)[0] = XK_F14;
        original_ = map_;
    }

  private:
    Keymap map_;
    Keymap original_;
    std::set<int> down_;
    std::map<int, std::chrono::milliseconds> last_event_;
    std::set<int> unread_;  // keycodes struck since the client last answered
    std::set<int> unseen_;  // keycodes changed since then
    int looks_left_ = -1;
    std::chrono::milliseconds now_{1000};
};

// Types the text step by step as the session does, waiting each pause in between, and checks
// that no step that returned blocked on its own.
void type(Keyboard& keyboard, FakeKeyboardOps& ops, std::u32string_view text) {
    const std::vector<Key> keys = keystrokes_for_text(text);
    std::span<const Key> rest(keys);
    while (!rest.empty()) {
        const std::size_t logged = ops.log.size();
        TypingStep step = keyboard.type_some(rest);
        for (std::size_t i = logged; i < ops.log.size(); ++i) {
            EXPECT_FALSE(ops.log[i].starts_with("wait")) << "a step of typing blocked";
        }
        ASSERT_LE(step.typed, rest.size());
        ASSERT_TRUE(step.typed > 0 || step.pause.count() > 0) << "a step without progress";
        rest = rest.subspan(step.typed);
        if (!rest.empty() && step.pause.count() > 0) ops.pause(step.pause);
    }
}

std::string down(int keycode) {
    return "down " + std::to_string(keycode);
}
std::string up(int keycode) {
    return "up " + std::to_string(keycode);
}

class X11KeyboardTest : public ::testing::Test {
  protected:
    FakeKeyboardOps ops;
    // Most cases without the repeated change, which has a case of its own.
    std::optional<Keyboard> keyboard{std::in_place, ops, KeyboardTimings{SETTLE, 2ms, 1000ms, 0ms}};
};

TEST_F(X11KeyboardTest, TypesCharactersOnTheirOwnKeysWithShiftWhereNeeded) {
    type(*keyboard, ops, U"aA V#");
    EXPECT_THAT(ops.log, ElementsAre(down(A), up(A),                          //
                                     down(SHIFT), down(A), up(A), up(SHIFT),  //
                                     down(SPACE), up(SPACE),                  //
                                     down(SHIFT), down(V), up(V), up(SHIFT),  //
                                     down(SHIFT), down(THREE), up(THREE), up(SHIFT)));
    ops.expect_clean();
}

TEST_F(X11KeyboardTest, LeavesShiftAloneWhenItIsAlreadyDown) {
    ops.shift_held_elsewhere = true;
    type(*keyboard, ops, U"A");
    EXPECT_THAT(ops.log, ElementsAre(down(A), up(A)));
}

TEST_F(X11KeyboardTest, TypesLineBreaksAndTabsAsKeys) {
    type(*keyboard, ops, U"\r\n\t\x01");
    EXPECT_THAT(ops.log, ElementsAre(down(RETURN), up(RETURN), down(TAB), up(TAB)));
}

TEST_F(X11KeyboardTest, HeldUpperCaseKeepsOnlyItsOwnKeyDown) {
    keyboard->press(U'V');
    EXPECT_THAT(ops.log, ElementsAre(down(SHIFT), down(V), up(SHIFT)));
    EXPECT_TRUE(ops.is_down(V));
    keyboard->release(U'V');
    EXPECT_THAT(ops.log.back(), up(V));
    ops.expect_clean();
}

TEST_F(X11KeyboardTest, ControlWithCharacterIsTheShortcut) {
    keyboard->hold({NamedKey::ctrl}, [&] { keyboard->hold({U'v'}, [] {}); });
    EXPECT_THAT(ops.log, ElementsAre(down(CONTROL), down(V), up(V), up(CONTROL)));
    ops.expect_clean();
}

TEST_F(X11KeyboardTest, NamedKeysUseTheirSymbols) {
    EXPECT_TRUE(keyboard->has_key(NamedKey::cmd));
    EXPECT_TRUE(keyboard->has_key(NamedKey::esc));
    EXPECT_FALSE(keyboard->has_key(NamedKey::print_screen));
    EXPECT_FALSE(keyboard->has_key(NamedKey::f1));
    keyboard->press(NamedKey::cmd);
    keyboard->press(NamedKey::esc);
    keyboard->release(NamedKey::esc);
    keyboard->release(NamedKey::cmd);
    EXPECT_THAT(ops.log, ElementsAre(down(SUPER), down(ESCAPE), up(ESCAPE), up(SUPER)));
    EXPECT_THROW(keyboard->press(NamedKey::print_screen), Error);  // never borrows for a name
    ops.expect_clean();
}

TEST_F(X11KeyboardTest, MissingCharacterKeepsItsSpareUntilTheKeyboardEnds) {
    // A slow client looks the mapping up long after the event: the character must still be there.
    type(*keyboard, ops, U"\u20ac\u20ac\u00df");
    type(*keyboard, ops, U"\u00df");  // found in the mapping: no second borrowing
    EXPECT_THAT(ops.log, ElementsAre("map 19 0x10020ac", "map 8 0xdf",  //
                                     down(SPARE_HIGH), up(SPARE_HIGH),  //
                                     down(SPARE_HIGH), up(SPARE_HIGH),  //
                                     down(SPARE_LOW), up(SPARE_LOW),    //
                                     down(SPARE_LOW), up(SPARE_LOW)));
    ops.log.clear();
    keyboard.reset();
    EXPECT_THAT(ops.log, ElementsAre("wait 50", "restore 19", "restore 8"));
    ops.expect_clean();
}

TEST_F(X11KeyboardTest, MapsAsManyMissingCharactersAsThereAreSparesThenTypesThem) {
    // Two spares, so the missing characters go in pairs, with one pause per pair; a spare is
    // mapped anew only after that pause, and the one idle longest first.
    type(*keyboard, ops, U"\u20ac\u00df\u00e4\u20ac");
    EXPECT_THAT(ops.log, ElementsAre("map 19 0x10020ac", "map 8 0xdf",  //
                                     down(19), up(19), down(8), up(8),  //
                                     "pause 50",                        //
                                     "map 19 0xe4", "map 8 0x10020ac",  //
                                     down(19), up(19), down(8), up(8)));
    keyboard.reset();
    ops.expect_clean();
}

TEST_F(X11KeyboardTest, LongTextWaitsOncePerBatchAndTypesEveryCharacter) {
    std::u32string text = U"a\u20ac";  // the euro recurs after its spare was taken
    for (char32_t c = 0x430; c < 0x440; ++c) text += {c, U'A', c, static_cast<char32_t>(c - 0x20)};
    text += U"\u20ac\u00df";
    type(*keyboard, ops, text);

    std::vector<KeySym> expected;
    for (char32_t c : text) expected.push_back(keysym_for(c));
    EXPECT_EQ(ops.typed, expected);
    // 35 characters to map (the euro twice), two at a time: 18 batches, 17 pauses.
    EXPECT_EQ(std::count(ops.log.begin(), ops.log.end(), "pause 50"), 17);
    keyboard.reset();
    ops.expect_clean();
}

// A client that answers: no keycode changes while the client may still read an earlier key of
// it, and no key is struck on a change the client has not seen (the fake checks both). The
// order then holds however late the client reads, with no settle time.
TEST_F(X11KeyboardTest, WithAClientThatAnswersMappingAndKeysNeverOverlap) {
    ops.client_answers = true;
    std::u32string text = U"a\u20ac";
    for (char32_t c = 0x430; c < 0x440; ++c) text += {c, U'A', c, static_cast<char32_t>(c - 0x20)};
    text += U"\u20ac\u00df";
    type(*keyboard, ops, text);
    std::vector<KeySym> expected;
    for (char32_t c : text) expected.push_back(keysym_for(c));
    EXPECT_EQ(ops.typed, expected);
    EXPECT_EQ(std::count(ops.log.begin(), ops.log.end(), "pause 50"), 0);
    // Two spares: each pair is mapped, seen, typed and read before the next.
    std::vector<std::string> first(ops.log.begin(), ops.log.begin() + 14);
    EXPECT_THAT(first, ElementsAre("map 19 0x10020ac", "map 8 0x1000430", "ask", "pause 2",
                                   "pause 2", "pause 2", "pause 2", "answer", down(12), up(12),
                                   down(19), up(19), down(8), up(8)));

    // A press of a missing character and the keyboard's end wait for the client too.
    ops.log.clear();
    keyboard->press(U'\u00e4');
    keyboard->release(U'\u00e4');
    keyboard.reset();
    EXPECT_EQ(std::count(ops.log.begin(), ops.log.end(), "answer"),
              std::count(ops.log.begin(), ops.log.end(), "ask"));
    ops.expect_clean();
}

// A client that never answers costs the answer limit once per question; the settle time then
// keeps the order as without one.
TEST_F(X11KeyboardTest, AClientThatDoesNotAnswerFallsBackOnTheSettleTime) {
    ops.client_answers = true;
    ops.client_hangs = true;
    keyboard.emplace(ops, KeyboardTimings{SETTLE, 2ms, 20ms});
    type(*keyboard, ops, U"\u20ac\u00df\u00e4\u20ac");
    EXPECT_EQ(ops.typed, (std::vector<KeySym>{EURO, 0xdf, 0xe4, EURO}));
    EXPECT_EQ(std::count(ops.log.begin(), ops.log.end(), "answer"), 0);
}

// A busy application on a loaded machine answers late (1.5 s was seen): the keyboard's own limit
// waits for it, as falling back on the settle time would change keys it has not yet read.
TEST_F(X11KeyboardTest, ABusyClientThatAnswersLateIsWaitedFor) {
    ops.client_answers = true;
    ops.answer_after = 1500 / 2;  // looks, one every 2 ms
    keyboard.emplace(ops, KeyboardTimings{});
    type(*keyboard, ops, U"\u20ac\u00df\u00e4\u20ac");
    EXPECT_EQ(ops.typed, (std::vector<KeySym>{EURO, 0xdf, 0xe4, EURO}));
    EXPECT_EQ(std::count(ops.log.begin(), ops.log.end(), "answer"),
              std::count(ops.log.begin(), ops.log.end(), "ask"));
}

// A client that cannot be asked: each batch's changes are made again a moment later, and only
// then are its keys struck; a press of a missing character does the same, blocking.
TEST_F(X11KeyboardTest, WithoutAnAnswerEachChangeIsMadeAgainBeforeItsKeys) {
    keyboard.emplace(ops, KeyboardTimings{SETTLE, 2ms, 1000ms, 20ms});
    type(*keyboard, ops, U"\u20ac\u00df\u00e4");
    EXPECT_THAT(ops.log, ElementsAre("map 19 0x10020ac", "map 8 0xdf", "pause 20",  //
                                     "map 19 0x10020ac", "map 8 0xdf",              //
                                     down(19), up(19), down(8), up(8), "pause 50",  //
                                     "map 19 0xe4", "pause 20", "map 19 0xe4",      //
                                     down(19), up(19)));
    ops.log.clear();
    keyboard->press(U'\u20ac');
    keyboard->release(U'\u20ac');
    EXPECT_THAT(ops.log,
                ElementsAre("map 8 0x10020ac", "wait 20", "map 8 0x10020ac", down(8), up(8)));
    keyboard.reset();
    ops.expect_clean();
}

TEST_F(X11KeyboardTest, PressWaitsOnlyWhatIsLeftOfTheSettleTime) {
    type(*keyboard, ops, U"\u20ac\u00df");
    ops.pause(20ms);  // time passing between commands
    ops.log.clear();
    keyboard->press(U'\u00e4');  // every spare was struck 20 ms ago
    keyboard->release(U'\u00e4');
    EXPECT_THAT(ops.log, ElementsAre("wait 30", "map 19 0xe4", down(19), up(19)));

    ops.pause(SETTLE);
    ops.log.clear();
    keyboard->press(U'\u00f6');  // long enough ago: no wait
    EXPECT_THAT(ops.log, ElementsAre("map 8 0xf6", down(8)));
    keyboard.reset();
    ops.expect_clean();
}

TEST_F(X11KeyboardTest, HeldMissingCharacterKeepsItsSpareWhileOthersAreReused) {
    keyboard->press(U'\u20ac');
    type(*keyboard, ops, U"\u00df\u00e4");  // only the other spare is free: ß gives way to ä
    EXPECT_EQ(ops.plain_symbol(SPARE_HIGH), EURO);
    EXPECT_EQ(ops.plain_symbol(SPARE_LOW), KeySym{XK_adiaeresis});
    keyboard->press(U'\u20ac');  // a repeat uses the same key
    keyboard->release(U'\u20ac');
    EXPECT_THAT(std::vector<std::string>(ops.log.end() - 2, ops.log.end()),
                ElementsAre(down(SPARE_HIGH), up(SPARE_HIGH)));
    EXPECT_EQ(ops.plain_symbol(SPARE_HIGH), EURO);  // kept after the release, for late readers

    // Released, it is a spare again, after the one idle longer.
    ops.log.clear();
    type(*keyboard, ops, U"\u00f6\u00fc");
    EXPECT_THAT(ops.log,
                ElementsAre("pause 50", "map 8 0xf6", "map 19 0xfc",  //
                            down(SPARE_LOW), up(SPARE_LOW), down(SPARE_HIGH), up(SPARE_HIGH)));
    keyboard.reset();
    ops.expect_clean();
}

TEST_F(X11KeyboardTest, WithoutSpareKeysAMissingCharacterFails) {
    ops.remove_spares();
    EXPECT_THROW(type(*keyboard, ops, U"a\u20ac"), Error);
    keyboard->release(U'\u20ac');  // never pressed, nowhere on the keyboard: nothing to send
    EXPECT_THAT(ops.log, ElementsAre(down(A), up(A)));
    ops.expect_clean();
}

TEST_F(X11KeyboardTest, FailuresLeaveNothingDownOrBorrowed) {
    struct Case {
        const char* name;
        const char* failing;
        std::function<void(Keyboard&, FakeKeyboardOps&)> run;
    };
    const std::vector<Case> cases{
        {"TypingAfterABorrow", "down 12",
         [](Keyboard& k, FakeKeyboardOps& o) { type(k, o, U"\u20aca"); }},
        {"KeyUpInsideShift", "up 12", [](Keyboard& k, FakeKeyboardOps& o) { type(k, o, U"A"); }},
        {"ShiftUpAfterAPress", "up 15", [](Keyboard& k, FakeKeyboardOps&) { k.press(U'A'); }},
        {"PressOfABorrowedKey", "down 19",
         [](Keyboard& k, FakeKeyboardOps&) { k.press(U'\u20ac'); }},
        {"Borrowing", "map 19 0x10020ac",
         [](Keyboard& k, FakeKeyboardOps& o) { type(k, o, U"\u20ac"); }},
        {"SecondBatch", "map 19 0xe4",
         [](Keyboard& k, FakeKeyboardOps& o) { type(k, o, U"\u20ac\u00df\u00e4"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeKeyboardOps ops;
        bool failed_once = false;
        ops.fail = [&](const std::string& line) {
            if (line == c.failing && !failed_once) {
                failed_once = true;
                throw Error("injected");
            }
        };
        {
            Keyboard keyboard(ops, KeyboardTimings{SETTLE});
            EXPECT_THROW(c.run(keyboard, ops), Error);
            ops.expect_clean();
        }
        ops.expect_clean();
    }
}

TEST_F(X11KeyboardTest, EndingLetsGoOfHeldKeysAndRestoresSpares) {
    keyboard->press(NamedKey::ctrl);
    keyboard->press(U'\u20ac');
    keyboard->press(U'a');
    keyboard.reset();
    ops.expect_clean();
    EXPECT_THAT(std::vector<std::string>(ops.log.end() - 2, ops.log.end()),
                ElementsAre("wait 50", "restore 19"));
}

TEST_F(X11KeyboardTest, ReleaseOfAKeyNotHeldIsStillSent) {
    keyboard->release(NamedKey::shift);
    keyboard->release(U'a');
    EXPECT_THAT(ops.log, ElementsAre(up(SHIFT), up(A)));
}

TEST(X11KeySymbols, LatinOneAsItselfAndTheRestInUnicodeForm) {
    EXPECT_EQ(keysym_for(U'a'), KeySym{XK_a});
    EXPECT_EQ(keysym_for(U' '), KeySym{XK_space});
    EXPECT_EQ(keysym_for(U'\u00df'), KeySym{XK_ssharp});
    EXPECT_EQ(keysym_for(U'\u20ac'), EURO);
    EXPECT_EQ(keysym_for(U'\U0001F600'), KeySym{0x101F600});
    EXPECT_EQ(keysym_for(NamedKey::cmd), KeySym{XK_Super_L});
    EXPECT_EQ(keysym_for(NamedKey::page_down), KeySym{XK_Next});
    EXPECT_EQ(keysym_for(NamedKey::f12), KeySym{XK_F12});
    EXPECT_EQ(keysym_for(NamedKey::del), KeySym{XK_Delete});
}

}  // namespace
}  // namespace vvd::x11
