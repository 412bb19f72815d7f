#include "session/remote_session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/_experimental/test/fail_count.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/json_writer.h"
#include "fakes/fake_input_facility.h"
#include "fakes/fake_screen_capture.h"
#include "session/message_stream.h"
#include "session/packet_writer.h"

namespace vvd {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using MemorySocket = websocket::stream<beast::test::stream>;

constexpr char SECRET[] = "NDy-sYscCogBD-9ldehqmaOARjeDFhxvTqSs_tmrwII";

crypto::Cipher session_cipher(std::string_view role) {
    const crypto::Bytes shared(32, 0x5a);
    return crypto::Cipher(shared, crypto::byte_view(std::string_view("session context")), SECRET,
                          role);
}

// The conditions capture the viewer by pointer: in g++ 12 a lambda inside a coroutine that
// captures the coroutine's reference parameter by reference reads a dead stack slot.

// Waits on `io`'s clock until `done` holds or `limit` has passed; tells whether it holds.
template <class Done>
asio::awaitable<bool> until(Done done, std::chrono::steady_clock::duration limit = 10s) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
        timer.expires_after(10ms);
        co_await timer.async_wait(asio::use_awaitable);
    }
    co_return done();
}

template <class Done>
asio::awaitable<void> expect_soon(Done done, const char* what) {
    // Not inside the condition: g++ 12 mishandles temporaries of a co_await there.
    bool reached = co_await until(std::move(done));
    if (!reached) ADD_FAILURE() << what;
}

asio::awaitable<void> pause(std::chrono::steady_clock::duration length) {
    asio::steady_timer timer(co_await asio::this_coro::executor, length);
    co_await timer.async_wait(asio::use_awaitable);
}

// The viewer's end of the connection: opens every packet of the host in order (a packet out of
// counter order fails to open) and sends sealed commands.
class Viewer {
  public:
    explicit Viewer(MemorySocket& ws) : ws_(ws), cipher_(session_cipher("viewer")) {}

    // Runs until the connection ends; the outcome is in `ended` and `open_failure`.
    asio::awaitable<void> read_all() {
        beast::flat_buffer buffer;
        for (;;) {
            buffer.clear();
            auto [ec, size] = co_await ws_.async_read(buffer, asio::as_tuple(asio::use_awaitable));
            if (ec == websocket::error::closed) {
                close_code = ws_.reason().code;
                break;
            }
            if (ec) break;
            try {
                auto bytes = buffer.cdata();
                crypto::Record record = cipher_.unpack(
                    crypto::ByteView(static_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
                    ws_.got_text());
                if (record.kind == 'F') {
                    ++frames;
                } else {
                    messages.push_back(
                        boost::json::parse(
                            std::string_view(reinterpret_cast<const char*>(record.payload.data()),
                                             record.payload.size()))
                            .as_object());
                }
            } catch (const std::exception& failure) {
                open_failure = failure.what();
                break;
            }
        }
        ended = true;
    }

    // By value: the callers' temporaries end before the coroutine runs.
    asio::awaitable<void> send(boost::json::object command) {
        co_await send_packet(cipher_.pack('I', write_json(command)));
    }

    asio::awaitable<void> send_packet(crypto::Bytes packet, bool text = false) {
        if (ended) co_return;
        ws_.text(text);
        co_await ws_.async_write(asio::buffer(packet), asio::as_tuple(asio::use_awaitable));
    }

    crypto::Cipher& cipher() { return cipher_; }

    asio::awaitable<void> leave() {
        if (ended) co_return;
        co_await ws_.async_close(websocket::close_code::normal,
                                 asio::as_tuple(asio::use_awaitable));
    }

    int count(const std::string& type) const {
        int n = 0;
        for (const auto& message : messages) n += message.at("type") == type.c_str();
        return n;
    }

    int frames = 0;
    std::vector<boost::json::object> messages;
    bool ended = false;
    // What the host's close said; stays 1006 (abnormal) when the connection was dropped.
    int close_code = 1006;
    std::optional<std::string> open_failure;

  private:
    MemorySocket& ws_;
    crypto::Cipher cipher_;
};

// Passes everything on and fails the test when a write begins before the previous one has
// ended: packets must reach the transport one at a time, in the order they were sealed.
class OneWriteAtATime : public MessageStream {
  public:
    explicit OneWriteAtATime(MessageStream& inner) : inner_(inner) {}

    asio::any_io_executor get_executor() override { return inner_.get_executor(); }
    asio::awaitable<Incoming> read(beast::flat_buffer& buffer) override {
        return inner_.read(buffer);
    }
    asio::awaitable<void> write(crypto::ByteView data, bool text) override {
        if (writing_) ADD_FAILURE() << "a write began while another was in progress";
        writing_ = true;
        struct Done {
            bool& writing;
            ~Done() { writing = false; }
        } done{writing_};
        co_await inner_.write(data, text);
    }
    asio::awaitable<void> close(websocket::close_code code) override { return inner_.close(code); }
    void cancel() override { inner_.cancel(); }

  private:
    MessageStream& inner_;
    bool writing_ = false;
};

// One RemoteSession over an in-memory WebSocket with a fake screen and input, on one event loop.
// `fail` makes the host's end of the connection fail at one of its I/O steps.
class SessionRig {
  public:
    explicit SessionRig(beast::test::fail_count* fail = nullptr, int width = 64, int height = 48)
        : host_ws(fail ? MemorySocket(io, *fail) : MemorySocket(io)), viewer_ws(io) {
        host_ws.next_layer().connect(viewer_ws.next_layer());
        services.permission_error = [] { return std::string(); };
        services.open_screen = [this, width, height] {
            auto fake = std::make_unique<test::FakeScreenCapture>(width, height);
            screen = fake.get();
            return fake;
        };
        services.open_input = [this] {
            auto fake = std::make_unique<test::FakeInputFacility>();
            input = fake.get();
            return fake;
        };
        services.os = Os::other;
    }

    ~SessionRig() {
        // Pool work that still refers to the session ends before it does.
        pool.join();
        photo_pool.join();
    }

    // Upgrades the connection; false when that fails (only with an injected failure).
    bool connect() {
        beast::error_code host_error, viewer_error;
        viewer_ws.async_accept([&](beast::error_code ec) { viewer_error = ec; });
        host_ws.async_handshake("localhost", "/api/host", [&](beast::error_code ec) {
            host_error = ec;
            if (ec) host_ws.next_layer().close();  // so that the viewer stops waiting
        });
        io.run_for(10s);
        io.restart();
        return !host_error && !viewer_error;
    }

    // Starts the session and the viewer's reader; `script` plays the viewer.
    void start(std::function<asio::awaitable<void>(Viewer&)> script) {
        script_ = std::move(script);  // the coroutine refers to the closure's captures
        session = std::make_unique<RemoteSession>(messages, cipher, writer, services, timeouts,
                                                  pool, photo_pool, events,
                                                  std::weak_ptr<SessionWorker>(), stopped);
        asio::co_spawn(io, session->capture(),
                       asio::bind_cancellation_slot(stop.slot(), [this](std::exception_ptr e) {
                           outcome = e;
                           // The worker leaves the connection after every session.
                           host_ws.next_layer().close();
                       }));
        if (viewer_reads) asio::co_spawn(io, viewer.read_all(), asio::detached);
        asio::co_spawn(io, script_(viewer), asio::detached);
    }

    // The fake keyboard types one key a step and asks for `pause` before the next.
    void type_slowly(std::chrono::milliseconds pause) {
        auto open_input = services.open_input;
        services.open_input = [this, open_input, pause] {
            auto facility = open_input();
            input->type_batch = 1;
            input->type_pause = pause;
            return facility;
        };
    }

    // Runs until everything has ended or `limit` has passed; false on the latter.
    bool run(std::chrono::steady_clock::duration limit = 30s) {
        io.run_for(limit);
        return io.stopped();
    }

    std::string failure() const {
        if (!outcome) return "still running";
        if (!*outcome) return "";
        try {
            std::rethrow_exception(*outcome);
        } catch (const std::exception& e) {
            return std::string("failed: ") + e.what();
        }
    }

    asio::io_context io;
    MemorySocket host_ws;
    MemorySocket viewer_ws;
    WebSocketMessages<MemorySocket> socket_messages{host_ws};
    OneWriteAtATime messages{socket_messages};
    crypto::Cipher cipher = session_cipher("host");
    PacketWriter writer{messages, cipher};
    SessionServices services;
    SessionTimeouts timeouts;
    asio::thread_pool pool{1};
    asio::thread_pool photo_pool{1};
    EventQueue events;
    std::atomic<bool> stopped{false};
    asio::cancellation_signal stop;
    test::FakeScreenCapture* screen = nullptr;  // owned by the session
    test::FakeInputFacility* input = nullptr;   // owned by the session
    Viewer viewer{viewer_ws};
    bool viewer_reads = true;  // false: a viewer that takes nothing in, not even a close
    std::optional<std::exception_ptr> outcome;  // set when capture has ended
    std::unique_ptr<RemoteSession> session;

  private:
    std::function<asio::awaitable<void>(Viewer&)> script_;
};

boost::json::object command(std::string_view text) {
    return boost::json::parse(text).as_object();
}

// Bounds only, however slow the machine: once the switch is answered, at most the frame that
// was on its way and then one per acknowledgement.
TEST(RemoteSession, FlowControlHoldsFramesUntilAcknowledged) {
    SessionRig rig;
    ASSERT_TRUE(rig.connect());
    rig.timeouts.frame_ack = 60s;
    rig.start([](Viewer& v) -> asio::awaitable<void> {
        co_await expect_soon([p = &v] { return p->frames >= 2; }, "frames flow at first");
        co_await v.send(command(R"({"action": "stream", "flow_control": true})"));
        // Answered in order: the switch has been read when the answer comes.
        co_await v.send(command(R"({"action": "quality", "mode": "sharp"})"));
        co_await expect_soon([p = &v] { return p->count("quality_settings") == 1; }, "no answer");
        const int switched = v.frames;
        co_await pause(1s);
        EXPECT_LE(v.frames, switched + 1) << "frames went out without an acknowledgement";

        const int before = v.frames;
        co_await v.send(command(R"({"action": "frame_ack"})"));
        co_await expect_soon([p = &v, before] { return p->frames > before; },
                             "the ack released nothing");
        co_await pause(700ms);
        EXPECT_LE(v.frames, switched + 2) << "one ack releases one frame";

        co_await v.send(command(R"({"action": "stream", "flow_control": false})"));
        co_await expect_soon([p = &v, switched] { return p->frames >= switched + 6; },
                             "frames flow again");
        co_await v.leave();
    });
    ASSERT_TRUE(rig.run());
    EXPECT_EQ(rig.failure(), "");
    EXPECT_FALSE(rig.viewer.open_failure);
    EXPECT_EQ(rig.viewer.messages.front().at("type"), "ready");
}

TEST(RemoteSession, UnacknowledgedFramesFollowAtTheAckLimit) {
    SessionRig rig;
    ASSERT_TRUE(rig.connect());
    rig.timeouts.frame_ack = 300ms;
    rig.start([](Viewer& v) -> asio::awaitable<void> {
        co_await v.send(command(R"({"action": "stream", "flow_control": true})"));
        co_await pause(300ms);
        const int before = v.frames;
        co_await expect_soon([p = &v, before] { return p->frames >= before + 3; },
                             "not reached in time");
        co_await v.leave();
    });
    ASSERT_TRUE(rig.run());
    EXPECT_EQ(rig.failure(), "");
}

// Typing a long text takes seconds (here it is held on after its first key); the viewer's
// acknowledgements are read meanwhile, so frames keep flowing under flow control, and input
// sent after the text waits for it.
TEST(RemoteSession, AcknowledgementsAreReadWhileALongTextIsTyped) {
    SessionRig rig;
    ASSERT_TRUE(rig.connect());
    rig.timeouts.frame_ack = 60s;
    rig.type_slowly(std::chrono::hours(1));
    auto typed = [rig = &rig] {
        int n = 0;
        for (const auto& line : rig->input->log) n += line.rfind("type ", 0) == 0;
        return n;
    };
    rig.start([r = &rig, typed](Viewer& v) -> asio::awaitable<void> {
        co_await v.send(command(R"({"action": "stream", "flow_control": true})"));
        co_await v.send(command(R"({"action": "text", "text": "abcdefghijklmnopqrst"})"));
        co_await v.send(command(R"({"action": "key", "key": "enter", "down": true})"));
        co_await expect_soon([typed] { return typed() == 1; }, "the text was not begun");
        for (int i = 0; i < 3; ++i) {
            const int before = v.frames;
            co_await v.send(command(R"({"action": "frame_ack"})"));
            co_await expect_soon([p = &v, before] { return p->frames > before; },
                                 "an acknowledgement waited for the typing");
        }
        EXPECT_EQ(typed(), 1);
        r->stopped = true;
        r->stop.emit(asio::cancellation_type::terminal);
    });
    ASSERT_TRUE(rig.run());
    const std::vector<std::string>& log = rig.input->log;
    EXPECT_EQ(std::find(log.begin(), log.end(), "press enter"), log.end())
        << "a key sent after the text went down before the text was typed";
}

// What the viewer sent just before leaving still happens, in order.
TEST(RemoteSession, CommandsSentBeforeLeavingAreCarriedOut) {
    SessionRig rig;
    ASSERT_TRUE(rig.connect());
    rig.type_slowly(50ms);
    rig.start([](Viewer& v) -> asio::awaitable<void> {
        co_await v.send(command(R"({"action": "text", "text": "xyz"})"));
        co_await v.send(command(R"({"action": "key", "key": "tab", "down": true})"));
        co_await v.leave();
    });
    ASSERT_TRUE(rig.run());
    EXPECT_EQ(rig.failure(), "");
    std::vector<std::string> log = rig.input->log;
    log.erase(std::remove_if(log.begin(), log.end(),
                             [](const std::string& line) { return line.starts_with("release"); }),
              log.end());
    EXPECT_EQ(log, (std::vector<std::string>{"type x", "type y", "type z", "press tab"}));
}

// Under a flood of slow text commands the receiver reads ahead of the one being typed by 16
// commands and no more: the 17th waits, and so does everything behind it, streaming commands
// included, until the queue has room (here: never, until the worker stops).
TEST(RemoteSession, AFloodOfTextsQueuesSixteenCommands) {
    SessionRig rig;
    ASSERT_TRUE(rig.connect());
    rig.type_slowly(std::chrono::hours(1));  // "ab" types its "a" and holds on
    auto logged = [rig = &rig](const std::string& line) {
        return std::count(rig->input->log.begin(), rig->input->log.end(), line);
    };
    rig.start([r = &rig, logged](Viewer& v) -> asio::awaitable<void> {
        co_await v.send(command(R"({"action": "text", "text": "ab"})"));
        co_await expect_soon([logged] { return logged("type a") == 1; }, "the text was not begun");
        for (int i = 0; i < 16; ++i) co_await v.send(command(R"({"action": "text", "text": "q"})"));
        co_await v.send(command(R"({"action": "quality", "mode": "data"})"));
        co_await expect_soon([p = &v] { return p->count("quality_settings") == 1; },
                             "16 queued commands held up the receiver");

        co_await v.send(command(R"({"action": "text", "text": "q"})"));  // the 17th
        co_await v.send(command(R"({"action": "quality", "mode": "sharp"})"));
        // Only a missing bound can fail this, however slow the machine.
        co_await pause(500ms);
        EXPECT_EQ(v.count("quality_settings"), 1) << "the receiver read past a full queue";
        EXPECT_EQ(logged("type b") + logged("type q"), 0) << "typed ahead of the text";
        r->stopped = true;
        r->stop.emit(asio::cancellation_type::terminal);
    });
    ASSERT_TRUE(rig.run()) << "the session did not end";
    EXPECT_EQ(rig.viewer.count("error"), 0) << "a stop is no failure to tell";
    EXPECT_EQ(std::count(rig.input->log.begin(), rig.input->log.end(), "type q"), 0)
        << "the queue was carried out after the stop";
}

struct Breaking {
    const char* name;
    // Sends what ends the session, with the viewer's cipher.
    std::function<asio::awaitable<void>(Viewer&)> send;
    const char* failure;            // nullptr: any failure
    bool connection_fails = false;  // the WebSocket itself fails: nothing can be told
};

const Breaking BREAKING[] = {
    {"FramePacket",
     [](Viewer& v) { return v.send_packet(v.cipher().pack('F', std::string_view("{}"))); },
     "failed: Invalid command"},
    {"OversizedPayload",
     [](Viewer& v) {
         return v.send_packet(v.cipher().pack('I', std::string(MAX_COMMAND + 1, ' ')));
     },
     "failed: Invalid command"},
    {"TextMessage",
     [](Viewer& v) {
         return v.send_packet(v.cipher().pack('I', std::string_view("{}")), /*text=*/true);
     },
     nullptr, true},
    {"NotAnObject",
     [](Viewer& v) { return v.send_packet(v.cipher().pack('I', std::string_view("[1]"))); },
     "failed: Invalid command: not a JSON object"},
    {"ActionNotText", [](Viewer& v) { return v.send(command(R"({"action": 5})")); },
     "failed: Invalid command: \"action\" is not text"},
    {"UnknownQuality",
     [](Viewer& v) { return v.send(command(R"({"action": "quality", "mode": "ultra"})")); },
     "failed: Unknown quality mode"},
    {"MoveWithoutPosition", [](Viewer& v) { return v.send(command(R"({"action": "move"})")); },
     nullptr},
    {"ReplayedCounter",
     [](Viewer& v) -> asio::awaitable<void> {
         crypto::Bytes packet = v.cipher().pack('I', std::string_view("{}"));
         co_await v.send_packet(packet);
         co_await v.send_packet(packet);
     },
     "failed: Replay or out-of-order packet"},
};

void PrintTo(const Breaking& breaking, std::ostream* out) {
    *out << breaking.name;
}

class FailingReceiver : public ::testing::TestWithParam<Breaking> {};

// With flow control on and no acknowledgement due for a minute, the stream loop is waiting:
// the receiver's failure must end the session at once, with that failure, and let go of keys.
TEST_P(FailingReceiver, EndsTheSessionAtOnce) {
    SessionRig rig;
    ASSERT_TRUE(rig.connect());
    rig.timeouts.frame_ack = 60s;
    const Breaking& breaking = GetParam();
    rig.start([&](Viewer& v) -> asio::awaitable<void> {
        co_await v.send(command(R"({"action": "key", "key": "shift", "down": true})"));
        co_await v.send(command(R"({"action": "stream", "flow_control": true})"));
        co_await expect_soon([p = &v] { return p->frames >= 1; }, "no frame");
        co_await pause(300ms);  // the stream loop waits for an acknowledgement now
        co_await breaking.send(v);
    });
    ASSERT_TRUE(rig.run(20s)) << "the session did not end";
    if (breaking.failure) {
        EXPECT_EQ(rig.failure(), breaking.failure);
    } else {
        EXPECT_TRUE(rig.failure().starts_with("failed: ")) << rig.failure();
    }
    ASSERT_TRUE(rig.input);
    EXPECT_TRUE(rig.input->keys_down().empty()) << "a key stayed down";
    if (breaking.connection_fails) return;
    ASSERT_EQ(rig.viewer.count("error"), 1) << "the viewer was not told";
    EXPECT_EQ(rig.viewer.messages.back().at("message"), rig.failure().substr(8).c_str());
}

INSTANTIATE_TEST_SUITE_P(Commands, FailingReceiver, ::testing::ValuesIn(BREAKING),
                         [](const auto& info) { return std::string(info.param.name); });

// Commands that fail where the queue carries them out, not in the receiver: the viewer must
// still hear why, in an "error" message before the connection ends, and the session ends with
// that failure.
const char* const FAILING_QUEUED[] = {
    R"({"action": "move", "x": 0.5})",
    R"({"action": "move", "x": null, "y": 0.5})",
    R"({"action": "move", "x": "left", "y": 0.5})",
    R"({"action": "key", "key": 65, "down": true})",
    R"({"action": "button", "x": 0.5, "y": 0.5, "button": ["left"], "down": true})",
    R"({"action": "scroll", "dy": null})",
};

class FailingQueuedCommand : public ::testing::TestWithParam<const char*> {};

TEST_P(FailingQueuedCommand, TellsTheViewerBeforeTheSessionEnds) {
    // Either way the stream loop may be at: waiting for an acknowledgement, or between frames.
    for (bool flow_control : {true, false}) {
        SCOPED_TRACE(flow_control ? "flow control" : "no flow control");
        SessionRig rig;
        ASSERT_TRUE(rig.connect());
        rig.timeouts.frame_ack = 60s;
        const std::string failing = GetParam();
        rig.start([&](Viewer& v) -> asio::awaitable<void> {
            co_await v.send(command(flow_control ? R"({"action": "stream", "flow_control": true})"
                                                 : R"({"action": "stream"})"));
            co_await expect_soon([p = &v] { return p->frames >= 1; }, "no frame");
            co_await v.send(command(failing));
        });
        ASSERT_TRUE(rig.run(20s)) << "the session did not end";
        const std::string failure = rig.failure();
        ASSERT_TRUE(failure.starts_with("failed: ")) << failure;
        EXPECT_FALSE(rig.viewer.open_failure);
        ASSERT_EQ(rig.viewer.count("error"), 1) << "the viewer was not told";
        const boost::json::object& last = rig.viewer.messages.back();
        EXPECT_EQ(last.at("type"), "error");
        EXPECT_EQ(last.at("message"), failure.substr(8).c_str());
        EXPECT_FALSE(last.at("message").as_string().empty());
        EXPECT_EQ(rig.viewer.close_code, 1000) << "the connection was dropped, not closed";
    }
}

INSTANTIATE_TEST_SUITE_P(Commands, FailingQueuedCommand, ::testing::ValuesIn(FAILING_QUEUED));

// The screen fails in the middle of the stream, with the receiver reading: the viewer hears why
// and then sees the connection closed, not dropped.
TEST(RemoteSession, AFailingStreamTellsTheViewerAndCloses) {
    SessionRig rig;
    ASSERT_TRUE(rig.connect());
    rig.start([r = &rig](Viewer& v) -> asio::awaitable<void> {
        co_await v.send(command(R"({"action": "stream"})"));
        co_await expect_soon([p = &v] { return p->frames >= 1; }, "no frame");
        r->screen->before_grab = [] { throw Error("Screen capture failed"); };
    });
    ASSERT_TRUE(rig.run(20s)) << "the session did not end";
    EXPECT_EQ(rig.failure(), "failed: Screen capture failed");
    ASSERT_EQ(rig.viewer.count("error"), 1) << "the viewer was not told";
    EXPECT_EQ(rig.viewer.messages.back().at("message"), "Screen capture failed");
    EXPECT_EQ(rig.viewer.close_code, 1000) << "the connection was dropped, not closed";
}

// A queued command fails while a frame is being encoded, past the stream loop's check at the
// start of its pass: its wake-up finds nobody waiting, yet the loop must not then wait for an
// acknowledgement (a minute here) before it ends the session.
TEST(RemoteSession, AQueuedFailureDuringAFrameIsNotLost) {
    SessionRig rig;
    ASSERT_TRUE(rig.connect());
    rig.timeouts.frame_ack = 60s;
    std::promise<void> release;
    rig.start([r = &rig, &release](Viewer& v) -> asio::awaitable<void> {
        co_await v.send(command(R"({"action": "stream", "flow_control": true})"));
        co_await expect_soon([p = &v] { return p->frames >= 1; }, "no frame");
        // The next frame's encoding waits behind this on the single pool thread.
        asio::post(r->pool, [done = release.get_future().share()] { done.wait(); });
        co_await v.send(command(R"({"action": "frame_ack"})"));
        co_await expect_soon([s = r->screen] { return s->grabs >= 2; }, "no second grab");
        co_await v.send(command(R"({"action": "move", "x": 0.5})"));
        co_await pause(300ms);  // the queue fails it meanwhile
        release.set_value();
    });
    ASSERT_TRUE(rig.run(20s)) << "the failure waited for an acknowledgement";
    EXPECT_TRUE(rig.failure().starts_with("failed: ")) << rig.failure();
    EXPECT_EQ(rig.viewer.count("error"), 1) << "the viewer was not told";
    EXPECT_EQ(rig.viewer.close_code, 1000);
}

// A viewer that never answers the close (it reads nothing at all) must not keep the session,
// and so the worker's next attempt, waiting: the closing handshake gives up by its own limit.
TEST(RemoteSession, AViewerThatNeverAnswersTheCloseDoesNotHoldTheEnd) {
    SessionRig rig;
    ASSERT_TRUE(rig.connect());
    rig.timeouts.frame_ack = 60s;
    rig.viewer_reads = false;
    rig.start([](Viewer& v) -> asio::awaitable<void> {
        co_await v.send(command(R"({"action": "stream"})"));
        co_await v.send(command(R"({"action": "move", "x": 0.5})"));
    });
    ASSERT_TRUE(rig.run(20s)) << "the session waited for the viewer's answer";
    EXPECT_TRUE(rig.failure().starts_with("failed: ")) << rig.failure();
}

// A failure before the first frame (here the permission check) is told too, cut to 700
// characters, not bytes; a stop is no failure and tells nothing.
TEST(RemoteSession, TellsTheFirst700CharactersOfAFailure) {
    std::string long_text;
    for (int i = 0; i < 1000; ++i) long_text += "é";
    SessionRig rig;
    ASSERT_TRUE(rig.connect());
    rig.services.permission_error = [long_text] { return long_text; };
    rig.start([](Viewer&) -> asio::awaitable<void> { co_return; });
    ASSERT_TRUE(rig.run(20s)) << "the session did not end";
    EXPECT_EQ(rig.failure(), "failed: " + long_text);
    ASSERT_EQ(rig.viewer.messages.size(), 1u);
    EXPECT_EQ(rig.viewer.messages[0].at("type"), "error");
    EXPECT_EQ(rig.viewer.messages[0].at("message"), long_text.substr(0, 2 * 700).c_str());

    SessionRig stopping;
    ASSERT_TRUE(stopping.connect());
    stopping.start([r = &stopping](Viewer& v) -> asio::awaitable<void> {
        co_await expect_soon([p = &v] { return p->frames >= 1; }, "no frame");
        r->stopped = true;
        r->stop.emit(asio::cancellation_type::terminal);
    });
    ASSERT_TRUE(stopping.run(20s)) << "the session did not end";
    EXPECT_EQ(stopping.viewer.count("error"), 0);
}

// Replies, frames and cursor reports are sealed by different tasks; a write that takes many
// turns of the loop (64 bytes at a time) gives them every chance to overtake each other.
TEST(RemoteSession, PacketsLeaveInCounterOrder) {
    SessionRig rig(nullptr, 640, 480);
    ASSERT_TRUE(rig.connect());
    rig.host_ws.next_layer().write_size(64);
    constexpr int REPLIES = 60;
    rig.start([](Viewer& v) -> asio::awaitable<void> {
        for (int i = 0; i < REPLIES; ++i) {
            co_await v.send(command(i % 2 ? R"({"action": "quality", "mode": "data"})"
                                          : R"({"action": "quality", "mode": "sharp"})"));
            co_await pause(10ms);  // spread over several frames
        }
        co_await expect_soon([p = &v] { return p->count("quality_settings") == REPLIES; },
                             "not reached in time");
        co_await expect_soon([p = &v] { return p->frames >= 3; }, "not reached in time");
        co_await v.leave();
    });
    ASSERT_TRUE(rig.run());
    EXPECT_EQ(rig.failure(), "");
    EXPECT_FALSE(rig.viewer.open_failure) << *rig.viewer.open_failure;
    int answered = 0;
    for (const auto& message : rig.viewer.messages) {
        if (message.at("type") != "quality_settings") continue;
        EXPECT_EQ(message.at("mode"), answered++ % 2 ? "data" : "sharp");
    }
    EXPECT_GT(rig.viewer.count("cursor"), 0);
}

// Every I/O step of the host's end of a whole session fails once: the session ends with a
// failure, lets go of what it holds and leaves nothing pending (and, under ASan, nothing
// leaked). The run with no failure left to inject ends normally.
TEST(RemoteSession, EveryFailingStepEndsTheSessionCleanly) {
    bool clean_run = false;
    for (std::size_t n = 0; n < 400 && !clean_run; ++n) {
        SCOPED_TRACE("failing step " + std::to_string(n));
        beast::test::fail_count fail(n);
        SessionRig rig(&fail);
        if (!rig.connect()) continue;
        rig.timeouts.frame_ack = 60s;
        rig.start([](Viewer& v) -> asio::awaitable<void> {
            co_await v.send(command(R"({"action": "key", "key": "shift", "down": true})"));
            co_await v.send(command(R"({"action": "quality", "mode": "fullhd"})"));
            co_await v.send(command(R"({"action": "stream", "flow_control": true})"));
            co_await until([p = &v] { return p->frames >= 1 || p->ended; });
            co_await v.send(command(R"({"action": "frame_ack"})"));
            co_await until([p = &v] { return p->frames >= 2 || p->ended; });
            co_await v.leave();
        });
        ASSERT_TRUE(rig.run(20s)) << "the session hung";
        ASSERT_TRUE(rig.outcome.has_value());
        ASSERT_TRUE(rig.input);
        EXPECT_TRUE(rig.input->keys_down().empty()) << "a key stayed down";
        clean_run = rig.failure().empty();
    }
    EXPECT_TRUE(clean_run) << "no run without an injected failure";
}

// A transport that gives up a pending read only a few turns of the loop after cancel() and
// ignores cancellation slots, as a read that is not at a cancellation point does. Writes
// succeed at once.
class SlowToCancel : public MessageStream {
  public:
    explicit SlowToCancel(asio::io_context& io) : io_(io), gate_(io) {
        gate_.expires_at(asio::steady_timer::time_point::max());
    }

    asio::any_io_executor get_executor() override { return io_.get_executor(); }

    asio::awaitable<Incoming> read(beast::flat_buffer&) override {
        co_await gate_.async_wait(asio::bind_cancellation_slot(
            asio::cancellation_slot(), asio::as_tuple(asio::use_awaitable)));
        read_ended = true;
        co_return Incoming{asio::error::operation_aborted};
    }

    asio::awaitable<void> write(crypto::ByteView, bool) override { co_return; }
    asio::awaitable<void> close(websocket::close_code) override { co_return; }

    void cancel() override {
        asio::post(io_, [this] { asio::post(io_, [this] { gate_.cancel(); }); });
    }

    bool read_ended = false;

  private:
    asio::io_context& io_;
    asio::steady_timer gate_;
};

// The worker stops while the session is cleaning up: a second cancellation lands while the
// clean-up waits for the receiver. The session may end only after its receiver has; otherwise
// the receiver's completion runs on a destroyed session.
TEST(RemoteSession, CleanUpWaitsForTheReceiverWhateverIsCancelled) {
    asio::io_context io;
    SlowToCancel stream(io);
    crypto::Cipher cipher = session_cipher("host");
    PacketWriter writer(stream, cipher);
    SessionServices services;
    services.permission_error = [] { return std::string(); };
    services.open_screen = [] { return std::make_unique<test::FakeScreenCapture>(); };
    services.open_input = [] { return std::make_unique<test::FakeInputFacility>(); };
    services.os = Os::other;
    SessionTimeouts timeouts;
    asio::thread_pool pool(1);
    asio::thread_pool photo_pool(1);
    EventQueue events;
    std::atomic<bool> stopped{false};
    asio::cancellation_signal stop;

    std::optional<bool> receiver_ended_first;
    // The session lives in the coroutine, as in the worker, and dies when capture returns.
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            RemoteSession session(stream, cipher, writer, services, timeouts, pool, photo_pool,
                                  events, {}, stopped);
            co_await session.capture();
        },
        asio::bind_cancellation_slot(
            stop.slot(), [&](std::exception_ptr) { receiver_ended_first = stream.read_ended; }));
    asio::steady_timer later(io, 300ms);
    later.async_wait([&](boost::system::error_code) {
        stopped = true;
        stop.emit(asio::cancellation_type::terminal);
        // Lands once the clean-up has begun to wait for the receiver.
        asio::post(io, [&] { stop.emit(asio::cancellation_type::terminal); });
    });
    io.run_for(20s);
    pool.join();
    ASSERT_TRUE(io.stopped()) << "the session did not end";
    ASSERT_TRUE(receiver_ended_first.has_value());
    EXPECT_TRUE(*receiver_ended_first) << "the session ended before its receiver";
}

}  // namespace
}  // namespace vvd
