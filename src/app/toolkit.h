#pragma once

#include <memory>
#include <string>

#include "app/scheduler.h"
#include "app/view.h"

namespace vvd {

class App;

// The window toolkit under the entry: Qt on Linux and macOS, native Win32 on Windows. Created
// once on the main thread, which it makes the UI thread.
class Toolkit {
  public:
    virtual ~Toolkit() = default;
    virtual View& view() = 0;
    virtual Scheduler& scheduler() = 0;
    virtual void show() = 0;
    // From now on a request of the system to end the process quits like the Quit button.
    virtual void quit_on_terminate(App& app) = 0;
    // One pass of the pending UI work, without entering the loop (the smoke test).
    virtual void process_pending() = 0;
    virtual std::string title() = 0;
    virtual void hide() = 0;
    // Until the window is destroyed.
    virtual void run() = 0;
};

// `argc` and `argv` must outlive the toolkit.
std::unique_ptr<Toolkit> make_toolkit(int& argc, char** argv);

}  // namespace vvd
