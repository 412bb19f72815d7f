#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <chrono>
#include <functional>
#include <memory>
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

    // Returns once the command has been handled, its answer sent.
    boost::asio::awaitable<void> dispatch(const boost::json::object& command);

  private:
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
};

}  // namespace vvd
