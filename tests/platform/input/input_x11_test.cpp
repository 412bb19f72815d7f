#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/error.h"
#include "core/process_paths.h"
#include "fakes/fake_input_facility.h"
#include "platform/input/input_facility.h"
#include "platform/input/x11_keyboard.h"
#include "remote/input.h"
#include "support/no_display.h"
#include "support/test_paths.h"

// Last: Xlib's macros (None, Bool, Status) clash with names in the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

namespace vvd {
namespace {

using ::testing::ElementsAre;
using namespace std::chrono_literals;

struct Received {
    int type = 0;
    KeySym keysym = NoSymbol;
    std::string text;
    unsigned state = 0;
    unsigned button = 0;
};

// A real client: a focused window of its own whose events are read on a thread of their own,
// as any application reads them while input is being injected.
class EventWindow {
  public:
    EventWindow() {
        display_ = XOpenDisplay(nullptr);
        if (display_ == nullptr) return;
        window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 400, 300, 0, 0,
                                      0xFFFFFF);
        XSelectInput(display_, window_,
                     KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask |
                         StructureNotifyMask);
        // Like toolkits, answer the window manager's pings (after the events before them).
        wm_protocols_ = XInternAtom(display_, "WM_PROTOCOLS", False);
        ping_ = XInternAtom(display_, "_NET_WM_PING", False);
        XSetWMProtocols(display_, window_, &ping_, 1);
        XMapRaised(display_, window_);
        XEvent event;
        do {
            XWindowEvent(display_, window_, StructureNotifyMask, &event);
        } while (event.type != MapNotify);
        XSetInputFocus(display_, window_, RevertToParent, CurrentTime);
        // Like any running application, know the keyboard before the first key arrives: from
        // then on the server reports every change of the mapping to this client.
        XKeyEvent probe{};
        probe.display = display_;
        probe.keycode = 38;
        KeySym ignored;
        char text[8];
        XLookupString(&probe, text, sizeof text, &ignored, nullptr);
        XSync(display_, False);
        reader_ = std::thread([this] { read(); });
    }

    ~EventWindow() {
        stop_ = true;
        if (reader_.joinable()) reader_.join();
        if (display_ != nullptr) {
            XDestroyWindow(display_, window_);
            XCloseDisplay(display_);
        }
    }

    bool open() const { return display_ != nullptr; }

    // Waits until `enough` holds for the events so far (at most 5 s) and returns them.
    std::vector<Received> wait_for(
        const std::function<bool(const std::vector<Received>&)>& enough) {
        auto deadline = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < deadline) {
            {
                std::lock_guard lock(mutex_);
                if (enough(received_)) return received_;
            }
            std::this_thread::sleep_for(10ms);
        }
        std::lock_guard lock(mutex_);
        return received_;
    }

    // The notice masks that the answer to a ping is sent to the root with: the window
    // manager conventions name substructure notices, Qt sends structure notices.
    void answer_with(long mask) { answer_mask_ = mask; }
    int pings() const { return pings_; }

    // How many key presses have arrived so far; does not wait.
    std::size_t presses() {
        std::lock_guard lock(mutex_);
        return static_cast<std::size_t>(
            std::count_if(received_.begin(), received_.end(),
                          [](const Received& r) { return r.type == KeyPress; }));
    }

    // The characters of the key presses, modifiers left out.
    std::vector<Received> wait_for_presses(std::size_t count) {
        auto presses = [](const std::vector<Received>& all) {
            std::vector<Received> out;
            for (const Received& r : all) {
                if (r.type == KeyPress && !IsModifierKey(r.keysym)) out.push_back(r);
            }
            return out;
        };
        return presses(wait_for([&](const auto& all) { return presses(all).size() >= count; }));
    }

  private:
    void read() {
        pollfd fd{ConnectionNumber(display_), POLLIN, 0};
        while (!stop_) {
            while (XPending(display_) > 0) {
                XEvent event;
                XNextEvent(display_, &event);
                handle(event);
            }
            poll(&fd, 1, 10);
        }
    }

    void handle(XEvent& event) {
        Received r;
        r.type = event.type;
        switch (event.type) {
            case MappingNotify:
                XRefreshKeyboardMapping(&event.xmapping);
                return;
            case ClientMessage:
                if (event.xclient.message_type == wm_protocols_ &&
                    static_cast<Atom>(event.xclient.data.l[0]) == ping_) {
                    Window root = DefaultRootWindow(display_);
                    event.xclient.window = root;
                    XSendEvent(display_, root, False, answer_mask_, &event);
                    XFlush(display_);
                    ++pings_;
                }
                return;
            case KeyPress:
            case KeyRelease: {
                char text[16] = {};
                int length = XLookupString(&event.xkey, text, sizeof text, &r.keysym, nullptr);
                r.text.assign(text, length);
                r.state = event.xkey.state;
                break;
            }
            case ButtonPress:
            case ButtonRelease:
                r.button = event.xbutton.button;
                r.state = event.xbutton.state;
                break;
            default:
                return;
        }
        std::lock_guard lock(mutex_);
        received_.push_back(r);
    }

    Display* display_ = nullptr;
    Window window_ = 0;
    Atom wm_protocols_ = 0;
    Atom ping_ = 0;
    std::atomic<long> answer_mask_{SubstructureNotifyMask | SubstructureRedirectMask};
    std::atomic<int> pings_{0};
    std::thread reader_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<Received> received_;
};

class InputX11Test : public ::testing::Test {
  protected:
    // Held for the whole suite: a server without clients resets itself, and a connection made
    // during the reset fails.
    static void SetUpTestSuite() {
        XInitThreads();
        if (std::getenv("DISPLAY") != nullptr) probe_ = XOpenDisplay(nullptr);
    }
    static void TearDownTestSuite() {
        if (probe_ != nullptr) XCloseDisplay(probe_);
        probe_ = nullptr;
    }

    void SetUp() override {
        ASSERT_NE(probe_, nullptr) << "X tests run under the test command's display";
        ASSERT_TRUE(window_.open());
        facility_ = make_input_facility();
    }

    void TearDown() override { facility_.reset(); }

    std::vector<KeySym> keymap() {
        int min = 0, max = 0, per = 0;
        XDisplayKeycodes(probe_, &min, &max);
        KeySym* syms = XGetKeyboardMapping(probe_, min, max - min + 1, &per);
        std::vector<KeySym> copy(syms, syms + (max - min + 1) * per);
        XFree(syms);
        return copy;
    }

    bool any_key_down() {
        char keys[32];
        XQueryKeymap(probe_, keys);
        for (char k : keys) {
            if (k != 0) return true;
        }
        return false;
    }

    unsigned pointer_state(int* x = nullptr, int* y = nullptr) {
        Window root, child;
        int root_x, root_y, win_x, win_y;
        unsigned mask = 0;
        XQueryPointer(probe_, DefaultRootWindow(probe_), &root, &child, &root_x, &root_y, &win_x,
                      &win_y, &mask);
        if (x) *x = root_x;
        if (y) *y = root_y;
        return mask;
    }

    Monitor whole_screen() {
        return {0, 0, DisplayWidth(probe_, DefaultScreen(probe_)),
                DisplayHeight(probe_, DefaultScreen(probe_))};
    }

    static inline Display* probe_ = nullptr;
    EventWindow window_;
    std::unique_ptr<InputFacility> facility_;
};

// 1,000 characters, none of them on the keyboard: Cyrillic letters of both cases in a
// scrambled order, and as many distinct CJK ideographs.
std::u32string cyrillic_text() {
    std::u32string text;
    unsigned seed = 12345;
    for (int i = 0; i < 1000; ++i) {
        seed = seed * 1103515245 + 12345;
        text += static_cast<char32_t>(0x410 + (seed >> 16) % 64);
    }
    return text;
}

std::u32string cjk_text() {
    std::u32string text;
    for (char32_t i = 0; i < 1000; ++i) text += 0x4E00 + i;
    return text;
}

std::vector<KeySym> keysyms_of(std::u32string_view text) {
    std::vector<KeySym> out;
    for (char32_t c : text) out.push_back(x11::keysym_for(c));
    return out;
}

std::vector<KeySym> keysyms_of(const std::vector<Received>& presses) {
    std::vector<KeySym> out;
    for (const Received& r : presses) out.push_back(r.keysym);
    return out;
}

namespace asio = boost::asio;

// Typing on the session worker's loop, beside a timer that stands for the stream loop's frames.
struct TypingRun {
    std::optional<std::exception_ptr> ended;
    std::chrono::steady_clock::duration took{};
    int frames_meanwhile = 0;
};

TypingRun type_on_a_loop(Input& input, std::u32string_view text,
                         std::function<bool()> stop_when = nullptr) {
    asio::io_context io;
    asio::cancellation_signal stop;
    TypingRun run;
    const boost::json::object command{{"text", test::to_utf8(text)}};
    const auto started = std::chrono::steady_clock::now();
    asio::co_spawn(io, input.type_text(command),
                   asio::bind_cancellation_slot(stop.slot(), [&](std::exception_ptr e) {
                       run.ended = e;
                       run.took = std::chrono::steady_clock::now() - started;
                   }));
    asio::steady_timer frame(io);
    std::function<void()> next_frame = [&] {
        frame.expires_after(20ms);
        frame.async_wait([&](boost::system::error_code) {
            if (run.ended) return;
            ++run.frames_meanwhile;
            if (stop_when && stop_when()) {
                stop.emit(asio::cancellation_type::terminal);
            }
            next_frame();
        });
    };
    next_frame();
    io.run();
    return run;
}

constexpr unsigned ANY_BUTTON = Button1Mask | Button2Mask | Button3Mask | Button4Mask | Button5Mask;

TEST_F(InputX11Test, PointerGoesWhereItIsSent) {
    const Monitor screen = whole_screen();
    for (Point p : {Point{123, 45}, Point{0, 0}, Point{screen.width - 1, screen.height - 1}}) {
        facility_->pointer().move_to(p);
        EXPECT_EQ(facility_->pointer().position(), p);
        int x = -1, y = -1;
        pointer_state(&x, &y);
        EXPECT_EQ(x, p.x);
        EXPECT_EQ(y, p.y);
    }
}

TEST_F(InputX11Test, TypedTextArrivesAsTheseCharacters) {
    const std::vector<KeySym> before = keymap();
    Input input(whole_screen(), *facility_, Os::other);
    ASSERT_FALSE(*type_on_a_loop(input, U"aB \u20ac\u00df\u20ac").ended);

    std::vector<Received> presses = window_.wait_for_presses(6);
    std::vector<KeySym> keysyms;
    std::vector<std::string> texts;
    for (const Received& r : presses) {
        keysyms.push_back(r.keysym);
        texts.push_back(r.text);
    }
    EXPECT_THAT(keysyms, ElementsAre(XK_a, XK_B, XK_space, 0x10020AC, XK_ssharp, 0x10020AC));
    EXPECT_EQ(texts[0], "a");
    EXPECT_EQ(texts[1], "B");
    EXPECT_EQ(texts[2], " ");
    EXPECT_EQ(texts[4], "\xDF");  // Latin-1, as XLookupString gives it
    EXPECT_FALSE(any_key_down());
    // Borrowed keycodes keep their characters for clients that read late, until the end.
    EXPECT_NE(keymap(), before);
    facility_.reset();
    EXPECT_EQ(keymap(), before);
}

TEST_F(InputX11Test, HeldCharactersCarryTheirModifiers) {
    KeyboardController& kb = facility_->keyboard();
    kb.hold({NamedKey::ctrl}, [&] { kb.hold({U'v'}, [] {}); });
    kb.press(U'V');
    kb.release(U'V');
    kb.press(U'\u20ac');
    kb.release(U'\u20ac');

    std::vector<Received> presses = window_.wait_for_presses(3);
    ASSERT_EQ(presses.size(), 3u);
    EXPECT_EQ(presses[0].keysym, KeySym{XK_v});
    EXPECT_TRUE(presses[0].state & ControlMask);
    EXPECT_EQ(presses[1].keysym, KeySym{XK_V});
    EXPECT_TRUE(presses[1].state & ShiftMask);
    EXPECT_FALSE(presses[1].state & ControlMask);
    EXPECT_EQ(presses[2].keysym, KeySym{0x10020AC});
    EXPECT_FALSE(any_key_down());
}

TEST_F(InputX11Test, ScrollClicksWheelButtonsWherePointerIs) {
    facility_->pointer().move_to({100, 100});  // over the test window
    facility_->pointer().scroll(0, 2);
    facility_->pointer().scroll(0, -1);
    std::vector<unsigned> pressed;
    for (const Received& r : window_.wait_for([](const auto& all) { return all.size() >= 6; })) {
        if (r.type == ButtonPress) pressed.push_back(r.button);
    }
    EXPECT_THAT(pressed, ElementsAre(4u, 4u, 5u));
    EXPECT_EQ(facility_->pointer().position(), (Point{100, 100}));
}

TEST_F(InputX11Test, ReleaseLeavesNoKeyOrButtonHeld) {
    Input input(whole_screen(), *facility_, Os::other);
    const Monitor screen = whole_screen();
    const double x = 100.0 / (screen.width - 1), y = 100.0 / (screen.height - 1);
    input.event({{"action", "key"}, {"key", "shift"}, {"down", true}});
    input.event({{"action", "key"}, {"key", "char:\xE2\x82\xAC"}, {"down", true}});
    input.event({{"action", "key"}, {"key", "f5"}, {"down", true}});
    input.event({{"action", "button"}, {"x", x}, {"y", y}, {"button", "left"}, {"down", true}});
    input.event({{"action", "button"}, {"x", x}, {"y", y}, {"button", "middle"}, {"down", true}});
    ASSERT_TRUE(any_key_down());
    ASSERT_TRUE(pointer_state() & Button1Mask);

    input.release();
    EXPECT_FALSE(any_key_down());
    EXPECT_EQ(pointer_state() & ANY_BUTTON, 0u);
}

TEST_F(InputX11Test, EndingTheFacilityLetsGoOfItsKeysAndKeymap) {
    const std::vector<KeySym> before = keymap();
    facility_->keyboard().press(NamedKey::alt);
    facility_->keyboard().press(U'\u00e6');
    ASSERT_TRUE(any_key_down());
    facility_.reset();
    EXPECT_FALSE(any_key_down());
    EXPECT_EQ(keymap(), before);
}

// Long texts of characters that the keyboard lacks come out whole and leave the loop free
// meanwhile.
class InputX11LongTextTest : public InputX11Test {
  protected:
    void expect_typed_whole(const char* name, const std::u32string& text) {
        Input input(whole_screen(), *facility_, Os::other);
        const std::vector<KeySym> before = keymap();

        TypingRun run = type_on_a_loop(input, text);
        ASSERT_TRUE(run.ended.has_value());
        EXPECT_FALSE(*run.ended);
        std::cout << name << ": " << text.size() << " characters in "
                  << std::chrono::duration<double>(run.took).count() << " s, "
                  << run.frames_meanwhile << " frames meanwhile\n";
        // How long it takes is the benchmarks' business; here only that the loop was free.
        EXPECT_GT(run.frames_meanwhile, 0);

        EXPECT_EQ(keysyms_of(window_.wait_for_presses(text.size())), keysyms_of(text));
        EXPECT_FALSE(any_key_down());
        facility_.reset();
        EXPECT_EQ(keymap(), before);
    }
};

TEST_F(InputX11LongTextTest, Cyrillic) {
    expect_typed_whole("Cyrillic", cyrillic_text());
}

TEST_F(InputX11LongTextTest, Cjk) {
    expect_typed_whole("CJK", cjk_text());
}

struct PingAnswer {
    const char* name;
    long mask;
};

void PrintTo(const PingAnswer& answer, std::ostream* out) {
    *out << answer.name;
}

class InputX11PingTest : public InputX11Test, public ::testing::WithParamInterface<PingAnswer> {};

// A client whose answers go unheard is asked once and then never again, and its keys get only
// the settle time, which a client that fetches the mapping at each notice (Qt) outruns.
TEST_P(InputX11PingTest, AnswersOfEitherMaskAreHeard) {
    window_.answer_with(GetParam().mask);
    Input input(whole_screen(), *facility_, Os::other);
    // More distinct missing characters than there are spares: several rounds of questions.
    const std::u32string text = cjk_text().substr(0, 100);

    TypingRun run = type_on_a_loop(input, text);
    ASSERT_TRUE(run.ended.has_value());
    EXPECT_FALSE(*run.ended);
    EXPECT_EQ(keysyms_of(window_.wait_for_presses(text.size())), keysyms_of(text));
    EXPECT_GT(window_.pings(), 1) << "the first answer was not heard";
}

INSTANTIATE_TEST_SUITE_P(
    Masks, InputX11PingTest,
    ::testing::Values(PingAnswer{"Substructure", SubstructureNotifyMask | SubstructureRedirectMask},
                      PingAnswer{"Structure", StructureNotifyMask | SubstructureRedirectMask}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(InputX11Test, StoppingTheSessionEndsTypingPartWayWithNothingHeld) {
    Input input(whole_screen(), *facility_, Os::other);
    const std::vector<KeySym> before = keymap();
    const std::u32string text = cjk_text();

    // Once some of it has arrived, however long that took.
    TypingRun run = type_on_a_loop(input, text, [this] { return window_.presses() >= 10; });
    ASSERT_TRUE(run.ended.has_value());
    ASSERT_TRUE(*run.ended);
    try {
        std::rethrow_exception(*run.ended);
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code(), asio::error::operation_aborted);
    }
    EXPECT_FALSE(any_key_down());

    // The keyboard goes on working; what arrived before its key is the text's beginning.
    facility_->keyboard().hold({U'z'}, [] {});
    std::vector<Received> events = window_.wait_for([](const auto& all) {
        return !all.empty() && all.back().type == KeyRelease && all.back().keysym == XK_z;
    });
    std::vector<KeySym> typed;
    for (const Received& r : events) {
        if (r.type == KeyPress) typed.push_back(r.keysym);
    }
    ASSERT_FALSE(typed.empty());
    ASSERT_EQ(typed.back(), KeySym{XK_z});
    typed.pop_back();
    EXPECT_GT(typed.size(), 0u);
    EXPECT_LT(typed.size(), text.size());
    const std::vector<KeySym> all = keysyms_of(text);
    EXPECT_EQ(typed,
              std::vector<KeySym>(all.begin(), all.begin() + std::min(typed.size(), all.size())));
    facility_.reset();
    EXPECT_EQ(keymap(), before);
}

// An application of some toolkit that prints each line typed into it ("ready" first, once it
// has the focus); ended when it goes.
class ReaderProcess {
  public:
    explicit ReaderProcess(std::vector<std::string> argv) {
        int fds[2];
        if (pipe(fds) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(fds[1], STDOUT_FILENO);
            close(fds[0]);
            close(fds[1]);
            std::vector<char*> args;
            for (std::string& arg : argv) args.push_back(arg.data());
            args.push_back(nullptr);
            execvp(args[0], args.data());
            _exit(127);
        }
        close(fds[1]);
        out_ = fds[0];
    }
    ~ReaderProcess() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) close(out_);
    }

    // The next line, or nothing when none comes within `limit` (a hung application).
    std::optional<std::string> line(std::chrono::seconds limit = 60s) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            if (auto end = buffer_.find('\n'); end != std::string::npos) {
                std::string line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return line;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd fd{out_, POLLIN, 0};
            if (left.count() <= 0 || poll(&fd, 1, static_cast<int>(left.count())) <= 0) {
                return std::nullopt;
            }
            char chunk[4096];
            ssize_t n = read(out_, chunk, sizeof chunk);
            if (n <= 0) return std::nullopt;
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

  private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string buffer_;
};

struct Toolkit {
    const char* name;
    std::vector<std::string> argv;  // with a lag per key, so the application falls behind
};

void PrintTo(const Toolkit& toolkit, std::ostream* out) {
    *out << toolkit.name;
}

class ToolkitTyping : public InputX11Test, public ::testing::WithParamInterface<Toolkit> {};

// Toolkits read a changed keyboard mapping at different moments (Tk looks a key up before it
// handles the mapping notices queued ahead of it, Qt fetches the mapping at each notice); a
// busy one falls behind the keys. 120
// distinct characters that the keyboard lacks take several batches of spare keycodes, each
// reused for another character: each must still come out as itself. VVD_TOOLKIT_RUNS (default
// 1) repeats it; the long group runs it many times.
TEST_P(ToolkitTyping, ReadsExactlyTheTypedText) {
    const char* env = std::getenv("VVD_TOOLKIT_RUNS");
    const int runs = env != nullptr ? std::max(1, std::atoi(env)) : 1;
    const std::vector<KeySym> before = keymap();
    for (int run = 0; run < runs; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        facility_ = make_input_facility();  // as a new session
        Input input(whole_screen(), *facility_, Os::other);
        ReaderProcess reader(GetParam().argv);
        ASSERT_EQ(reader.line(), "ready") << "the application did not start";
        // Past its start-up: a client loads the mapping at its first key lookup.
        TypingRun warm_up = type_on_a_loop(input, U"x\n");
        ASSERT_FALSE(warm_up.ended && *warm_up.ended);
        ASSERT_EQ(reader.line(), "x");

        std::u32string text;
        for (char32_t i = 0; i < 120; ++i) text += 0x4E00 + 120 * run + i;
        TypingRun typing = type_on_a_loop(input, text + U"\n");
        std::cout << GetParam().name << " run " << run << ": typed in "
                  << std::chrono::duration<double>(typing.took).count() << " s\n";
        ASSERT_TRUE(typing.ended.has_value());
        ASSERT_FALSE(*typing.ended);
        std::optional<std::string> read = reader.line();
        ASSERT_TRUE(read.has_value()) << "no line came back";
        if (*read != test::to_utf8(text)) {
            // Which character came out as which: an earlier or later one of the same keycode.
            std::u32string got;
            for (std::size_t i = 0; i < read->size();) {
                unsigned char c = (*read)[i];
                int length = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
                char32_t code = length == 1 ? c : c & (0x7F >> length);
                for (int k = 1; k < length && i + k < read->size(); ++k)
                    code = (code << 6) | ((*read)[i + k] & 0x3F);
                got += code;
                i += length;
            }
            for (std::size_t i = 0; i < std::min(got.size(), text.size()); ++i) {
                if (got[i] != text[i]) {
                    ADD_FAILURE() << "character " << i << " came out as character "
                                  << static_cast<long>(got[i] - text[0]) << " of " << text.size()
                                  << " (" << got.size() << " read)";
                    break;
                }
            }
            if (got.size() != text.size()) ADD_FAILURE() << got.size() << " characters read";
        }
        facility_.reset();
        EXPECT_EQ(keymap(), before);
    }
}

// The scripts lie in the checkout; the Qt application is built beside this test program.
std::string reader_script(const char* name) {
    return (test::source_dir() / "tests" / "platform" / "input" / "readers" / name).string();
}

INSTANTIATE_TEST_SUITE_P(
    Applications, ToolkitTyping,
    ::testing::Values(Toolkit{"Tk", {"/usr/bin/python3", reader_script("tk_reader.py"), "0.004"}},
                      Toolkit{"Gtk", {"/usr/bin/python3", reader_script("gtk_reader.py"), "0.004"}},
                      Toolkit{"Qt", {(program_directory() / "vvd_qt_reader").string(), "4"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(InputX11NoDisplay, FailsWithAClearText) {
    test::expect_cannot_open_display([] { make_input_facility(); });
}

}  // namespace
}  // namespace vvd
