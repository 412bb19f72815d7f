#include <cstdint>
#include <span>

#include "app/controller.h"
#include "app/toolkit.h"
#include "app/win32_scheduler.h"
#include "app/win32_window.h"
#include "platform/resources/resources.h"

namespace vvd {
namespace {

class Win32Toolkit : public Toolkit {
  public:
    Win32Toolkit() {
        // A missing or unreadable icon leaves the system's default.
        if (std::optional<std::string_view> png = embedded_resource(Resource::icon_png)) {
            window_.set_icon_png(
                std::span(reinterpret_cast<const std::uint8_t*>(png->data()), png->size()));
        }
    }

    View& view() override { return window_; }
    Scheduler& scheduler() override { return scheduler_; }
    void show() override { window_.show(); }
    // The end of the Windows session reaches a window program as window messages only.
    void quit_on_terminate(App& app) override {
        window_.on_session_end([&app] { app.end_session(); });
    }
    void process_pending() override { pump_pending_messages(); }
    std::string title() override { return window_.title(); }
    void hide() override { window_.hide(); }
    void run() override { run_message_loop(); }

  private:
    Win32Scheduler scheduler_;
    Win32Window window_;
};

}  // namespace

std::unique_ptr<Toolkit> make_toolkit(int&, char**) {
    return std::make_unique<Win32Toolkit>();
}

}  // namespace vvd
