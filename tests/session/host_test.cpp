#include "session/host.h"

#include <gtest/gtest.h>

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/use_awaitable.hpp>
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
