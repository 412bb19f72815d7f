#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "core/event_queue.h"
#include "core/os.h"
#include "platform/photo_clipboard/photo_clipboard.h"
#include "remote/input.h"
#include "remote/photo_receiver.h"
#include "remote/reply.h"

// What happens to a received photo besides being saved: paste into the focused application,
// open in its default application. The per-system choices are made here, with the system as a
// value, so every branch runs in tests; PhotoClipboard only makes the OS calls.
namespace vvd {

// How long the macOS clipboard script may run before it is killed.
inline constexpr std::chrono::seconds PASTE_SCRIPT_LIMIT{15};

// "/usr/bin/osascript -e <script> <png>": the script reads the file as PNG data into the
// clipboard.
std::vector<std::string> osascript_paste_command(const std::filesystem::path& png);

// Lets go of everything the viewer holds, then modifier down, "char:v" down and up, modifier up
// (also when "char:v" fails). The modifier is "cmd" on macOS and "ctrl" elsewhere.
void paste_shortcut(Input& inputs, Os os);

// Puts the saved PNG on the clipboard (a packed DIB on Windows, PNG data through osascript on
// macOS), then the paste shortcut. Elsewhere fails before touching anything.
void paste_photo(const std::filesystem::path& png, Input& inputs, PhotoClipboard& clipboard, Os os);

// Windows: the shell opens it; macOS: "/usr/bin/open" starts without being waited for;
// elsewhere nothing.
void open_photo(const std::filesystem::path& file, PhotoClipboard& clipboard, Os os);

// What the photo branch of the dispatcher works with; everything must outlive the call.
struct PhotoServices {
    Input& inputs;
    PhotoClipboard& clipboard;
    EventQueue& events;  // "status" with "Photo received: " and the path
    Os os = current_os();
};

// The dispatcher's branch for every action that begins with "photo_": the receiver's event,
// then for a saved photo the paste (when "paste" is true), the status event, "photo_saved" and
// the open (when "open" is true). Any failure drops the pending photo and is answered with
// "photo_error"; only a failure to send ends the session (it leaves this call).
boost::asio::awaitable<void> photo_command(PhotoReceiver& photos,
                                           const boost::json::object& command,
                                           PhotoServices services, Reply reply);

}  // namespace vvd
