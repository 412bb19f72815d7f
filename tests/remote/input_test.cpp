/*
 * Feeds JSON commands to an Input and compares the calls it makes on a fake input facility with
 * the expected ones, in order. Commands run synchronously through event(), and typing is a
 * coroutine that needs an io_context. The fake keeps a text log and has fields, such as fail_on,
 * missing and pointer_at, that a test sets before the call they should affect. A failing call is
 * still logged, so the log shows what was attempted. Several tests finish with release(), because
 * the releases it logs reveal which keys and buttons Input still recorded as held.
 */
#include "remote/input.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <cmath>
#include <exception>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "fakes/fake_input_facility.h"

namespace vvd {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Log = std::vector<std::string>;

// Parses one command. A text that isn't a JSON object throws here, before Input is involved, so a
// typo in a test shows up as a parsing failure.
boost::json::object command(std::string_view json) {
    return boost::json::parse(json).as_object();
}

// Gives each test a fresh fake and an Input with nothing held. Os::other keeps print_screen an
// ordinary key; the macOS tests build their own Input.
class InputTest : public ::testing::Test {
  protected:
    // Off the origin, so that a mapping that forgets left or top shows.
    static constexpr Monitor MONITOR{100, 50, 1920, 1080};

    // Must be declared before input: members are built in declaration order and input is
    // constructed from fake. Changes a test makes to fake later are seen by input.
    test::FakeInputFacility fake;
    Input input{MONITOR, fake, Os::other};

    // Runs the command to its end before returning, and lets errors through to the caller, so the
    // log can be checked right after the call.
    void send(std::string_view json) { input.event(command(json)); }
};

// ---- pointer position ------------------------------------------------------------------

struct MoveCase {
    // Becomes the last part of the test's name, so it must be unique in the list and made of
    // characters that googletest accepts.
    const char* name;
    Monitor monitor;
    const char* json;
    // The whole log line, in absolute desktop pixels with the monitor's left and top already
    // added.
    const char* expected;
};

// Separate from InputTest because the monitor changes with each case, while that fixture builds
// its Input for one fixed monitor.
class InputMoveTest : public ::testing::TestWithParam<MoveCase> {};

TEST_P(InputMoveTest, MapsOntoTheMonitorRoundingHalvesToEven) {
    test::FakeInputFacility fake;
    Input input(GetParam().monitor, fake, Os::other);
    input.event(command(GetParam().json));
    // ElementsAre with one entry also proves that a move causes no second call.
    EXPECT_THAT(fake.log, ElementsAre(GetParam().expected));
}

constexpr Monitor FULL_HD{0, 0, 1920, 1080};
// The same values as InputTest::MONITOR, which is protected and so can't be used at namespace
// scope.
constexpr Monitor OFFSET{100, 50, 1920, 1080};

// A coordinate is scaled by size minus one, rounded, then shifted by the monitor's origin. x = 1
// on OFFSET gives 100 + 1919 = 2019, the last column and not one past it. A half goes to the even
// neighbour: 0.5 * 1919 = 959.5 becomes 960, and 0.5 * 1921 = 960.5 also becomes 960, where
// rounding halves up would give 961. On a one-pixel monitor the scale is 0, so the result is the
// origin.
INSTANTIATE_TEST_SUITE_P(
    Cases, InputMoveTest,
    ::testing::ValuesIn(std::vector<MoveCase>{
        {"Origin", OFFSET, R"({"action":"move","x":0,"y":0})", "move 100,50"},
        {"FarCorner", OFFSET, R"({"action":"move","x":1,"y":1})", "move 2019,1129"},
        {"HalfRoundsUpToEven", FULL_HD, R"({"action":"move","x":0.5,"y":0})", "move 960,0"},
        {"HalfRoundsDownToEven", Monitor{0, 0, 1922, 10}, R"({"action":"move","x":0.5,"y":0})",
         "move 960,0"},
        {"Quarter", FULL_HD, R"({"action":"move","x":0.25,"y":0.25})", "move 480,270"},
        {"TextsAndBooleans", FULL_HD, R"({"action":"move","x":"0.5","y":true})", "move 960,1079"},
        {"FalseIsZero", FULL_HD, R"({"action":"move","x":false,"y":"1"})", "move 0,1079"},
        {"OnePixelMonitor", Monitor{7, 9, 1, 1}, R"({"action":"move","x":1,"y":0.5})", "move 7,9"},
    }),
    [](const auto& info) { return std::string(info.param.name); });

// Out of range means ignored, with no error and no clamping to the edge. For a button the press is
// dropped along with the move, so a click can't land at a place the viewer didn't point to.
TEST_F(InputTest, CoordinatesOutsideTheUnitRangeDoNothingAtAll) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (auto [x, y] : std::vector<std::pair<double, double>>{
             {1.0000001, 0.5}, {-0.1, 0.5}, {0.5, 1.5}, {0.5, -0.0001}, {nan, 0.5}, {0.5, nan}}) {
        for (const char* action : {"move", "button"}) {
            // Built as an object and not as JSON text, because JSON has no way to write NaN.
            boost::json::object data{
                {"action", action}, {"x", x}, {"y", y}, {"button", "left"}, {"down", true}};
            input.event(data);
        }
    }
    // A coordinate given as text is converted first and then meets the same range check.
    send(R"({"action":"button","x":"2","y":0,"button":"left","down":true})");
    EXPECT_THAT(fake.log, IsEmpty());
    input.release();
    EXPECT_THAT(fake.log, IsEmpty());  // nothing was recorded as held either
}

// A coordinate that can't be read as a number throws, unlike one that is merely out of range. Both
// are read before the pointer moves: the last case has a good x and an object for y, and still
// leaves the log empty. Text must be a number from its first character on, so the leading space in
// " 0.5" is an error.
TEST_F(InputTest, UnreadableCoordinatesFailBeforeAnyEffect) {
    for (const char* json : {
             R"({"action":"move","x":0.5})",
             R"({"action":"move","y":0.5})",
             R"({"action":"move","x":null,"y":0.5})",
             R"({"action":"move","x":"half","y":0.5})",
             R"({"action":"move","x":" 0.5","y":0.5})",
             R"({"action":"move","x":[0.5],"y":0.5})",
             R"({"action":"button","x":0.5,"y":{},"button":"left","down":true})",
         }) {
        EXPECT_THROW(send(json), Error) << json;
    }
    EXPECT_THAT(fake.log, IsEmpty());
}

// ---- buttons ---------------------------------------------------------------------------

TEST_F(InputTest, ButtonMovesThenPressesOrReleases) {
    send(R"({"action":"button","x":0,"y":0,"button":"left","down":true})");
    // "down" is judged by truthiness, so 1 here and "yes" in the next command press just as true
    // does.
    send(R"({"action":"button","x":1,"y":1,"button":"right","down":1})");
    send(R"({"action":"button","x":0,"y":1,"button":"middle","down":"yes"})");
    send(R"({"action":"button","x":0,"y":0,"button":"left","down":false})");
    EXPECT_THAT(fake.log,
                ElementsAre("move 100,50", "press left", "move 2019,1129", "press right",
                            "move 100,1129", "press middle", "move 100,50", "release left"));
}

// Without "down" the command counts as a release. It is passed on although Input has no record of
// a press.
TEST_F(InputTest, ButtonUpIsSentEvenForAButtonNeverPressed) {
    send(R"({"action":"button","x":0,"y":0,"button":"right"})");
    EXPECT_THAT(fake.log, ElementsAre("move 100,50", "release right"));
}

// The move comes before the button name is looked at, so an unknown name still moves the pointer.
// Names are case-sensitive, and a number, boolean, null or absent button is treated like an
// unknown name.
TEST_F(InputTest, OtherButtonValuesOnlyMove) {
    for (const char* button : {R"("back")", R"("Left")", "3", "true", "null"}) {
        fake.log.clear();
        // The value is pasted in as raw JSON, which is why the text cases in the list carry their
        // own quotes.
        send(std::string(R"({"action":"button","x":0,"y":0,"down":true,"button":)") + button + "}");
        EXPECT_THAT(fake.log, ElementsAre("move 100,50")) << button;
    }
    fake.log.clear();
    send(R"({"action":"button","x":0,"y":0,"down":true})");
    EXPECT_THAT(fake.log, ElementsAre("move 100,50"));
}

// An array or object is an error, where other unusable values are ignored. The throw comes after
// the move, so the pointer has already changed place when the caller sees the failure.
TEST_F(InputTest, ButtonArrayOrObjectFailsAfterTheMove) {
    for (const char* button : {R"(["left"])", R"({"name":"left"})"}) {
        fake.log.clear();
        EXPECT_THROW(send(std::string(R"({"action":"button","x":0,"y":0,"down":true,"button":)") +
                          button + "}"),
                     Error);
        EXPECT_THAT(fake.log, ElementsAre("move 100,50")) << button;
    }
}

// ---- scroll ----------------------------------------------------------------------------

TEST_F(InputTest, ScrollIsTruncatedAndClampedToFiveSteps) {
    // The fraction is cut towards zero and the result limited to -5..5: 7.9 becomes 7 and then 5,
    // while -2.9 becomes -2 and not -3. A result of zero is still sent. 1e300 and the twenty-digit
    // text fit no 64-bit integer, so the limit must hold for values that can't simply be converted
    // first.
    const std::vector<std::pair<const char*, const char*>> cases{
        {"7.9", "scroll 0,5"},
        {"-12", "scroll 0,-5"},
        {"0.4", "scroll 0,0"},
        {"-2.9", "scroll 0,-2"},
        {R"("3")", "scroll 0,3"},
        {R"("-4")", "scroll 0,-4"},
        {R"("+2")", "scroll 0,2"},
        {"true", "scroll 0,1"},
        {"false", "scroll 0,0"},
        {"1e300", "scroll 0,5"},
        {R"("-99999999999999999999")", "scroll 0,-5"},
    };
    for (auto [dy, expected] : cases) {
        fake.log.clear();
        send(std::string(R"({"action":"scroll","dy":)") + dy + "}");
        EXPECT_THAT(fake.log, ElementsAre(expected)) << dy;
    }
    EXPECT_EQ(fake.pointer_at, (Point{0, 0}));  // the pointer stays where it is
}

// Text must be a whole number: "2.5" fails although the number 2.5 would be cut to 2. An absent dy
// fails too; it isn't taken as zero.
TEST_F(InputTest, UnreadableScrollFails) {
    for (const char* dy : {R"("2.5")", R"("")", R"("x")", "null", "[1]", "{}"}) {
        EXPECT_THROW(send(std::string(R"({"action":"scroll","dy":)") + dy + "}"), Error) << dy;
    }
    EXPECT_THROW(send(R"({"action":"scroll"})"), Error);
    // NaN and infinity are errors and aren't limited to five steps, in contrast to the huge but
    // finite 1e300 above.
    for (double dy :
         {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
        EXPECT_THROW(input.event({{"action", "scroll"}, {"dy", dy}}), Error);
    }
    EXPECT_THAT(fake.log, IsEmpty());
}

// ---- keys ------------------------------------------------------------------------------

TEST_F(InputTest, CharKeysKeepTheirCase) {
    // What follows "char:" reaches the facility unchanged, so v and V are different keys and a
    // space is a valid character.
    const std::vector<std::pair<const char*, const char*>> cases{
        {"char:v", "press char:v"},
        {"char:V", "press char:V"},
        {"char: ", "press char: "},
        {"char:\xE2\x82\xAC", "press char:\xE2\x82\xAC"},          // six characters, eight bytes
        {"char:\xF0\x9F\x98\x80", "press char:\xF0\x9F\x98\x80"},  // an emoji is one character
    };
    for (auto [key, expected] : cases) {
        fake.log.clear();
        input.event({{"action", "key"}, {"key", key}, {"down", true}});
        EXPECT_THAT(fake.log, ElementsAre(expected)) << key;
    }
}

TEST_F(InputTest, AcceptsExactlyTheThirtyTwoNames) {
    const std::vector<std::string> names{
        "up",    "down", "left", "right",        "home",      "end",    "page_up",   "page_down",
        "enter", "tab",  "esc",  "space",        "backspace", "delete", "caps_lock", "shift",
        "ctrl",  "alt",  "cmd",  "print_screen", "f1",        "f2",     "f3",        "f4",
        "f5",    "f6",   "f7",   "f8",           "f9",        "f10",    "f11",       "f12"};
    for (const std::string& name : names) {
        input.event({{"action", "key"}, {"key", name}, {"down", true}});
    }
    // Stops the test on a wrong count, because the loop below indexes the log by the position in
    // names.
    ASSERT_EQ(fake.log.size(), 32u);
    for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(fake.log[i], "press " + names[i]);

    fake.log.clear();
    // Near misses: no character or two after "char:", wrong case, numbers just outside f1 to f12,
    // and plausible aliases. Such texts are ignored without an error.
    for (const char* other : {"", "char:", "char:ab", "CHAR:v", "f13", "f0", "insert", "Shift",
                              "del", "command", "v"}) {
        input.event({{"action", "key"}, {"key", other}, {"down", true}});
    }
    // An absent key is ignored like an unknown name, whereas a key that is present but null
    // throws, as the next test shows.
    send(R"({"action":"key","down":true})");
    EXPECT_THAT(fake.log, IsEmpty());
}

TEST_F(InputTest, KeyThatIsNotATextFails) {
    for (const char* key : {"5", "true", "null", "[]", R"({"k":"v"})"}) {
        EXPECT_THROW(send(std::string(R"({"action":"key","down":true,"key":)") + key + "}"), Error)
            << key;
    }
    EXPECT_THAT(fake.log, IsEmpty());
}

TEST_F(InputTest, NamedKeyThePlatformLacksIsIgnored) {
    fake.missing = {NamedKey::print_screen};
    send(R"({"action":"key","key":"print_screen","down":true})");
    send(R"({"action":"key","key":"print_screen","down":false})");
    // Would log a release if the key had been recorded as held before the facility turned out to
    // lack it.
    input.release();
    EXPECT_THAT(fake.log, IsEmpty());
}

// Zero, null, false and the empty text, array and object count as up; anything else listed counts
// as down. The text "false" is therefore a press, since only its being non-empty matters, and so
// is [0], whose content isn't looked at.
TEST_F(InputTest, DownCountsByTruthiness) {
    const std::vector<std::pair<const char*, bool>> cases{
        {"true", true},       {"1", true},   {"-0.5", true},       {R"("x")", true},
        {R"("false")", true}, {"[0]", true}, {R"({"a":0})", true}, {"false", false},
        {"null", false},      {"0", false},  {"0.0", false},       {R"("")", false},
        {"[]", false},        {"{}", false},
    };
    for (auto [down, pressed] : cases) {
        fake.log.clear();
        send(std::string(R"({"action":"key","key":"ctrl","down":)") + down + "}");
        EXPECT_THAT(fake.log, ElementsAre(pressed ? "press ctrl" : "release ctrl")) << down;
    }
    fake.log.clear();
    send(R"({"action":"key","key":"ctrl"})");
    EXPECT_THAT(fake.log, ElementsAre("release ctrl"));
}

// On macOS the key is replaced by the screenshot shortcut Command+Shift+3. The down command sends
// the whole chord, modifiers released in reverse order, so nothing stays held.
TEST(InputPrintScreenTest, OnMacHoldsCommandShiftAroundThree) {
    test::FakeInputFacility fake;
    fake.strict_releases = true;
    fake.missing = {NamedKey::print_screen};  // the facility is never asked for it on macOS
    Input input(Monitor{0, 0, 800, 600}, fake, Os::mac);

    input.event(command(R"({"action":"key","key":"print_screen","down":true})"));
    EXPECT_THAT(fake.log, ElementsAre("press cmd", "press shift", "press char:3", "release char:3",
                                      "release shift", "release cmd"));
    EXPECT_THAT(fake.keys_down(), IsEmpty());

    fake.log.clear();
    // The chord was completed on the way down, so the up command must send nothing.
    input.event(command(R"({"action":"key","key":"print_screen","down":false})"));
    input.release();  // nothing was recorded as held
    EXPECT_THAT(fake.log, IsEmpty());
}

// When pressing 3 fails, the releases still go out for 3, shift and cmd before the error reaches
// the caller. Without them the user's next keystrokes would be combined with Command and Shift.
TEST(InputPrintScreenTest, OnMacReleasesTheModifiersWhenTheInnerStepFails) {
    test::FakeInputFacility fake;
    fake.fail_on = {"press char:3"};
    Input input(Monitor{0, 0, 800, 600}, fake, Os::mac);
    EXPECT_THROW(input.event(command(R"({"action":"key","key":"print_screen","down":1})")), Error);
    EXPECT_THAT(fake.log, ElementsAre("press cmd", "press shift", "press char:3", "release char:3",
                                      "release shift", "release cmd"));
    EXPECT_THAT(fake.keys_down(), IsEmpty());
}

TEST(InputPrintScreenTest, ElsewhereIsAnOrdinaryHeldKey) {
    for (Os os : {Os::windows, Os::other}) {
        test::FakeInputFacility fake;
        Input input(Monitor{0, 0, 800, 600}, fake, os);
        input.event(command(R"({"action":"key","key":"print_screen","down":true})"));
        input.release();
        EXPECT_THAT(fake.log, ElementsAre("press print_screen", "release print_screen"));
    }
}

// ---- holding and release() -------------------------------------------------------------

TEST_F(InputTest, KeyIsRecordedBeforeItsPress) {
    // Recording first means that a press which throws is still undone by release(). In the
    // opposite order, a press that took effect and then failed would leave the key down.
    fake.fail_on = {"press shift"};
    EXPECT_THROW(send(R"({"action":"key","key":"shift","down":true})"), Error);
    fake.fail_on.clear();
    input.release();
    EXPECT_THAT(fake.log, ElementsAre("press shift", "release shift"));
}

TEST_F(InputTest, ButtonIsRecordedBeforeItsPress) {
    fake.fail_on = {"press left"};
    EXPECT_THROW(send(R"({"action":"button","x":0,"y":0,"button":"left","down":true})"), Error);
    fake.fail_on.clear();
    input.release();
    EXPECT_THAT(fake.log, ElementsAre("move 100,50", "press left", "release left"));
}

// The mirror of recording before the press: the key leaves the record before its release is tried,
// so release() doesn't repeat one that failed. The log holds a single "release alt".
TEST_F(InputTest, KeyIsForgottenBeforeItsRelease) {
    send(R"({"action":"key","key":"alt","down":true})");
    fake.fail_on = {"release alt"};
    EXPECT_THROW(send(R"({"action":"key","key":"alt","down":false})"), Error);
    fake.fail_on.clear();
    input.release();
    EXPECT_THAT(fake.log, ElementsAre("press alt", "release alt"));
}

// Held keys are a set and not a count, so one up command ends any number of presses and release()
// has nothing left to send.
TEST_F(InputTest, KeyPressedTwiceAndReleasedOnceIsNoLongerHeld) {
    send(R"({"action":"key","key":"char:a","down":true})");
    send(R"({"action":"key","key":"char:a","down":true})");
    send(R"({"action":"key","key":"char:a","down":false})");
    input.release();
    EXPECT_THAT(fake.log, ElementsAre("press char:a", "press char:a", "release char:a"));
}

TEST_F(InputTest, ReleaseLetsGoOfKeysThenButtonsAndSkipsFailures) {
    fake.strict_releases = true;
    send(R"({"action":"button","x":0,"y":0,"button":"left","down":true})");
    send(R"({"action":"key","key":"ctrl","down":true})");
    send(R"({"action":"button","x":0,"y":0,"button":"middle","down":true})");
    send(R"({"action":"key","key":"char:v","down":true})");
    send(R"({"action":"key","key":"char:V","down":true})");
    fake.log.clear();
    // One key and one button fail, so the test shows that release() goes on after a failure in
    // either group and doesn't throw.
    fake.fail_on = {"release char:v", "release left"};

    input.release();
    // Three keys plus two buttons; failed releases are logged as well. The check also guards the
    // split at index 3 below. Order is compared between the groups but not inside them.
    ASSERT_EQ(fake.log.size(), 5u);
    EXPECT_THAT(
        Log(fake.log.begin(), fake.log.begin() + 3),
        ::testing::UnorderedElementsAre("release ctrl", "release char:v", "release char:V"));
    EXPECT_THAT(Log(fake.log.begin() + 3, fake.log.end()),
                ::testing::UnorderedElementsAre("release left", "release middle"));

    fake.log.clear();
    fake.fail_on.clear();
    send(R"({"action":"release"})");  // both sets were emptied, failures included
    EXPECT_THAT(fake.log, IsEmpty());
}

TEST_F(InputTest, ReleaseCommandReleasesEverything) {
    send(R"({"action":"key","key":"shift","down":true})");
    send(R"({"action":"button","x":0,"y":0,"button":"right","down":true})");
    send(R"({"action":"release"})");
    EXPECT_THAT(fake.keys_down(), IsEmpty());
    EXPECT_THAT(fake.buttons_down(), IsEmpty());
}

// Action names are case-sensitive, and unknown or absent ones are ignored without an error. "text"
// is among them because typing goes through type_text() and not through event().
TEST_F(InputTest, OtherActionsDoNothing) {
    for (const char* json :
         {R"({})", R"({"action":""})", R"({"action":"paste"})", R"({"action":"text","text":"a"})",
          R"({"action":"MOVE","x":0,"y":0})"}) {
        send(json);
    }
    EXPECT_THAT(fake.log, IsEmpty());
}

// ---- cursor ----------------------------------------------------------------------------

TEST_F(InputTest, CursorIsNormalisedAndClampedToTheMonitor) {
    struct Case {
        Point pointer;
        double x, y;
    };
    // The inverse of the move mapping: subtract the origin, divide by size minus one, limit to
    // 0..1. For x = 1059 that is (1059 - 100) / 1919. Each axis is limited on its own, so a
    // pointer on another monitor keeps a true value on the axis where it is still in range.
    for (const Case& c : std::vector<Case>{
             {{100, 50}, 0.0, 0.0},
             {{2019, 1129}, 1.0, 1.0},
             {{1059, 589}, 959.0 / 1919, 539.0 / 1079},
             {{-500, 600}, 0.0, 550.0 / 1079},  // on a monitor to the left
             {{600, 3000}, 500.0 / 1919, 1.0},  // below
         }) {
        fake.pointer_at = c.pointer;
        std::optional<CursorPosition> at = input.cursor();
        ASSERT_TRUE(at.has_value());
        EXPECT_DOUBLE_EQ(at->x, c.x) << c.pointer.x;
        EXPECT_DOUBLE_EQ(at->y, c.y) << c.pointer.y;
    }
}

// Size minus one would be 0 here, so the divisor is raised to 1. The pointer at 11 gives (11 - 10)
// / 1 = 1, and 19 gives -1, limited to 0.
TEST(InputCursorTest, OnePixelMonitorDividesByOne) {
    test::FakeInputFacility fake;
    Input input(Monitor{10, 20, 1, 1}, fake, Os::other);
    fake.pointer_at = Point{10, 20};
    EXPECT_EQ(input.cursor()->x, 0.0);
    fake.pointer_at = Point{11, 19};
    EXPECT_EQ(input.cursor()->x, 1.0);
    EXPECT_EQ(input.cursor()->y, 0.0);
}

TEST_F(InputTest, CursorIsNothingWhenThePositionCannotBeRead) {
    fake.pointer_at.reset();
    EXPECT_FALSE(input.cursor().has_value());
}

// ---- text ------------------------------------------------------------------------------

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Runs the typing on a loop of its own, as on the session worker; rethrows its failure.
void type(Input& input, const boost::json::object& data) {
    asio::io_context io;
    std::exception_ptr failure;
    asio::co_spawn(io, input.type_text(data), [&](std::exception_ptr e) { failure = e; });
    // Returns when the loop has no work left, pauses included, so the typing has ended and failure
    // is set by the next line.
    io.run();
    if (failure) std::rethrow_exception(failure);
}

// The limit counts characters and not bytes: 999 letters plus one emoji are 1000 characters in
// 1003 bytes and pass. One character more and the text is dropped whole; nothing of it is typed,
// not even the first thousand.
TEST_F(InputTest, TypesTextsOfAtMostOneThousandCharacters) {
    const std::string emoji = "\xF0\x9F\x98\x80";
    const std::string exact(1000, 'a');
    const std::string with_emoji = std::string(999, 'b') + emoji;
    type(input, {{"text", exact}});
    type(input, {{"text", with_emoji}});
    type(input, {{"text", exact + "a"}});
    type(input, {{"text", with_emoji + emoji}});
    std::string typed;
    // A long text is logged in several steps, so their contents are joined again before comparing.
    for (const std::string& line : fake.log) typed += line.substr(std::string_view("type ").size());
    EXPECT_EQ(typed, exact + with_emoji);
}

TEST_F(InputTest, TextThatIsNotATextIsIgnored) {
    for (const char* json : {R"({"text":5})", R"({"text":null})", R"({"text":["a"]})"}) {
        type(input, command(json));
    }
    EXPECT_THAT(fake.log, IsEmpty());
    // An absent text is taken as an empty one and still makes one typing call, unlike the values
    // above, which make none.
    type(input, command(R"({"action":"text"})"));
    EXPECT_THAT(fake.log, ElementsAre("type "));
}

TEST_F(InputTest, TypesStepByStepAsTheKeyboardAsks) {
    // At most two keystrokes go into a step. "\r\n" counts as one Enter, so the seven characters
    // make six keystrokes and three steps.
    fake.type_batch = 2;
    fake.type_pause = 1ms;
    type(input, {{"text", "abcde\r\n"}});
    EXPECT_THAT(fake.log, ElementsAre("type ab", "type cd", "type e<enter>"));
}

TEST_F(InputTest, LongTextGoesInStepsThatLetTheLoopRunBetween) {
    // With the fake's batch size left as it is, 120 characters are split into 50, 50 and 20.
    type(input, {{"text", std::string(120, 'a')}});
    EXPECT_THAT(fake.log,
                ElementsAre("type " + std::string(50, 'a'), "type " + std::string(50, 'a'),
                            "type " + std::string(20, 'a')));
}

TEST_F(InputTest, TypingFailureReachesTheCaller) {
    fake.fail_on = {"type abc"};
    EXPECT_THROW(type(input, {{"text", "abc"}}), Error);
}

// The keyboard's pause is waited on the loop: the stream's work goes on meanwhile, and the
// session's stop ends the typing there instead of after the whole text.
TEST_F(InputTest, PausesOfTypingLeaveTheLoopFreeAndACancellationEndsThem) {
    fake.type_batch = 2;
    // Far longer than the 5 s bound checked below, so the test can pass only if the stop cuts the
    // pause short.
    fake.type_pause = 10s;
    asio::io_context io;
    asio::cancellation_signal stop;
    // Two levels on purpose: an empty optional means the coroutine never finished, and a null
    // pointer inside means it finished without an error.
    std::optional<std::exception_ptr> ended;
    const boost::json::object text{{"text", "abcdef"}};
    asio::co_spawn(
        io, input.type_text(text),
        asio::bind_cancellation_slot(stop.slot(), [&](std::exception_ptr e) { ended = e; }));
    asio::steady_timer frame(io, 1ms);  // stands for the stream loop, which then stops
    frame.async_wait([&](boost::system::error_code) {
        fake.log.push_back("frame");
        // Asio coroutines started by co_spawn react only to terminal cancellation by default; a
        // weaker type would leave the pause running.
        stop.emit(asio::cancellation_type::terminal);
    });
    const auto started = std::chrono::steady_clock::now();
    io.run();

    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);  // not after the 10 s pause
    // "cd" must not appear: the stop arrives during the pause after the first step, and no further
    // step may follow.
    EXPECT_THAT(fake.log, ElementsAre("type ab", "frame"));
    ASSERT_TRUE(ended.has_value());
    // Needed before the rethrow, since std::rethrow_exception must not be given a null pointer.
    ASSERT_TRUE(*ended);
    try {
        std::rethrow_exception(*ended);
    } catch (const boost::system::system_error& e) {
        // The cancelled wait surfaces as operation_aborted, so a caller can tell a stop from a
        // typing failure, which arrives as Error.
        EXPECT_EQ(e.code(), asio::error::operation_aborted);
    }
}

}  // namespace
}  // namespace vvd
