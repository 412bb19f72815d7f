#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <utility>
#include <vector>

#include "platform/input/input_facility.h"

namespace vvd::x11 {

using KeySym = unsigned long;  // as Xlib's KeySym; 0 is NoSymbol

// The core keyboard mapping as the server reports it: `per_keycode` symbols for each keycode
// from `min_keycode` on. Index 0 of an entry is the plain key, index 1 the key with Shift.
struct Keymap {
    int min_keycode = 8;
    int per_keycode = 1;
    std::vector<KeySym> syms;

    int max_keycode() const;
    std::span<const KeySym> entry(int keycode) const;
    std::span<KeySym> entry(int keycode);
};

// The X calls the keyboard needs, each finished (synced) when it returns, each throwing on
// an X error. Implemented by Xlib and XTest in input_x11.cpp and by fakes in tests.
class KeyboardOps {
  public:
    using Clock = std::chrono::steady_clock;

    virtual ~KeyboardOps() = default;
    virtual Keymap keymap() = 0;
    // `syms` holds `per_keycode` symbols.
    virtual void change_mapping(int keycode, const std::vector<KeySym>& syms) = 0;
    virtual void key(int keycode, bool down) = 0;
    virtual bool shift_down() = 0;
    // Lower- and upper-case forms of a symbol, as Xlib's XConvertCase.
    virtual std::pair<KeySym, KeySym> convert_case(KeySym sym) = 0;
    virtual Clock::time_point now() = 0;
    // Blocks the calling thread. A step of typing calls it only on its way out of a failure;
    // a press and the end of the keyboard call it when a spare's settle time has not passed.
    virtual void wait(std::chrono::milliseconds duration) = 0;
    // Asks the client that has the keyboard focus to answer once it has handled every event
    // sent to it so far; false when no such client can be asked.
    virtual bool ask_client() { return false; }
    // Whether the client has answered the last question; does not wait.
    virtual bool client_answered() { return false; }
};

struct KeyboardTimings {
    // For a client that cannot be asked: clients fetch a changed mapping only when they look
    // up a key event, so a borrowed keycode keeps its character at least this long after its
    // last event.
    std::chrono::milliseconds remap_settle{200};
    // How often typing looks for the client's answer, and how long it waits for it before
    // falling back on the settle time (a client that hangs; never asked again). A busy
    // application on a loaded machine answered after up to 1.5 s, and one given up on too soon
    // is typed wrong characters for the rest of the session; a hung one costs this once.
    std::chrono::milliseconds answer_poll{2};
    std::chrono::milliseconds answer_limit{5000};
    // For a client that cannot be asked: how long after a change the same change is made again
    // before its keys are struck (0: not again). See Keyboard.
    std::chrono::milliseconds notice_repeat{50};
};

KeySym keysym_for(NamedKey key);
KeySym keysym_for(char32_t character);

// Keyboard policy on top of the core mapping. A character that the mapping has at the plain
// or the Shift level is pressed on that key, with Shift added when it is needed and not down.
// Any other character borrows a spare keycode (one with no symbols). A repeated character finds
// its borrowed key in the mapping. Nothing stays pressed or borrowed after a failure.
//
// A client reads the mapping when it gets round to a key event (or a mapping notice), which for
// a busy application can be long after the event was sent, and toolkits differ in when: Xlib
// fetches at lookup time what the server has then, Tk looks keys up before it handles the
// notices queued before them, Qt fetches the whole mapping as it handles each notice (so a late
// notice gives it a later mapping for the keys after it), and a notice that arrives while a
// fetch is under way can be lost.
// The X server delivers one client's events in the order it generated them, so a client that
// answers a _NET_WM_PING sent after some events has handled those events. Hence a borrowed
// keycode is changed only when the focused client has answered after the keycode's last event,
// and a changed keycode is struck only when it has answered after the change: no fetch of that
// client can fall between the two. Typing maps the missing characters of as many keys as the
// free spares allow, asks, types them once answered, and asks again before the spares are
// mapped anew; the caller does the waiting.
//
// A client that cannot be asked (no window has the focus, or it left a question unanswered) gets
// the settle time between a keycode's last event and its next change, which holds only while it
// is less than that far behind. Its notice of a change can still be lost: Xlib handles a notice
// that the server sends after a mapping request it has answered as if it came before the
// answer, and then drops it with the answer's older mapping. Only a fetch that the server answered
// before the change is stale, and a client takes its answer at once, so the same change made again
// a moment later (notice_repeat) gives a notice that no stale fetch can swallow; the keys follow
// it. Session worker only.
class Keyboard : public KeyboardController {
  public:
    // `ops` must outlive the keyboard.
    explicit Keyboard(KeyboardOps& ops, KeyboardTimings timings = {});
    // Releases every key it still holds and restores every borrowed keycode.
    ~Keyboard() override;
    Keyboard(const Keyboard&) = delete;
    Keyboard& operator=(const Keyboard&) = delete;

    bool has_key(NamedKey key) override;
    void press(const Key& key) override;
    void release(const Key& key) override;
    TypingStep type_some(std::span<const Key> keys) override;

  private:
    struct Stroke {
        int keycode = 0;
        bool shift = false;  // found at the Shift level
    };
    struct Borrowed {
        int keycode = 0;
        std::vector<KeySym> original;
        std::optional<KeyboardOps::Clock::time_point> last_event;
    };

    std::optional<Stroke> find(KeySym sym) const;
    // The stroke for `key`; borrows a keycode for a character only when `borrow` is set.
    std::optional<Stroke> resolve(const Key& key, bool borrow);
    // A keycode for a missing character, waiting for it to settle when it must.
    int borrow_keycode(KeySym sym);
    // A spare that no held key and no key of `claimed` uses: a never borrowed one first, else
    // the borrowed one idle longest (only a settled one when `settled_only` is set).
    std::optional<int> spare(const std::set<int>& claimed, bool settled_only);
    // Maps the character on the keycode, remembering what the keycode had before.
    void remap(int keycode, KeySym sym);
    // How long until the keycode's last event is a settle time old.
    std::chrono::milliseconds unsettled(const Borrowed& borrowed);
    // How long until some spare can be borrowed; nothing when every spare is held.
    std::optional<std::chrono::milliseconds> until_spare_free();
    Borrowed* borrowed(int keycode);
    bool in_use(int keycode) const;
    // Restores every borrowed keycode that no held key uses; all are tried, the first
    // failure is thrown.
    void restore_idle();
    // restore_idle() on the way out of a failure, which is the one reported.
    void restore_after_failure() noexcept;
    int shift_keycode() const;
    // Sends a key event, noting it on a borrowed keycode.
    void send(int keycode, bool down);
    // Presses the stroke's key (with Shift when needed and not down) and, unless `keep_down`,
    // releases it again. After a failure nothing that it pressed stays down.
    void strike(const Stroke& stroke, bool keep_down);
    // Sends the release of each keycode, last first, ignoring failures; empties `down`.
    void release_all(std::vector<int>& down);
    // Asks the focused client to catch up; false when it cannot be asked.
    bool ask_client();
    // While an answer is awaited: how long until looking again. Nothing once the client has
    // answered (every borrowed keycode is then settled) or the limit has passed.
    std::optional<std::chrono::milliseconds> awaiting_answer();
    // Asks and blocks until the answer or the limit, for the calls that cannot return a pause.
    void catch_up_blocking();
    // Makes the changes since the last repeat again.
    void repeat_changes();

    KeyboardOps& ops_;
    KeyboardTimings timings_;
    Keymap keymap_;
    std::map<Key, int> held_;                              // key -> keycode pressed for it
    std::vector<Borrowed> borrowed_;                       // the one used longest ago first
    std::optional<KeyboardOps::Clock::time_point> asked_;  // an answer is awaited since then
    bool mapping_unseen_ = false;  // a keycode changed since the client last answered
    std::vector<int> changed_;     // keycodes mapped since the last repeat
    bool repeat_due_ = false;      // changed_ is to be mapped again before its keys
};

}  // namespace vvd::x11
