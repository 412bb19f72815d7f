#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "core/event_queue.h"
#include "core/session_worker.h"

namespace vvd {

// Longest clipboard text either way, in characters.
inline constexpr std::size_t CLIPBOARD_LIMIT = 8000;
inline constexpr const char* CLIPBOARD_LIMIT_TEXT = "Clipboard limit is 8000 characters";
inline constexpr std::chrono::seconds CLIPBOARD_WAIT{15};

// The one-shot answer to a clipboard request. Created, awaited, completed and failed on the
// worker's loop only; the UI thread reads `done` to drop requests nobody waits for any more.
struct ClipboardCompletion {
    explicit ClipboardCompletion(boost::asio::any_io_executor loop) : wake(std::move(loop)) {}
    std::atomic<bool> done{false};
    std::optional<std::string> result;
    std::optional<std::string> failure;
    boost::asio::steady_timer wake;
};

// The value of a "clipboard" controller event.
struct ClipboardRequest {
    // Weak: the completion is posted onto the worker's own loop, which may have ended; a handler
    // left in its queue must not keep the worker (and so the loop and the handler) alive.
    std::weak_ptr<SessionWorker> worker;
    std::string action;  // "clipboard_get" or "clipboard_set"
    std::string text;
    std::shared_ptr<ClipboardCompletion> handle;
    boost::asio::any_io_executor loop;
};

// Whether `current` (the controller's worker, possibly none) posted the request; a request of a
// worker that has ended or been replaced is not served.
bool asked_by(const ClipboardRequest& request, const std::shared_ptr<SessionWorker>& current);

// Gives the handle its result or failure unless it is done already. Worker loop only.
void complete(ClipboardCompletion& handle, std::string result);
void fail(ClipboardCompletion& handle, std::string text);

// The toolkit's text clipboard. UI thread only.
class TextClipboard {
  public:
    virtual ~TextClipboard() = default;
    // Throws when the clipboard holds no text.
    virtual std::string clipboard_text() = 0;
    // Replaces the content and lets pending work finish so the text is in place on return.
    virtual void set_clipboard_text(const std::string& text) = 0;
};

// Worker side: posts the request and waits at most `limit` for the UI thread's answer.
// A time-out throws with an empty text.
boost::asio::awaitable<std::string> request_clipboard(EventQueue& events,
                                                      std::weak_ptr<SessionWorker> worker,
                                                      std::string action, std::string text,
                                                      std::chrono::steady_clock::duration limit);

// UI side: performs one request and schedules its completion on the worker's loop. Only for a
// request that asked_by() the current worker: that keeps the loop alive while it is posted to.
void serve_clipboard_request(const std::shared_ptr<ClipboardRequest>& request,
                             TextClipboard& clipboard);

}  // namespace vvd
