/*
 * Turns one photo message from a remote peer into a saved file and, on request, a paste or an
 * opened viewer. The coroutine awaits the receiver, and once that yields a path it pastes, posts a
 * status event, replies, and opens the file last. Pasting fills the clipboard in a
 * platform-specific way and then sends the paste shortcut through the input object.
 */
#include "remote/photo_paste.h"

#include <boost/json/value.hpp>
#include <optional>
#include <system_error>

#include "core/async_util.h"
#include "core/error.h"
#include "core/utf8.h"
#include "remote/photo_image.h"

namespace vvd {

namespace json = boost::json;
namespace fs = std::filesystem;

namespace {

json::object key(const std::string& name, bool down) {
    return {{"action", "key"}, {"key", name}, {"down", down}};
}

// Only the JSON value true counts: 1 or "yes" do not.
bool flag(const json::object& command, std::string_view name) {
    const json::value* value = command.if_contains(name);
    return value != nullptr && value->is_bool() && value->get_bool();
}

}  // namespace

std::vector<std::string> osascript_paste_command(const fs::path& png) {
    // The path travels as an argument, not inside the script text, so quotes or spaces in it need
    // no escaping. The literal is split after \xAB because a hex escape swallows every hex digit
    // that follows, and the c of "class" is one.
    return {"/usr/bin/osascript", "-e",
            "on run argv\n"
            "set the clipboard to (read (POSIX file (item 1 of argv)) as \xC2\xAB"  // «
            "class PNGf\xC2\xBB)\n"                                                 // »
            "end run",
            png.string()};
}

void paste_shortcut(Input& inputs, Os os) {
    inputs.release();
    const std::string modifier = os == Os::mac ? "cmd" : "ctrl";
    inputs.event(key(modifier, true));
    try {
        inputs.event(key("char:v", true));
        inputs.event(key("char:v", false));
    } catch (...) {
        // Without this the modifier would stay held down after a failed V event.
        inputs.event(key(modifier, false));
        throw;
    }
    inputs.event(key(modifier, false));
}

void paste_photo(const fs::path& png, Input& inputs, PhotoClipboard& clipboard, Os os) {
    switch (os) {
        case Os::windows:
            clipboard.set_dib(photo::packed_dib(photo::read_rgb(png)));
            break;
        case Os::mac:
            clipboard.run(osascript_paste_command(png), PASTE_SCRIPT_LIMIT);
            break;
        case Os::other:
            throw Error("Photo paste is supported on Windows and Mac.");
    }
    // Reached only once the clipboard step has returned without throwing; sent earlier, the keys
    // could paste the previous contents.
    paste_shortcut(inputs, os);
}

void open_photo(const fs::path& file, PhotoClipboard& clipboard, Os os) {
    // Os::other matches neither branch, so opening does nothing there, whereas pasting throws.
    if (os == Os::windows) {
        clipboard.shell_open(file);
    } else if (os == Os::mac) {
        clipboard.start({"/usr/bin/open", file.string()});
    }
}

boost::asio::awaitable<void> photo_command(PhotoReceiver& photos, const json::object& command,
                                           PhotoServices services, Reply reply) {
    std::optional<fs::path> saved;
    std::optional<std::string> failure;
    try {
        saved = co_await photos.event_async(command);
        if (saved) {
            if (flag(command, "paste"))
                paste_photo(*saved, services.inputs, services.clipboard, services.os);
            services.events.post(StatusEvent{"Photo received: " + saved->string()});
        }
    } catch (const std::exception& e) {
        // Kept as text because co_await is not allowed inside a catch handler; the reply is sent
        // below.
        failure = failure_text(e);
    }
    if (failure) {
        photos.drop();
        json::object answer = error_reply("photo_error", id_of(command), *failure);
        co_await reply(answer);
        co_return;
    }
    if (!saved) co_return;

    json::object answer{
        {"type", "photo_saved"}, {"id", id_of(command)}, {"name", saved->filename().string()}};
    // Sent before opening, so a failed open gives two replies with the same id: photo_saved, then
    // photo_error.
    co_await reply(answer);
    if (!flag(command, "open")) co_return;
    try {
        open_photo(*saved, services.clipboard, services.os);
    } catch (const std::exception& e) {
        failure = failure_text(e);
    }
    if (failure) {
        photos.drop();
        json::object answer = error_reply("photo_error", id_of(command), *failure);
        co_await reply(answer);
    }
}

}  // namespace vvd
