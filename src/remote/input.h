#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <optional>
#include <set>

#include "core/os.h"
#include "platform/input/input_facility.h"
#include "platform/screen_capture/monitor.h"

namespace vvd {

// The pointer's place as fractions of the streamed monitor, each from 0 to 1.
struct CursorPosition {
    double x = 0;
    double y = 0;
};

// Turns the viewer's pointer and keyboard commands into input on this computer, mapped onto
// the streamed monitor, and remembers every key and button it holds so that release() can let
// go of all of them. One per session; session worker only.
class Input {
  public:
    // Longest "text" that is typed, in characters; a longer one is ignored.
    static constexpr std::size_t MAX_TEXT = 1000;

    // `facility` must outlive the Input. `os` decides what "print_screen" does.
    Input(const Monitor& monitor, InputFacility& facility, Os os = current_os());
    Input(const Input&) = delete;
    Input& operator=(const Input&) = delete;

    // One viewer command: "move", "button", "scroll", "key" or "release"; any other action
    // does nothing. Throws on fields that cannot be read and on failures of the facility.
    void event(const boost::json::object& data);

    // The "text" command: types `text` when it is a text of at most MAX_TEXT characters and
    // ignores it otherwise. Typed characters are not held. Throws when typing fails. The
    // keyboard's pauses are waited on the caller's executor, so the stream goes on meanwhile,
    // and a cancellation there ends the typing between two steps, with nothing left pressed.
    boost::asio::awaitable<void> type_text(const boost::json::object& data);

    // Nothing when the position cannot be read; never throws.
    std::optional<CursorPosition> cursor();

    // Releases every held key, then every held button; a single failure is skipped.
    void release();

  private:
    void pointer_command(const boost::json::object& data, bool with_button);
    void key_command(const boost::json::object& data);

    Monitor monitor_;
    KeyboardController& kb_;
    PointerController& ms_;
    Os os_;
    std::set<Key> keys_;
    std::set<Button> buttons_;
};

}  // namespace vvd
