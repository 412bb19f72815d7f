/*
 * Runs the worker that keeps a computer reachable through a service. `run` drives an event loop on
 * its own thread, where `main` repeats `attempt` until it is stopped or refused for good; each
 * attempt opens a connection, waits to be paired and hands over to `serve`, which authenticates
 * the viewer and runs the session. Errors travel up as exceptions and become status events in
 * `main` or `run`. `stop` may come from another thread, so it only sets a flag and posts the
 * actual cancellation to the loop.
 */
#include "session/host.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include "core/async_util.h"
#include "core/log.h"
#include "core/thread_name.h"
#include "core/utf8.h"
#include "crypto/host_handshake.h"

namespace vvd {

namespace asio = boost::asio;

namespace {

constexpr Logger LOG("session");

// Anything malformed yields an empty string, so callers need only one comparison to reject both a
// broken message and one of the wrong type.
std::string message_type(const boost::json::value& message) {
    if (!message.is_object()) return "";
    auto* type = message.get_object().if_contains("type");
    if (type == nullptr || !type->is_string()) return "";
    return std::string(type->get_string());
}

// Called while connecting, so a missing member is reported as a failed attempt and retried like
// any other.
std::string text_member(const boost::json::object& record, const char* key) {
    auto* value = record.if_contains(key);
    if (value == nullptr || !value->is_string()) {
        throw Error(std::string("The saved credentials have no \"") + key + "\"");
    }
    return std::string(value->get_string());
}

}  // namespace

Host::Host(boost::json::object credentials, std::shared_ptr<EventQueue> events,
           HostSettings settings)
    : credentials_(std::move(credentials)),
      events_(std::move(events)),
      settings_(std::move(settings)) {}

Host::~Host() = default;

void Host::run() {
    name_this_thread("vvd-session");
    std::unique_ptr<KeepAwake> awake;
    try {
        awake = settings_.keep_awake();
        encoder_pool_ = std::make_unique<asio::thread_pool>(1);
        asio::post(*encoder_pool_, [] { name_this_thread("vvd-encoder"); });
        photo_pool_ = std::make_unique<asio::thread_pool>(1);
        asio::post(*photo_pool_, [] { name_this_thread("vvd-photos"); });
        std::exception_ptr failure;
        // The completion handler only stores the exception, which is rethrown once the loop has
        // returned. After a stop it is dropped, since cancellation itself ends the coroutine with
        // one.
        asio::co_spawn(loop_, main(),
                       asio::bind_cancellation_slot(
                           cancel_.slot(), [&failure](std::exception_ptr e) { failure = e; }));
        loop_.run();
        if (failure && !stopped_) std::rethrow_exception(failure);
    } catch (const std::exception& failure) {
        post_status("Error: " + failure_text(failure));
    }
    {
        // From here a stop has nothing left to cancel.
        std::lock_guard lock(loop_mutex_);
        loop_running_ = false;
    }
    // The pools are null if `keep_awake` threw before they were made. Joining waits for jobs still
    // running, so the stopped event comes after all work has ended, on the failure path too.
    if (encoder_pool_) encoder_pool_->join();
    if (photo_pool_) photo_pool_->join();
    awake.reset();
    events_->post(StoppedEvent{});
}

void Host::stop() {
    // The flag is set before the lock is taken. If `main` has not started yet, nothing is posted,
    // but `main` reads the flag after its own turn with the lock and so cannot miss the stop.
    stopped_ = true;
    std::lock_guard lock(loop_mutex_);
    if (!loop_running_) return;
    // Weak: a handler that the loop never runs (it may be ending just now) must not keep the
    // Host, which owns the loop and so the handler, alive for ever.
    asio::post(loop_, [weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self) return;
        // Emitted on the loop's thread because a cancellation signal is not thread-safe and
        // `current_` belongs to that thread.
        self->cancel_.emit(asio::cancellation_type::terminal);
        // Transport operations that ignore cancellation slots still end when the socket does.
        if (self->current_ != nullptr) {
            boost::beast::get_lowest_layer(*self->current_).cancel();
        }
    });
}

asio::awaitable<void> Host::main() {
    {
        std::lock_guard lock(loop_mutex_);
        loop_running_ = true;
    }
    auto executor = co_await asio::this_coro::executor;
    while (!stopped_) {
        try {
            co_await attempt();
        } catch (const UpgradeRefused& refused) {
            if (stopped_) co_return;
            // Only 401 ends the run. Every other refusal, 409 included, falls through to the pause
            // and another attempt.
            if (refused.status() == 401) {
                post_status("Access revoked. Register this computer again.");
                co_return;
            }
            post_status(
                refused.status() == 409
                    ? "Another copy of this host is already connected. Close duplicate copies."
                    : "Server refused the connection. Retrying…");
        } catch (const std::exception& failure) {
            if (stopped_) co_return;  // the cancellation of `stop`
            post_status("Connection ended: " + utf8::prefix(failure_text(failure), 180) +
                        ". Retrying in 4 seconds.");
        }
        if (stopped_) co_return;
        asio::steady_timer pause(executor, settings_.timeouts.retry);
        // Also reached when an attempt ends without an error. A stop during the pause throws from
        // here, outside the try, and leaves `main`; `run` then ignores the exception.
        co_await pause.async_wait(asio::use_awaitable);
    }
}

asio::awaitable<void> Host::attempt() {
    post_status("Connecting to your account…");
    auto executor = co_await asio::this_coro::executor;
    std::shared_ptr<asio::ssl::context> context = settings_.tls();
    WebSocket ws(executor, *context);
    // Lets `stop` reach the socket. It points to a local of this coroutine, so it has to be
    // cleared before `ws` goes away.
    current_ = &ws;
    std::exception_ptr failure;
    bool online = false;
    try {
        co_await open_host_connection(ws, parse_origin(settings_.server),
                                      text_member(credentials_, "token"), settings_.timeouts);
        boost::json::value first = co_await read_service_message(ws, settings_.timeouts.online);
        if (message_type(first) != "online") throw Error("Incompatible server");
        post_status("ONLINE — Ready for remote access.");
        online = true;
        events_->post(OnlineEvent{true});
        // As long as it takes a viewer to come; a dropped connection ends it by the idle limit.
        boost::json::value second = co_await read_service_message(ws, std::nullopt);
        if (message_type(second) != "paired" || !second.get_object().contains("session")) {
            throw Error("Invalid session");
        }
        // `serve` takes the session by reference; `second` lives in this coroutine's frame and
        // outlasts the call.
        co_await serve(ws, second.get_object().at("session"));
    } catch (...) {
        // A catch block cannot contain co_await, so the exception is kept and rethrown after the
        // connection has been closed.
        failure = std::current_exception();
    }
    // The connection is left before anything is reported, also when stopping.
    co_await asio::this_coro::reset_cancellation_state();
    // Without the reset just before, a coroutine cancelled by `stop` would throw at its next await
    // instead of closing the connection.
    co_await leave_connection(ws, settings_.timeouts.close);
    current_ = nullptr;
    // Sent only if the matching `true` was posted, so the two always come in pairs.
    if (online) events_->post(OnlineEvent{false});
    if (failure) std::rethrow_exception(failure);
}

asio::awaitable<void> Host::serve(WebSocket& ws, const boost::json::value& session) {
    crypto::Cipher cipher = co_await crypto::host_handshake(
        ws, session, text_member(credentials_, "secret"), settings_.timeouts.handshake);
    post_status("CONNECTED — Your account is controlling this computer.");
    WebSocketMessages<WebSocket> messages(ws, settings_.timeouts.close);
    PacketWriter writer(messages, cipher);
    // Set only after the handshake, so a viewer that fails to authenticate never makes the host
    // count as busy.
    busy_ = true;
    std::exception_ptr failure;
    try {
        // The inner scope destroys the session before `busy_` is cleared. `shared_from_this`
        // requires the Host to be owned by a shared_ptr.
        RemoteSession remote(messages, cipher, writer, settings_.session,
                             settings_.session_timeouts, *encoder_pool_, *photo_pool_, *events_,
                             shared_from_this(), stopped_);
        co_await remote.capture();
    } catch (...) {
        failure = std::current_exception();
    }
    busy_ = false;
    // The session has told the viewer why.
    if (failure) std::rethrow_exception(failure);
}

void Host::post_status(const std::string& text) {
    LOG.debug("worker status: " + text);
    events_->post(StatusEvent{text});
}

}  // namespace vvd
