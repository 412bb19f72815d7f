#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>

#include "app/controller.h"
#include "core/error.h"
#include "fakes/fake_credential_store.h"
#include "fakes/fake_scheduler.h"
#include "fakes/fake_session_worker.h"
#include "fakes/fake_view.h"
#include "remote/clipboard_bridge.h"
#include "support/test_paths.h"

namespace vvd {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// The worker's side runs on a real event loop; the UI side is the controller's pump.
class ClipboardBridgeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        store_->entries[{"Direvevuvu2", "device"}] =
            R"({"id": "d1", "token": "t", "secret": "s", "email": "e", "name": "n"})";
        app_ = std::make_unique<App>(AppDeps{
            .view = view_,
            .scheduler = scheduler_,
            .store = store_,
            .make_worker =
                [this](const boost::json::object&, std::shared_ptr<EventQueue> events) {
                    worker_ = std::make_shared<test::FakeSessionWorker>(events);
                    return worker_;
                },
            .spawn = [](std::function<void()> job) { job(); },
            .permission_error = [] { return std::string(); },
            .request_permissions = [] {},
            .api = nullptr,  // the clipboard never reaches the service
            .data_dir = test::make_temp_dir("data"),
            .server = "https://service.test",
            .os = Os::other,
        });
        scheduler_.advance(200ms);
        ASSERT_TRUE(worker_);
    }

    // Starts a request as the session would, from `worker`, and returns its eventual outcome.
    void ask(std::shared_ptr<SessionWorker> worker, std::string action, std::string text,
             std::chrono::milliseconds limit = 2s) {
        asio::co_spawn(
            loop_,
            [this, worker, action, text, limit]() -> asio::awaitable<void> {
                try {
                    result_ =
                        co_await request_clipboard(*app_->events(), worker, action, text, limit);
                } catch (const std::exception& failure) {
                    failure_ = failure.what();
                }
            },
            asio::detached);
        loop_.poll();
    }

    // One pump pass on the UI side, then the worker's loop takes the answer.
    void pump_and_finish() {
        scheduler_.advance(100ms);
        loop_.run_for(3s);
    }

    test::FakeView view_;
    test::FakeScheduler scheduler_;
    std::shared_ptr<test::FakeCredentialStore> store_ =
        std::make_shared<test::FakeCredentialStore>();
    std::shared_ptr<test::FakeSessionWorker> worker_;
    std::unique_ptr<App> app_;
    asio::io_context loop_;
    std::optional<std::string> result_;
    std::optional<std::string> failure_;
};

TEST_F(ClipboardBridgeTest, SetThenGetGoThroughTheUiClipboard) {
    ask(worker_, "clipboard_set", "h\xC3\xA9llo");
    pump_and_finish();
    EXPECT_EQ(result_, "");
    EXPECT_EQ(view_.clipboard, "h\xC3\xA9llo");

    loop_.restart();
    result_.reset();
    ask(worker_, "clipboard_get", "");
    pump_and_finish();
    EXPECT_EQ(result_, "h\xC3\xA9llo");
}

TEST_F(ClipboardBridgeTest, UiFailuresComeBackAsTheirText) {
    ask(worker_, "clipboard_get", "");
    pump_and_finish();
    EXPECT_EQ(failure_, "The clipboard holds no text");

    loop_.restart();
    failure_.reset();
    view_.clipboard = std::string(8001, 'x');
    ask(worker_, "clipboard_get", "");
    pump_and_finish();
    EXPECT_EQ(failure_, "Clipboard limit is 8000 characters");
}

TEST_F(ClipboardBridgeTest, TimeOutHasAnEmptyTextAndTheLateRequestIsDropped) {
    ask(worker_, "clipboard_set", "late", 50ms);
    loop_.run_for(1s);  // the UI thread does not pump in time
    EXPECT_EQ(failure_, "");
    scheduler_.advance(100ms);
    EXPECT_FALSE(view_.clipboard.has_value())
        << "a request nobody waits for leaves the clipboard alone";
}

TEST_F(ClipboardBridgeTest, RequestOfAReplacedWorkerIsDropped) {
    auto stale = std::make_shared<test::FakeSessionWorker>(app_->events());
    ask(stale, "clipboard_set", "from an old session", 300ms);
    scheduler_.advance(100ms);
    loop_.run_for(1s);
    EXPECT_FALSE(view_.clipboard.has_value());
    EXPECT_EQ(failure_, "");
}

// A worker that owns its event loop, as the real one does: a completion left in that loop's queue
// must not keep the worker, and so the loop and the completion, alive.
class LoopOwningWorker : public SessionWorker {
  public:
    void run() override {}
    void stop() override {}
    bool busy() const override { return false; }
    asio::io_context loop;
};

class TextOnlyClipboard : public TextClipboard {
  public:
    std::string clipboard_text() override { return "late"; }
    void set_clipboard_text(const std::string&) override {}
};

TEST(ClipboardBridgeLifetime, LateAnswerToAnEndedWorkerLetsItGo) {
    EventQueue events;
    auto worker = std::make_shared<LoopOwningWorker>();
    std::weak_ptr<LoopOwningWorker> weak = worker;
    asio::co_spawn(
        worker->loop,
        [&events, weak]() -> asio::awaitable<void> {
            try {
                co_await request_clipboard(events, weak.lock(), "clipboard_get", "", 50ms);
            } catch (const Timeout&) {
            }
        },
        asio::detached);
    worker->loop.run();  // the wait times out and the loop ends

    auto event = events.try_take();
    ASSERT_TRUE(event);
    auto request = std::get<ClipboardEvent>(*event).request;
    EXPECT_TRUE(asked_by(*request, worker));
    TextOnlyClipboard clipboard;
    serve_clipboard_request(request, clipboard);  // the UI thread answers after all

    request.reset();
    event.reset();
    worker.reset();
    EXPECT_TRUE(weak.expired()) << "the answer queued on the ended loop keeps the worker alive";
}

TEST(ClipboardBridgeLifetime, OnlyTheCurrentLiveWorkerIsServed) {
    asio::io_context loop;
    auto worker = std::make_shared<LoopOwningWorker>();
    auto other = std::make_shared<LoopOwningWorker>();
    auto handle = std::make_shared<ClipboardCompletion>(loop.get_executor());
    ClipboardRequest request{worker, "clipboard_get", "", handle, loop.get_executor()};
    EXPECT_TRUE(asked_by(request, worker));
    EXPECT_FALSE(asked_by(request, other));
    EXPECT_FALSE(asked_by(request, nullptr));
    worker.reset();
    EXPECT_FALSE(asked_by(request, nullptr)) << "an ended worker is no worker at all";
}

TEST(ClipboardCompletion, OnlyTheFirstOutcomeCounts) {
    asio::io_context loop;
    ClipboardCompletion handle(loop.get_executor());
    complete(handle, "first");
    fail(handle, "second");
    complete(handle, "third");
    EXPECT_TRUE(handle.done);
    EXPECT_EQ(handle.result, "first");
    EXPECT_FALSE(handle.failure.has_value());
}

}  // namespace
}  // namespace vvd
