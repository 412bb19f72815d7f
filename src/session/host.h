#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/json/object.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/error.h"
#include "core/event_queue.h"
#include "core/session_worker.h"
#include "platform/keep_awake/keep_awake.h"
#include "session/host_connection.h"
#include "session/remote_session.h"

namespace vvd {

// The connection's own limits (opening, closing, idle) and those of the steps on it.
struct HostTimeouts : ConnectionTimeouts {
    std::chrono::milliseconds online{20'000};     // for the service's "online"
    std::chrono::milliseconds retry{4'000};       // between attempts
    std::chrono::milliseconds handshake{20'000};  // for the viewer's answer
};

struct HostSettings {
    std::string server;  // the service origin, "https://host[:port]"
    std::function<std::shared_ptr<boost::asio::ssl::context>()> tls;
    std::function<std::unique_ptr<KeepAwake>()> keep_awake;
    SessionServices session;
    HostTimeouts timeouts;
    SessionTimeouts session_timeouts;
};

// The session worker: one run of remote access, from `start` to its "stopped" event. It keeps
// a connection to the service, waits to be paired with a viewer, runs the session and
// reconnects 4 s after every attempt. `run` is the body of the worker's own thread; everything
// else but `stop` and `busy` runs on that thread's event loop.
class Host : public SessionWorker, public std::enable_shared_from_this<Host> {
  public:
    Host(boost::json::object credentials, std::shared_ptr<EventQueue> events,
         HostSettings settings);
    ~Host() override;

    void run() override;
    // Any thread; returns at once. The outcome arrives as the "stopped" event.
    void stop() override;
    bool busy() const override { return busy_.load(); }

  private:
    boost::asio::awaitable<void> main();
    boost::asio::awaitable<void> attempt();
    // After "paired": authenticates the viewer and runs the session until it ends.
    boost::asio::awaitable<void> serve(WebSocket& ws, const boost::json::value& session);
    void post_status(const std::string& text);

    boost::json::object credentials_;
    std::shared_ptr<EventQueue> events_;
    HostSettings settings_;
    std::atomic<bool> stopped_{false};
    std::atomic<bool> busy_{false};
    boost::asio::io_context loop_{1};
    boost::asio::cancellation_signal cancel_;
    std::mutex loop_mutex_;
    bool loop_running_ = false;  // from main() until run() returns; guarded by loop_mutex_
    std::unique_ptr<boost::asio::thread_pool> encoder_pool_;
    // Decodes the photos of every session of this run; sessions only await its jobs, and run
    // joins it once at its end.
    std::unique_ptr<boost::asio::thread_pool> photo_pool_;
    WebSocket* current_ = nullptr;  // worker thread only
};

}  // namespace vvd
