#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/json/object.hpp>
#include <chrono>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/event_queue.h"
#include "core/session_worker.h"
#include "remote/file_transfer.h"
#include "remote/input.h"
#include "remote/photo_paste.h"
#include "remote/photo_receiver.h"
#include "session/packet_writer.h"

namespace vvd {

// What the viewer's streaming commands set and the stream loop reads. Session worker only.
struct StreamControl {
    std::string quality_mode = "sharp";
    bool flow_control = false;
    // Set by an acknowledgement; cleared by the stream loop just before each frame is sent.
    bool frame_ack = false;
    // Wakes the stream loop's acknowledgement wait.
    std::function<void()> wake;
};

// Routes one viewer command by its action to the family that carries it out, and decides which
// failures end the session (they escape) and which are answered while the session goes on (the
// clipboard, file and photo families). Session worker only; everything it is given must
// outlive it.
class CommandDispatcher {
  public:
    CommandDispatcher(PacketWriter& writer, StreamControl& stream, Input& inputs,
                      FileTransfer& files, PhotoServices photo_services, PhotoReceiver& photos,
                      EventQueue& events, std::weak_ptr<SessionWorker> worker,
                      std::chrono::milliseconds clipboard_wait);

    // Streaming commands take effect at once. Every other command is queued and carried out in
    // order by a task of its own, so that acknowledgements and quality changes are still read
    // while a long text is typed or a photo is saved. Returns once the command has taken effect
    // or is queued; waits while MAX_QUEUED commands are waiting.
    boost::asio::awaitable<void> dispatch(const boost::json::object& command);

    // Waits until every queued command has been carried out (after the viewer has left, what
    // it sent last still happens); throws the failure of one.
    boost::asio::awaitable<void> finish();
    // Throws, once, the failure that ended the queue; such a failure ends the session.
    void rethrow_failure();
    // Drops the queue, ends the command being carried out and waits for it. The session's
    // clean-up awaits this, deaf to cancellation, before the dispatcher goes: the task points
    // at it.
    boost::asio::awaitable<void> stop();

    // Commands read ahead of the one being carried out.
    static constexpr std::size_t MAX_QUEUED = 16;

  private:
    boost::asio::awaitable<void> run_queue();
    boost::asio::awaitable<void> carry_out(const boost::json::object& command);
    boost::asio::awaitable<void> streaming_command(const std::string& action,
                                                   const boost::json::object& command);
    boost::asio::awaitable<void> clipboard_command(const std::string& action,
                                                   const boost::json::object& command);

    PacketWriter& writer_;
    StreamControl& stream_;
    Input& inputs_;
    FileTransfer& files_;
    PhotoServices photo_services_;
    PhotoReceiver& photos_;
    EventQueue& events_;
    std::weak_ptr<SessionWorker> worker_;  // the clipboard requests name it
    std::chrono::milliseconds clipboard_wait_;
    Reply reply_;  // for the families that answer for themselves

    std::deque<boost::json::object> queue_;
    bool running_ = false;  // the queue's task exists
    std::exception_ptr failure_;
    // Cancelled when a queued command is taken or the task ends.
    std::optional<boost::asio::steady_timer> progress_;
    boost::asio::cancellation_signal queue_cancel_;
};

}  // namespace vvd
