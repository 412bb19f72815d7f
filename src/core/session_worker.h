#pragma once

namespace vvd {

// What the controller needs of a session worker. `run` is the body of the worker's own thread;
// `stop` and `busy` may be called from any thread.
class SessionWorker {
  public:
    virtual ~SessionWorker() = default;
    virtual void run() = 0;
    virtual void stop() = 0;
    virtual bool busy() const = 0;
};

}  // namespace vvd
