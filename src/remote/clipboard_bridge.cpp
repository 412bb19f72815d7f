#include "remote/clipboard_bridge.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/error.h"
#include "core/utf8.h"

namespace vvd {

namespace asio = boost::asio;

void complete(ClipboardCompletion& handle, std::string result) {
    if (handle.done.exchange(true)) return;
    handle.result = std::move(result);
    handle.wake.cancel();
}

void fail(ClipboardCompletion& handle, std::string text) {
    if (handle.done.exchange(true)) return;
    handle.failure = std::move(text);
    handle.wake.cancel();
}

bool asked_by(const ClipboardRequest& request, const std::shared_ptr<SessionWorker>& current) {
    return current != nullptr && request.worker.lock() == current;
}

asio::awaitable<std::string> request_clipboard(EventQueue& events,
                                               std::weak_ptr<SessionWorker> worker,
                                               std::string action, std::string text,
                                               std::chrono::steady_clock::duration limit) {
    auto loop = co_await asio::this_coro::executor;
    auto handle = std::make_shared<ClipboardCompletion>(loop);
    handle->wake.expires_after(limit);
    events.post(ClipboardEvent{std::make_shared<ClipboardRequest>(
        ClipboardRequest{std::move(worker), std::move(action), std::move(text), handle, loop})});
    co_await handle->wake.async_wait(asio::as_tuple(asio::use_awaitable));
    // Whatever woke us, the handle is done from here on, so a late answer is dropped.
    if (!handle->done.exchange(true)) throw Timeout();
    if (handle->failure) throw Error(*handle->failure);
    co_return *handle->result;
}

void serve_clipboard_request(const std::shared_ptr<ClipboardRequest>& request,
                             TextClipboard& clipboard) {
    std::optional<std::string> result;
    std::string failure;
    try {
        if (request->action == "clipboard_get") {
            std::string text = clipboard.clipboard_text();
            if (utf8::length(text) > CLIPBOARD_LIMIT) throw Error(CLIPBOARD_LIMIT_TEXT);
            result = std::move(text);
        } else {
            clipboard.set_clipboard_text(request->text);
            result = "";
        }
    } catch (const std::exception& error) {
        failure = error.what();
    }
    // A loop that has ended drops the handler with its queue.
    asio::post(request->loop, [request, result = std::move(result), failure = std::move(failure)] {
        if (result) {
            complete(*request->handle, *result);
        } else {
            fail(*request->handle, failure);
        }
    });
}

}  // namespace vvd
