#pragma once

#include <QObject>
#include <map>

#include "app/scheduler.h"

class QTimer;

namespace vvd {

// Single-shot QTimers owned by one QObject. UI thread only. A callback that throws is reported
// on standard error and the UI loop goes on.
class QtScheduler : public Scheduler {
  public:
    QtScheduler();
    ~QtScheduler() override;
    Handle after(std::chrono::milliseconds delay, std::function<void()> callback) override;
    void cancel(Handle handle) override;

  private:
    QObject owner_;
    std::map<Handle, QTimer*> timers_;
    Handle next_ = 1;
};

}  // namespace vvd
