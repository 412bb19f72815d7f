#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <string>

#include "core/event_queue.h"
#include "core/os.h"
#include "core/session_worker.h"
#include "crypto/cipher.h"
#include "platform/input/input_facility.h"
#include "platform/photo_clipboard/photo_clipboard.h"
#include "platform/screen_capture/screen_capture.h"
#include "remote/file_transfer.h"
#include "remote/input.h"
#include "remote/photo_receiver.h"
#include "session/command_dispatcher.h"
#include "session/frame/frame_encoder.h"
#include "session/message_stream.h"
#include "session/packet_writer.h"

namespace vvd {

// What a session needs from the platform, given by the composition root (fakes in tests).
struct SessionServices {
    std::function<std::string()> permission_error;
    std::function<std::unique_ptr<ScreenCapture>()> open_screen;
    std::function<std::unique_ptr<InputFacility>()> open_input;
    std::function<std::unique_ptr<PhotoClipboard>()> open_photo_clipboard = make_photo_clipboard;
    Os os = current_os();
};

struct SessionTimeouts {
    std::chrono::milliseconds frame_ack{15'000};  // longest wait for an acknowledgement
    std::chrono::milliseconds clipboard{15'000};  // longest wait for the UI thread
};

// Largest command payload after decryption, in bytes.
inline constexpr std::size_t MAX_COMMAND = 60'000;

// One remote session, from the end of the handshake until the viewer leaves, the worker stops
// or a failure ends it: streams the primary monitor and serves the viewer's commands.
// Session worker only. Everything it is given must outlive `capture`.
class RemoteSession {
  public:
    RemoteSession(MessageStream& stream, crypto::Cipher& cipher, PacketWriter& writer,
                  const SessionServices& services, const SessionTimeouts& timeouts,
                  boost::asio::thread_pool& encoder_pool, boost::asio::thread_pool& photo_pool,
                  EventQueue& events, std::weak_ptr<SessionWorker> worker,
                  const std::atomic<bool>& stopped);

    // Returns when the viewer has left or the worker is stopping; otherwise tells the viewer
    // why in an "error" message and throws the failure that ended the session. The clean-up
    // always runs to its end, the receiver's included.
    boost::asio::awaitable<void> capture();

  private:
    // Checks the permissions and opens the screen, the input and the command families.
    boost::asio::awaitable<void> open();
    // The receiver and the stream loop, then the clean-up.
    boost::asio::awaitable<void> serve();
    // Sends the failure's text as the "error" message that ends the session; never fails.
    boost::asio::awaitable<void> tell_viewer(std::exception_ptr failure);
    boost::asio::awaitable<void> stream();
    // The command receiver: reads, opens and checks every message of the viewer, one at a time.
    boost::asio::awaitable<void> receive();
    // Throws the receiver's failure, or tells whether it has ended.
    bool receiver_ended() const;

    MessageStream& stream_;
    crypto::Cipher& cipher_;
    PacketWriter& writer_;
    const SessionServices& services_;
    const SessionTimeouts& timeouts_;
    boost::asio::thread_pool& pool_;
    EventQueue& events_;
    std::weak_ptr<SessionWorker> worker_;  // the clipboard requests name it
    const std::atomic<bool>& stopped_;

    std::unique_ptr<ScreenCapture> screen_;
    Monitor monitor_;
    std::unique_ptr<InputFacility> input_facility_;
    std::unique_ptr<Input> inputs_;
    std::unique_ptr<PhotoClipboard> photo_clipboard_;
    PhotoReceiver photos_;
    FileTransfer files_;
    frame::FrameEncoder encoder_;
    StreamControl control_;
    std::unique_ptr<CommandDispatcher> dispatcher_;
    // Cancelled to wake the stream loop's acknowledgement wait.
    boost::asio::steady_timer signal_;

    bool receiver_done_ = false;
    std::exception_ptr receiver_failure_;
    boost::asio::cancellation_signal receiver_cancel_;
    boost::asio::steady_timer receiver_finished_;
};

}  // namespace vvd
