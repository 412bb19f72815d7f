#include "session/host.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "account/test_https_server.h"
#include "account/tls.h"
#include "core/json_writer.h"
#include "fakes/fake_input_facility.h"
#include "fakes/fake_screen_capture.h"
#include "loopback_service.h"

namespace vvd {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

constexpr char SECRET[] = "NDy-sYscCogBD-9ldehqmaOARjeDFhxvTqSs_tmrwII";

struct NoKeepAwake : KeepAwake {};

bool starts_with(const std::string& text, const std::string& prefix) {
    return text.rfind(prefix, 0) == 0;
}

// A Host on its own thread against a loopback service, with a fake screen and input. The test
// thread reads the worker's events as the controller would.
class HostTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!test::have_certificates())
            GTEST_SKIP() << "no development certificates (scripts/setup)";
    }

    void TearDown() override {
        if (!host_) return;
        host_->stop();
        if (!wait_for("stopped", 20s)) ADD_FAILURE() << "the worker did not stop";
        thread_.join();
    }

    HostTimeouts short_timeouts() {
        HostTimeouts timeouts;
        // A ping after 1 s of silence: far less than production's, yet room enough for a
        // loaded machine to answer it.
        timeouts.idle = 2s;
        timeouts.retry = 100ms;
        return timeouts;
    }

    void start(const std::string& origin, HostTimeouts timeouts) {
        HostSettings settings;
        settings.server = origin;
        settings.tls = [] { return tls(test::ca_file()); };
        settings.keep_awake = [] { return std::make_unique<NoKeepAwake>(); };
        settings.session.permission_error = [] { return std::string(); };
        settings.session.open_screen = [this] {
            auto screen = std::make_unique<test::FakeScreenCapture>();
            screen->before_grab = [this] {
                if (before_grab_) before_grab_();
            };
            return screen;
        };
        settings.session.open_input = [] { return std::make_unique<test::FakeInputFacility>(); };
        settings.session.os = Os::other;
        settings.timeouts = timeouts;
        host_ = std::make_shared<Host>(
            boost::json::object{{"id", "d1"}, {"token", "t"}, {"secret", SECRET}}, events_,
            std::move(settings));
        thread_ = std::thread([host = host_] { host->run(); });
    }

    // Takes events until one of `kind` whose text passes `match` arrives; every event taken is
    // kept in seen_.
    std::optional<ControllerEvent> wait_for(
        const std::string& kind, std::chrono::steady_clock::duration limit,
        const std::function<bool(const std::string&)>& match = [](const std::string&) {
            return true;
        }) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            while (auto event = events_->try_take()) {
                seen_.push_back(*event);
                auto* status = std::get_if<StatusEvent>(&*event);
                std::string text = status ? status->text : "";
                if (kind_of(*event) == kind && match(text)) return event;
            }
            std::this_thread::sleep_for(10ms);
        }
        return std::nullopt;
    }

    std::optional<ControllerEvent> wait_status(const std::string& prefix,
                                               std::chrono::steady_clock::duration limit) {
        return wait_for("status", limit,
                        [&](const std::string& text) { return starts_with(text, prefix); });
    }

    std::vector<std::string> statuses() const {
        std::vector<std::string> out;
        for (const auto& event : seen_) {
            if (auto* status = std::get_if<StatusEvent>(&event)) out.push_back(status->text);
        }
        return out;
    }

    std::shared_ptr<EventQueue> events_ = std::make_shared<EventQueue>();
    std::shared_ptr<Host> host_;
    std::thread thread_;
    std::vector<ControllerEvent> seen_;
    std::function<void()> before_grab_;  // set before start; runs on the worker thread
};

asio::awaitable<void> online_then_wait(test::ServiceSocket& ws) {
    co_await test::send_text(ws, R"({"type": "online"})");
    co_await test::drain(ws);
}

// The first connection is paired with a viewer that watches the stream; later ones only wait.
test::LoopbackService::Script session_once(std::atomic<int>& sessions) {
    return [&sessions](test::ServiceSocket& ws) -> asio::awaitable<void> {
        co_await test::send_text(ws, R"({"type": "online"})");
        if (sessions++ > 0) {
            co_await test::drain(ws);
            co_return;
        }
        co_await test::send_text(ws, R"({"type": "paired", "session": "s-1"})");
        co_await test::viewer_handshake(ws, "s-1", SECRET);
        co_await test::drain(ws);
    };
}

// How the viewer of `failing_queued_command` saw its session end.
struct Ending {
    std::atomic<bool> told{false};   // an "error" message came
    std::atomic<int> close_code{0};  // the close that followed it
};

// The first connection is paired with a viewer whose command fails in the host's queue; it
// either answers the host's close or, from the "error" message on, takes nothing in.
test::LoopbackService::Script failing_queued_command(std::atomic<int>& sessions, Ending& ending,
                                                     bool answers_close) {
    return [&sessions, &ending, answers_close](test::ServiceSocket& ws) -> asio::awaitable<void> {
        co_await test::send_text(ws, R"({"type": "online"})");
        if (sessions++ > 0) {
            co_await test::drain(ws);
            co_return;
        }
        co_await test::send_text(ws, R"({"type": "paired", "session": "s-1"})");
        // Named, not temporaries: g++ 12 mishandles array temporaries around a co_await.
        const boost::json::value session = "s-1";
        const std::string secret = SECRET;
        crypto::Cipher viewer = co_await test::viewer_handshake(ws, session, secret);
        const boost::json::object move{{"action", "move"}, {"x", 0.5}};
        co_await test::send_command(ws, viewer, move);
        for (;;) {
            crypto::Record record = co_await test::read_packet(ws, viewer);
            if (record.kind != 'J') continue;
            boost::json::value message = boost::json::parse(std::string_view(
                reinterpret_cast<const char*>(record.payload.data()), record.payload.size()));
            if (message.at("type") == "error") break;
        }
        ending.told = true;
        if (!answers_close) {
            asio::steady_timer never(co_await asio::this_coro::executor, 1h);
            co_await never.async_wait(asio::as_tuple(asio::use_awaitable));
            co_return;
        }
        boost::beast::flat_buffer buffer;
        auto [ec, n] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
        ending.close_code = ec == boost::beast::websocket::error::closed ? ws.reason().code : 1006;
    };
}

class FailingSessionTest : public HostTest, public ::testing::WithParamInterface<bool> {};

// Over real TLS: the viewer hears why and then sees the connection closed, not dropped; a
// viewer that never answers the close holds up neither the status nor the next attempt.
TEST_P(FailingSessionTest, ClosesAfterTellingTheViewer) {
    const bool answers_close = GetParam();
    std::atomic<int> sessions{0};
    Ending ending;
    test::LoopbackService service(failing_queued_command(sessions, ending, answers_close));
    start(service.origin(), short_timeouts());
    ASSERT_TRUE(wait_status("Connection ended: ", 20s)) << "the session did not end";
    EXPECT_TRUE(ending.told) << "the viewer was not told";
    EXPECT_TRUE(wait_status("ONLINE", 20s)) << "no new attempt";
    if (!answers_close) return;
    for (int i = 0; i < 2000 && ending.close_code == 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(ending.close_code, 1000);
}

INSTANTIATE_TEST_SUITE_P(Viewers, FailingSessionTest, ::testing::Values(true, false),
                         [](const auto& info) {
                             return std::string(info.param ? "Answering" : "Silent");
                         });

struct DropPhase {
    const char* name;
    const char* reached;  // the status that shows the phase has begun
    bool in_session;
};

class DroppedConnectionTest : public HostTest, public ::testing::WithParamInterface<DropPhase> {};

TEST_P(DroppedConnectionTest, EndsTheAttemptAndIsRetried) {
    const DropPhase& phase = GetParam();
    std::atomic<int> sessions{0};
    test::LoopbackService service(phase.in_session
                                      ? session_once(sessions)
                                      : test::LoopbackService::Script(online_then_wait));
    test::SilentProxy proxy(service.port());
    start(proxy.origin(), short_timeouts());
    ASSERT_TRUE(wait_status(phase.reached, 20s));

    // A peer that answers the pings keeps the connection through many idle periods.
    std::this_thread::sleep_for(6s);
    ASSERT_FALSE(wait_status("Connection ended", 0s)) << statuses().back();

    proxy.silence();
    auto ended = wait_status("Connection ended: ", 20s);
    ASSERT_TRUE(ended) << "the dropped connection went unnoticed";
    std::string text = std::get<StatusEvent>(*ended).text;
    EXPECT_TRUE(text.ends_with(". Retrying in 4 seconds.")) << text;
    EXPECT_TRUE(wait_status("ONLINE", 20s)) << "no new attempt";
    EXPECT_EQ(service.connections(), 2);
}

INSTANTIATE_TEST_SUITE_P(Phases, DroppedConnectionTest,
                         ::testing::Values(DropPhase{"WaitingForAViewer", "ONLINE", false},
                                           DropPhase{"InASession", "CONNECTED", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(HostTest, StopAfterTheWorkerEndedLetsItGo) {
    // The service refuses the device for good: the worker ends by itself.
    test::TestHttpsServer service([](const test::ReceivedRequest&) {
        test::Reply refused;
        refused.status = 401;
        return refused;
    });
    start(service.origin(), short_timeouts());
    ASSERT_TRUE(wait_status("Access revoked", 20s));
    ASSERT_TRUE(wait_for("stopped", 20s));
    thread_.join();

    std::weak_ptr<Host> weak = host_;
    host_->stop();
    host_->stop();
    host_.reset();
    EXPECT_TRUE(weak.expired()) << "a stop posted onto the ended loop keeps the worker alive";
}

}  // namespace
}  // namespace vvd
