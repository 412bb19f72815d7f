#pragma once

#include <atomic>
#include <memory>

#include "core/event_queue.h"
#include "core/session_worker.h"

namespace vvd::test {

// A worker that does nothing by itself; the test posts its events. Fails the test on a second
// `run` (the controller must start each worker once).
class FakeSessionWorker : public SessionWorker {
  public:
    explicit FakeSessionWorker(std::shared_ptr<EventQueue> events) : events(std::move(events)) {}
    void run() override { ++runs; }
    void stop() override { ++stops; }
    bool busy() const override { return is_busy; }
    // What the real worker does last.
    void finish() { events->post(StoppedEvent{}); }

    std::shared_ptr<EventQueue> events;
    int runs = 0;
    int stops = 0;
    bool is_busy = false;
};

}  // namespace vvd::test
