/*
 * Splits the viewer's commands into two paths. Streaming commands are handled within dispatch; the
 * others join a queue that a single coroutine, run_queue, works off in order of arrival, so a slow
 * command does not hold up a frame acknowledgement unless the queue is full. progress_ is a timer
 * used as a signal: dispatch, finish and stop wait on it, and cancelling it wakes them to look at
 * the state again. A failure in the queue is kept in failure_ until dispatch or finish throws it
 * or stop discards it.
 */
#include "session/command_dispatcher.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>
#include <utility>

#include "core/async_util.h"
#include "core/error.h"
#include "core/utf8.h"
#include "remote/clipboard_bridge.h"
#include "remote/reply.h"
#include "session/frame/quality_modes.h"

namespace vvd {

namespace asio = boost::asio;

namespace {

// Searching backwards from position 0 can match only at the start, so the rest of the text is not
// searched.
bool starts_with(const std::string& text, const char* prefix) {
    return text.rfind(prefix, 0) == 0;
}

}  // namespace

CommandDispatcher::CommandDispatcher(PacketWriter& writer, StreamControl& stream, Input& inputs,
                                     FileTransfer& files, PhotoServices photo_services,
                                     PhotoReceiver& photos, EventQueue& events,
                                     std::weak_ptr<SessionWorker> worker,
                                     std::chrono::milliseconds clipboard_wait)
    : writer_(writer),
      stream_(stream),
      inputs_(inputs),
      files_(files),
      photo_services_(photo_services),
      photos_(photos),
      events_(events),
      worker_(std::move(worker)),
      clipboard_wait_(clipboard_wait),
      reply_([this](const boost::json::object& message) { return writer_.reply(message); }) {}

asio::awaitable<void> CommandDispatcher::dispatch(const boost::json::object& command) {
    const boost::json::value* member = command.if_contains("action");
    if (member != nullptr && !member->is_string()) {
        // Neither a streaming nor a clipboard action; the file test is the first to need text.
        throw Error("Invalid command: \"action\" is not text");
    }
    // A missing action becomes an empty one, which goes through the queue and ends at
    // inputs_.event.
    std::string action = member ? std::string(member->get_string()) : "";
    if (action == "stream" || action == "frame_ack" || action == "quality") {
        co_await streaming_command(action, command);
        co_return;
    }
    // Reports what an earlier queued command failed with, before this one is accepted.
    rethrow_failure();
    auto executor = co_await asio::this_coro::executor;
    if (!progress_) progress_.emplace(executor);
    // A full queue holds the caller here until run_queue takes a command out. The test is repeated
    // because the end of the queue's coroutine wakes this wait too.
    while (queue_.size() >= MAX_QUEUED) {
        progress_->expires_at(asio::steady_timer::time_point::max());
        // The deadline is never reached, so only a cancel ends the wait; as_tuple returns that as
        // a value instead of throwing it.
        co_await progress_->async_wait(asio::as_tuple(asio::use_awaitable));
        // If run_queue failed, nothing empties the queue any more and the loop would wait without
        // end.
        rethrow_failure();
    }
    // A copy, because the command is carried out after dispatch has returned to its caller.
    queue_.push_back(command);
    if (running_) co_return;
    running_ = true;
    // At most one run_queue exists at a time, which keeps the commands in order. Binding the slot
    // is what lets stop cancel it.
    asio::co_spawn(
        executor, run_queue(),
        asio::bind_cancellation_slot(queue_cancel_.slot(), [this](std::exception_ptr failure) {
            running_ = false;
            failure_ = failure;
            progress_->cancel();
            // A failure ends the session from the
            // stream loop.
            if (failure) stream_.wake();
        }));
}

asio::awaitable<void> CommandDispatcher::run_queue() {
    while (!queue_.empty()) {
        // Taken out of the queue before it is carried out, so the command stays valid while
        // dispatch adds to the queue or stop clears it.
        boost::json::object command = std::move(queue_.front());
        queue_.pop_front();
        progress_->cancel();  // room for the receiver
        co_await carry_out(command);
    }
}

// Reads the action without checking its type, since dispatch has already refused any that is not
// text. What no test matches is treated as input.
asio::awaitable<void> CommandDispatcher::carry_out(const boost::json::object& command) {
    const boost::json::value* member = command.if_contains("action");
    std::string action = member ? std::string(member->get_string()) : "";
    if (action == "clipboard_get" || action == "clipboard_set") {
        co_await clipboard_command(action, command);
    } else if (starts_with(action, "file_")) {
        co_await files_.command(command, reply_);
    } else if (starts_with(action, "photo_")) {
        co_await photo_command(photos_, command, photo_services_, reply_);
    } else if (action == "text") {
        co_await inputs_.type_text(command);
    } else {
        inputs_.event(command);
    }
}

// Waits until all queued commands are done, then throws the failure if one ended them early.
// progress_ exists whenever running_ is true, because dispatch creates it first.
asio::awaitable<void> CommandDispatcher::finish() {
    while (running_) {
        progress_->expires_at(asio::steady_timer::time_point::max());
        co_await progress_->async_wait(asio::as_tuple(asio::use_awaitable));
    }
    rethrow_failure();
}

// Clears the failure as it throws, so it is reported once.
void CommandDispatcher::rethrow_failure() {
    if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
}

asio::awaitable<void> CommandDispatcher::stop() {
    // Emptied first, so that run_queue finds nothing more to start once its current command ends.
    // The wait below is needed because that coroutine still uses this object.
    queue_.clear();
    if (running_) queue_cancel_.emit(asio::cancellation_type::terminal);
    while (running_) {
        progress_->expires_at(asio::steady_timer::time_point::max());
        co_await progress_->async_wait(asio::as_tuple(asio::use_awaitable));
    }
    failure_ = nullptr;  // the session is over; a cancelled command is no failure
}

asio::awaitable<void> CommandDispatcher::streaming_command(const std::string& action,
                                                           const boost::json::object& command) {
    if (action == "frame_ack") {
        stream_.frame_ack = true;
        stream_.wake();
    } else if (action == "stream") {
        const boost::json::value* flag = command.if_contains("flow_control");
        // A missing flag, or one that is not a boolean, turns flow control off.
        stream_.flow_control = flag != nullptr && flag->is_bool() && flag->get_bool();
        if (!stream_.flow_control) {
            // Stands in for an acknowledgement, so that switching flow control off does not leave
            // one outstanding.
            stream_.frame_ack = true;
            stream_.wake();
        }
    } else {
        const boost::json::value* mode = command.if_contains("mode");
        if (mode == nullptr || !mode->is_string()) throw Error("Unknown quality mode");
        // Checked before it is stored, so an unknown name leaves the current mode in place.
        frame::quality_mode(std::string_view(mode->get_string()));  // throws for other names
        stream_.quality_mode = std::string(mode->get_string());
        boost::json::object answer;
        answer["type"] = "quality_settings";
        answer["mode"] = stream_.quality_mode;
        co_await writer_.reply(answer);
    }
}

asio::awaitable<void> CommandDispatcher::clipboard_command(const std::string& action,
                                                           const boost::json::object& command) {
    boost::json::object answer;
    // Text that is too long or of the wrong type and a failed request are answered to the viewer,
    // and the queue goes on.
    try {
        std::string text;
        if (const boost::json::value* given = command.if_contains("text")) {
            if (!given->is_string()) throw Error(CLIPBOARD_LIMIT_TEXT);
            text = std::string(given->get_string());
        }
        if (utf8::length(text) > CLIPBOARD_LIMIT) throw Error(CLIPBOARD_LIMIT_TEXT);
        std::string result =
            co_await request_clipboard(events_, worker_, action, std::move(text), clipboard_wait_);
        answer["type"] = "clipboard_result";
        answer["id"] = id_of(command);
        // Only a get returns the clipboard's text; the answer to a set leaves it empty.
        answer["text"] = action == "clipboard_get" ? result : "";
        answer["operation"] = action;
    } catch (const std::exception& failure) {
        // Only built here, because co_await is not allowed inside a handler; both kinds of answer
        // are sent below.
        answer = error_reply("transfer_error", id_of(command), failure_text(failure));
    }
    // Only a failure to send the answer ends the session.
    co_await writer_.reply(answer);
}

}  // namespace vvd
