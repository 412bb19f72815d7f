/*
 * Injects real keyboard and mouse input through the Windows facility and compares it with what
 * low-level hooks observe. InputRecorder runs the hooks on its own thread, which appends injected
 * events to a buffer under a mutex; the test thread drains that buffer with take. Each test acts
 * through the facility, takes the number of events it expects and compares them as Seen values,
 * after without_scan where scan codes don't matter. The recorder has to be hooked before anything
 * is injected, which the fixture checks first. The tests send input to the live desktop, so they
 * move the actual pointer.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/input/input_facility.h"

namespace vvd {
namespace {

using namespace std::chrono_literals;

// One injected event as the low-level hooks saw it.
struct Seen {
    bool keyboard = true;
    WPARAM message = 0;  // WM_KEYDOWN, WM_SYSKEYUP, WM_LBUTTONDOWN, WM_MOUSEWHEEL, ...
    DWORD vk = 0;
    // For VK_PACKET events this holds the UTF-16 unit being typed, not a hardware scan code.
    DWORD scan = 0;
    bool extended = false;
    short wheel = 0;
    // Compares scan too, so expected values built with a zero scan match only after without_scan.
    friend bool operator==(const Seen&, const Seen&) = default;
};

// Lets failed comparisons print readable events. The stream goes back to decimal before wheel, so
// the delta reads as a signed decimal number and later output is not left in hex.
std::ostream& operator<<(std::ostream& out, const Seen& s) {
    return out << (s.keyboard ? "key" : "mouse") << " msg=0x" << std::hex << s.message << " vk=0x"
               << s.vk << " scan=0x" << s.scan << std::dec << (s.extended ? " ext" : "")
               << " wheel=" << s.wheel;
}

// Low-level keyboard and mouse hooks on a thread of their own, which pumps their messages:
// they see every injected event whatever window has the focus.
class InputRecorder {
  public:
    InputRecorder() {
        thread_ = std::thread([this] {
            // Set before the hooks are installed, because the callbacks reach the recorder only
            // through this pointer.
            instance = this;
            HINSTANCE module = GetModuleHandleW(nullptr);
            keyboard_ = SetWindowsHookExW(WH_KEYBOARD_LL, on_key, module, 0);
            mouse_ = SetWindowsHookExW(WH_MOUSE_LL, on_mouse, module, 0);
            thread_id_ = GetCurrentThreadId();
            // Set last: once the constructor sees it, the hook handles and the thread id are
            // written and can be read from the test thread.
            ready_ = true;
            // Windows calls low-level hooks in the thread that installed them, by way of its
            // message loop, so without this loop no event would be recorded. GetMessageW returns 0
            // on WM_QUIT and -1 on an error; either ends the loop.
            MSG msg;
            while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
            UnhookWindowsHookEx(keyboard_);
            UnhookWindowsHookEx(mouse_);
        });
        while (!ready_) std::this_thread::sleep_for(1ms);
    }
    ~InputRecorder() {
        // WM_QUIT ends the message loop, and the thread then removes its own hooks. The join has
        // to come before instance is cleared, since a callback may still use the pointer until the
        // hooks are gone.
        PostThreadMessageW(thread_id_, WM_QUIT, 0, 0);
        thread_.join();
        instance = nullptr;
    }
    bool hooked() const { return keyboard_ != nullptr && mouse_ != nullptr; }

    // The events seen so far, after waiting (briefly) for at least `count` of them.
    std::vector<Seen> take(std::size_t count) {
        // Past the deadline the caller gets whatever has arrived, perhaps fewer than count, so
        // tests compare the size or the whole list. More than count can come back too, which makes
        // surplus events fail a comparison. Swapping the buffer out empties it, so one call does
        // not repeat the events of another.
        const auto deadline = std::chrono::steady_clock::now() + 2s;
        for (;;) {
            {
                std::lock_guard lock(mutex_);
                if (seen_.size() >= count || std::chrono::steady_clock::now() > deadline) {
                    std::this_thread::sleep_for(20ms);  // and nothing more behind them
                    std::vector<Seen> out;
                    out.swap(seen_);
                    return out;
                }
            }
            std::this_thread::sleep_for(5ms);
        }
    }

  private:
    static LRESULT CALLBACK on_key(int code, WPARAM message, LPARAM data) {
        const auto* event = reinterpret_cast<const KBDLLHOOKSTRUCT*>(data);
        // Only injected events are kept, so someone typing on the physical keyboard does not
        // disturb the expected sequence.
        if (code == HC_ACTION && (event->flags & LLKHF_INJECTED) != 0) {
            std::lock_guard lock(instance->mutex_);
            instance->seen_.push_back({true, message, event->vkCode, event->scanCode,
                                       (event->flags & LLKHF_EXTENDED) != 0, 0});
        }
        return CallNextHookEx(nullptr, code, message, data);
    }
    static LRESULT CALLBACK on_mouse(int code, WPARAM message, LPARAM data) {
        const auto* event = reinterpret_cast<const MSLLHOOKSTRUCT*>(data);
        // Moves are left out, so positioning the pointer adds nothing to the button and wheel
        // events that are compared.
        if (code == HC_ACTION && (event->flags & LLMHF_INJECTED) != 0 && message != WM_MOUSEMOVE) {
            std::lock_guard lock(instance->mutex_);
            // The high word of mouseData is the wheel delta, and the cast to short restores its
            // sign: 0xFDA8 becomes -600.
            instance->seen_.push_back(
                {false, message, 0, 0, false, static_cast<short>(HIWORD(event->mouseData))});
        }
        // Passing the event on lets other hooks and the target window receive it as usual.
        return CallNextHookEx(nullptr, code, message, data);
    }

    // Hook callbacks get no user pointer, hence the static. It limits the program to one live
    // recorder at a time.
    static inline InputRecorder* instance = nullptr;
    std::thread thread_;
    std::atomic<bool> ready_{false};
    DWORD thread_id_ = 0;
    HHOOK keyboard_ = nullptr;
    HHOOK mouse_ = nullptr;
    // Guards seen_, which the hook thread fills and the test thread drains.
    std::mutex mutex_;
    std::vector<Seen> seen_;
};

Seen key(WPARAM message, DWORD vk, bool extended = false) {
    return {true, message, vk, 0, extended, 0};
}

// The scan code is the system's business for virtual keys; compare it only for typed text.
std::vector<Seen> without_scan(std::vector<Seen> events) {
    for (Seen& e : events) {
        if (e.vk != VK_PACKET) e.scan = 0;
    }
    return events;
}

class InputOnWindows : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(recorder_.hooked());
        facility_ = make_input_facility();
    }
    // Declared before facility_, so it is destroyed after it and still records while the facility
    // shuts down.
    InputRecorder recorder_;
    std::unique_ptr<InputFacility> facility_;
};

// Every name the viewer may send, and the virtual key it must become.
TEST_F(InputOnWindows, EveryNamedKeyPressesItsVirtualKey) {
    struct Expected {
        NamedKey key;
        DWORD vk;
        // The extended flag tells the separate arrow and navigation keys from the numeric keypad
        // keys that share their virtual key codes.
        bool extended;
    };
    const Expected table[] = {
        {NamedKey::up, VK_UP, true},
        {NamedKey::down, VK_DOWN, true},
        {NamedKey::left, VK_LEFT, true},
        {NamedKey::right, VK_RIGHT, true},
        {NamedKey::home, VK_HOME, true},
        {NamedKey::end, VK_END, true},
        {NamedKey::page_up, VK_PRIOR, true},
        {NamedKey::page_down, VK_NEXT, true},
        {NamedKey::enter, VK_RETURN, false},
        {NamedKey::tab, VK_TAB, false},
        {NamedKey::esc, VK_ESCAPE, false},
        {NamedKey::space, VK_SPACE, false},
        {NamedKey::backspace, VK_BACK, false},
        {NamedKey::del, VK_DELETE, true},
        {NamedKey::caps_lock, VK_CAPITAL, false},
        {NamedKey::shift, VK_SHIFT, false},
        {NamedKey::ctrl, VK_CONTROL, false},
        {NamedKey::alt, VK_MENU, false},
        {NamedKey::cmd, VK_LWIN, true},
        {NamedKey::print_screen, VK_SNAPSHOT, true},
        {NamedKey::f1, VK_F1, false},
        {NamedKey::f2, VK_F2, false},
        {NamedKey::f3, VK_F3, false},
        {NamedKey::f4, VK_F4, false},
        {NamedKey::f5, VK_F5, false},
        {NamedKey::f6, VK_F6, false},
        {NamedKey::f7, VK_F7, false},
        {NamedKey::f8, VK_F8, false},
        {NamedKey::f9, VK_F9, false},
        {NamedKey::f10, VK_F10, false},
        {NamedKey::f11, VK_F11, false},
        {NamedKey::f12, VK_F12, false},
    };
    // Matches the number of names from up to f12, so a new key without a row here is noticed.
    ASSERT_EQ(std::size(table), 32u);
    KeyboardController& kb = facility_->keyboard();
    for (const Expected& e : table) {
        SCOPED_TRACE(std::string(key_name(e.key)));
        EXPECT_TRUE(kb.has_key(e.key));
        kb.press(e.key);
        kb.release(e.key);
        // Taking the two events of one key before the next is pressed ties a failure to the key
        // named in the trace.
        std::vector<Seen> seen = without_scan(recorder_.take(2));
        ASSERT_EQ(seen.size(), 2u);
        // Alt, and F10 on its own, are system keys to Windows.
        const bool system = e.key == NamedKey::alt || e.key == NamedKey::f10;
        EXPECT_EQ(seen[0].message, static_cast<WPARAM>(system ? WM_SYSKEYDOWN : WM_KEYDOWN));
        EXPECT_EQ(seen[1].message, static_cast<WPARAM>(system ? WM_SYSKEYUP : WM_KEYUP));
        for (const Seen& s : seen) {
            // Low-level hooks see the left-hand key for the generic modifiers.
            const bool left_twin = (e.vk == VK_SHIFT && s.vk == VK_LSHIFT) ||
                                   (e.vk == VK_CONTROL && s.vk == VK_LCONTROL) ||
                                   (e.vk == VK_MENU && s.vk == VK_LMENU);
            EXPECT_TRUE(s.vk == e.vk || left_twin) << s;
            EXPECT_EQ(s.extended, e.extended) << s;
        }
    }
}

// A character of the layout is its key (with Shift where the layout needs it), so Control
// with "v" pastes; a character the layout lacks is sent as the character itself.
TEST_F(InputOnWindows, CharactersUseTheLayoutOrTheCharacterItself) {
    KeyboardController& kb = facility_->keyboard();
    kb.press(Key{U'v'});
    kb.release(Key{U'v'});
    EXPECT_EQ(without_scan(recorder_.take(2)),
              (std::vector<Seen>{key(WM_KEYDOWN, 'V'), key(WM_KEYUP, 'V')}));

    // Shift surrounds only the press: Shift down, V down, Shift up, V up. It is therefore already
    // released while V is still held.
    kb.press(Key{U'V'});
    kb.release(Key{U'V'});
    std::vector<Seen> seen = without_scan(recorder_.take(4));
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_TRUE(seen[0].vk == VK_SHIFT || seen[0].vk == VK_LSHIFT) << seen[0];
    EXPECT_EQ(seen[0].message, static_cast<WPARAM>(WM_KEYDOWN));
    EXPECT_EQ(seen[1], key(WM_KEYDOWN, 'V'));
    EXPECT_TRUE(seen[2].vk == VK_SHIFT || seen[2].vk == VK_LSHIFT) << seen[2];
    EXPECT_EQ(seen[2].message, static_cast<WPARAM>(WM_KEYUP));
    EXPECT_EQ(seen[3], key(WM_KEYUP, 'V'));

    // The euro sign is on no US key; an emoji is two UTF-16 units.
    kb.press(Key{U'\u20AC'});
    kb.release(Key{U'\u20AC'});
    EXPECT_EQ(recorder_.take(2), (std::vector<Seen>{{true, WM_KEYDOWN, VK_PACKET, 0x20AC},
                                                    {true, WM_KEYUP, VK_PACKET, 0x20AC}}));
    // U+1F600 minus 0x10000 is 0xF600. Its upper ten bits, 0x3D, give 0xD83D and its lower ten,
    // 0x200, give 0xDE00. Both units go down on press and both come up on release.
    kb.press(Key{U'\U0001F600'});
    kb.release(Key{U'\U0001F600'});
    EXPECT_EQ(recorder_.take(4), (std::vector<Seen>{{true, WM_KEYDOWN, VK_PACKET, 0xD83D},
                                                    {true, WM_KEYDOWN, VK_PACKET, 0xDE00},
                                                    {true, WM_KEYUP, VK_PACKET, 0xD83D},
                                                    {true, WM_KEYUP, VK_PACKET, 0xDE00}}));
}

TEST_F(InputOnWindows, TypingSendsCharactersAndNamedKeysInOrder) {
    KeyboardController& kb = facility_->keyboard();
    // The newline becomes the enter key, so this is four keys and eight events. Unlike press,
    // typing sends even a and Z as characters, with no Shift event around Z.
    const std::vector<Key> keys = keystrokes_for_text(U"aZ\n\u00E9");
    const TypingStep step = kb.type_some(keys);
    EXPECT_EQ(step.typed, keys.size());
    EXPECT_EQ(without_scan(recorder_.take(8)),
              (std::vector<Seen>{{true, WM_KEYDOWN, VK_PACKET, 'a'},
                                 {true, WM_KEYUP, VK_PACKET, 'a'},
                                 {true, WM_KEYDOWN, VK_PACKET, 'Z'},
                                 {true, WM_KEYUP, VK_PACKET, 'Z'},
                                 key(WM_KEYDOWN, VK_RETURN),
                                 key(WM_KEYUP, VK_RETURN),
                                 {true, WM_KEYDOWN, VK_PACKET, 0xE9},
                                 {true, WM_KEYUP, VK_PACKET, 0xE9}}));
}

TEST_F(InputOnWindows, PointerMovesClicksAndScrolls) {
    PointerController& ms = facility_->pointer();
    // Pixels count from 0, so the last column is the width minus one. The corners and an inner
    // point must read back exactly, which exposes off-by-one rounding.
    const int right = GetSystemMetrics(SM_CXSCREEN) - 1;
    const int bottom = GetSystemMetrics(SM_CYSCREEN) - 1;
    for (Point p : {Point{0, 0}, Point{right, bottom}, Point{right / 2, bottom / 3}}) {
        ms.move_to(p);
        EXPECT_EQ(ms.position(), p);
    }
    // A count of zero is met at once; the call only empties the buffer before the clicks.
    recorder_.take(0);

    ms.press(Button::left);
    ms.release(Button::left);
    ms.press(Button::right);
    ms.release(Button::right);
    ms.press(Button::middle);
    ms.release(Button::middle);
    auto mouse = [](WPARAM message, short wheel = 0) {
        return Seen{false, message, 0, 0, false, wheel};
    };
    EXPECT_EQ(recorder_.take(6),
              (std::vector<Seen>{mouse(WM_LBUTTONDOWN), mouse(WM_LBUTTONUP), mouse(WM_RBUTTONDOWN),
                                 mouse(WM_RBUTTONUP), mouse(WM_MBUTTONDOWN), mouse(WM_MBUTTONUP)}));

    // The clamped steps go through unchanged: 120 per step, positive up; 0 is sent too.
    ms.scroll(0, 5);
    ms.scroll(0, -5);
    ms.scroll(0, 0);
    // One call with both axes sends two events, the vertical one first: -1 gives -120, then 2
    // gives 240 sideways. A zero horizontal step sends nothing, so the four calls make five
    // events.
    ms.scroll(2, -1);
    EXPECT_EQ(recorder_.take(5),
              (std::vector<Seen>{mouse(WM_MOUSEWHEEL, 600), mouse(WM_MOUSEWHEEL, -600),
                                 mouse(WM_MOUSEWHEEL, 0), mouse(WM_MOUSEWHEEL, -120),
                                 mouse(WM_MOUSEHWHEEL, 240)}));
}

}  // namespace
}  // namespace vvd
