#include "session/remote_session.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/json.hpp>

#include "core/async_util.h"
#include "core/error.h"
#include "core/utf8.h"
#include "core/version.h"

namespace vvd {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;

RemoteSession::RemoteSession(MessageStream& stream, crypto::Cipher& cipher, PacketWriter& writer,
                             const SessionServices& services, const SessionTimeouts& timeouts,
                             asio::thread_pool& encoder_pool, asio::thread_pool& photo_pool,
                             EventQueue& events, std::weak_ptr<SessionWorker> worker,
                             const std::atomic<bool>& stopped)
    : stream_(stream),
      cipher_(cipher),
      writer_(writer),
      services_(services),
      timeouts_(timeouts),
      pool_(encoder_pool),
      events_(events),
      worker_(std::move(worker)),
      stopped_(stopped),
      photos_(photo_pool.get_executor()),
      signal_(stream.get_executor()),
      receiver_finished_(stream.get_executor()) {
    control_.wake = [this] { signal_.cancel(); };
}

asio::awaitable<void> RemoteSession::capture() {
    std::exception_ptr failure;
    try {
        co_await open();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        if (!stopped_) co_await tell_viewer(failure);
        std::rethrow_exception(failure);
    }
    co_await serve();
}

asio::awaitable<void> RemoteSession::tell_viewer(std::exception_ptr failure) {
    std::string text;
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        text = failure_text(error);
    } catch (...) {
    }
    boost::json::object message;
    message["type"] = "error";
    message["message"] = utf8::prefix(text, 700);
    // On a connection that is already gone this fails, and the session's own failure stands.
    try {
        co_await writer_.reply(message);
    } catch (const std::exception&) {
    }
}

asio::awaitable<void> RemoteSession::open() {
    std::string missing = services_.permission_error();
    if (!missing.empty()) throw Error(missing);
    screen_ = services_.open_screen();
    std::vector<Monitor> monitors = screen_->monitors();
    if (monitors.size() < 2) throw Error("Display is unavailable");
    monitor_ = monitors[1];
    input_facility_ = services_.open_input();
    inputs_ = std::make_unique<Input>(monitor_, *input_facility_, services_.os);
    photo_clipboard_ = services_.open_photo_clipboard();
    dispatcher_ = std::make_unique<CommandDispatcher>(
        writer_, control_, *inputs_, files_,
        PhotoServices{*inputs_, *photo_clipboard_, events_, services_.os}, photos_, events_,
        worker_, timeouts_.clipboard);
    co_return;
}

asio::awaitable<void> RemoteSession::serve() {
    auto executor = co_await asio::this_coro::executor;
    receiver_finished_.expires_at(asio::steady_timer::time_point::max());
    asio::co_spawn(
        executor, receive(),
        asio::bind_cancellation_slot(receiver_cancel_.slot(), [this](std::exception_ptr e) {
            receiver_done_ = true;
            receiver_failure_ = e;
            receiver_finished_.cancel();
            control_.wake();
        }));

    std::exception_ptr failure;
    try {
        boost::json::object ready;
        ready["type"] = "ready";
        ready["photos"] = true;
        ready["photo_paste"] = true;
        ready["platform"] = std::string(platform_word(services_.os));
        ready["clipboard"] = true;
        ready["files"] = true;
        ready["quality"] = true;
        ready["flow_control"] = true;
        ready["sharp"] = true;
        ready["version"] = VERSION;
        co_await writer_.reply(ready);
        co_await stream();
    } catch (...) {
        failure = std::current_exception();
    }
    // A frame on its way when the viewer left fails to be written: no fault of the session.
    if (receiver_done_ && !receiver_failure_) failure = nullptr;
    if (!failure && receiver_done_) {
        // What the viewer sent before it left still happens.
        try {
            co_await dispatcher_->finish();
        } catch (...) {
            failure = std::current_exception();
        }
    }

    // Not when stopping: a co_await in a cancelled coroutine throws, and skips the clean-up.
    const bool tell = failure && !stopped_;
    if (tell) co_await tell_viewer(failure);

    // Clean-up, also after a cancellation: stop the receiver, wait for it, let go of input.
    // The receiver's completion points at this session, so it is awaited to its very end, deaf
    // to any cancellation from outside (a stop may land in the middle of this).
    co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
    if (!receiver_done_ && tell) {
        // A failure of the queue or the stream: cancelling the read would leave the connection
        // fit only for dropping, and the viewer would see no close after the "error". The
        // closing handshake ends the read instead, and gives up on a silent viewer by itself.
        co_await stream_.close(websocket::close_code::normal);
    }
    if (!receiver_done_) {
        receiver_cancel_.emit(asio::cancellation_type::terminal);
        // Transports that ignore cancellation slots end their read this way.
        stream_.cancel();
    }
    while (!receiver_done_) {
        co_await receiver_finished_.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    // The dispatcher's queue and the download use the session: both end before it does.
    if (dispatcher_) co_await dispatcher_->stop();
    co_await files_.stop_download();
    // A stop from now on reaches the caller again (the worker also checks its stop flag).
    co_await asio::this_coro::reset_cancellation_state();
    files_.close();
    inputs_->release();
    if (failure) std::rethrow_exception(failure);
}

bool RemoteSession::receiver_ended() const {
    if (!receiver_done_) return false;
    if (receiver_failure_) std::rethrow_exception(receiver_failure_);
    return true;
}

asio::awaitable<void> RemoteSession::receive() {
    boost::beast::flat_buffer buffer;
    for (;;) {
        Incoming incoming = co_await stream_.read(buffer);
        if (incoming.error == websocket::error::closed) {
            // The viewer has left; any other close code is a broken session.
            if (incoming.close_code == websocket::close_code::normal ||
                incoming.close_code == websocket::close_code::going_away) {
                co_return;
            }
        }
        if (incoming.error) throw boost::system::system_error(incoming.error);
        auto bytes = buffer.cdata();
        crypto::Record record = cipher_.unpack(
            crypto::ByteView(static_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
            incoming.text);
        if (record.kind != 'I' || record.payload.size() > MAX_COMMAND) {
            throw Error("Invalid command");
        }
        boost::json::value parsed = boost::json::parse(std::string_view(
            reinterpret_cast<const char*>(record.payload.data()), record.payload.size()));
        if (!parsed.is_object()) throw Error("Invalid command: not a JSON object");
        co_await dispatcher_->dispatch(parsed.get_object());
    }
}

asio::awaitable<void> RemoteSession::stream() {
    while (!stopped_) {
        if (receiver_ended()) co_return;
        dispatcher_->rethrow_failure();
        FrameView grabbed = screen_->grab(monitor_);
        frame::BgrxView view{grabbed.data, grabbed.width, grabbed.height, grabbed.stride};
        const frame::QualityMode& mode = frame::quality_mode(control_.quality_mode);
        // The receiver goes on handling commands while the pool thread encodes.
        frame::EncodedFrame encoded = co_await asio::co_spawn(
            pool_,
            [this, view, &mode,
             unchanged = grabbed.unchanged]() -> asio::awaitable<frame::EncodedFrame> {
                co_return encoder_.encode_or_repeat(view, mode, unchanged);
            },
            asio::use_awaitable);
        control_.frame_ack = false;
        co_await writer_.send('F', encoded.jpeg);
        if (control_.flow_control) {
            // A queued command that failed while this frame was on its way woke nobody.
            dispatcher_->rethrow_failure();
            if (!control_.frame_ack && !receiver_done_) {
                signal_.expires_after(timeouts_.frame_ack);
                co_await signal_.async_wait(asio::as_tuple(asio::use_awaitable));
            }
            if (receiver_ended()) co_return;
            dispatcher_->rethrow_failure();
        }
        if (auto position = inputs_->cursor()) {
            boost::json::object cursor;
            cursor["type"] = "cursor";
            cursor["x"] = position->x;
            cursor["y"] = position->y;
            co_await writer_.reply(cursor);
        }
        asio::steady_timer pause(co_await asio::this_coro::executor, encoded.interval);
        co_await pause.async_wait(asio::use_awaitable);
    }
}

}  // namespace vvd
