#include <unistd.h>

#include <QApplication>
#include <QIcon>
#include <QSocketNotifier>
#include <csignal>
#include <filesystem>
#include <iostream>

#include "app/controller.h"
#include "app/main_window.h"
#include "app/qt_scheduler.h"
#include "app/toolkit.h"
#include "core/process_paths.h"

namespace vvd {
namespace {

int quit_pipe[2] = {-1, -1};

void on_terminate(int) {
    char byte = 1;
    [[maybe_unused]] auto written = ::write(quit_pipe[1], &byte, 1);
}

class QtToolkit : public Toolkit {
  public:
    QtToolkit(int& argc, char** argv) : application_(argc, argv) {
        try {
            std::filesystem::path icon = program_directory() / "web" / "icon192.png";
            std::error_code ec;
            if (std::filesystem::exists(icon, ec))
                QApplication::setWindowIcon(QIcon(QString::fromStdString(icon.string())));
        } catch (const std::exception& failure) {
            std::cerr << "No window icon: " << failure.what() << "\n";
        }
    }

    View& view() override { return window_; }
    Scheduler& scheduler() override { return scheduler_; }
    void show() override { window_.show(); }

    // A termination request (log-out, a service manager) quits like the window's Quit button:
    // the worker is asked to stop and the window goes 400 ms later.
    void quit_on_terminate(App& app) override {
        if (::pipe(quit_pipe) != 0) return;
        auto* notifier = new QSocketNotifier(quit_pipe[0], QSocketNotifier::Read, &window_);
        QObject::connect(notifier, &QSocketNotifier::activated, &window_, [&app, notifier] {
            char byte;
            [[maybe_unused]] auto got = ::read(quit_pipe[0], &byte, 1);
            notifier->setEnabled(false);
            app.quit_app();
        });
        std::signal(SIGTERM, on_terminate);
    }

    void process_pending() override { QApplication::processEvents(QEventLoop::AllEvents); }
    std::string title() override { return window_.windowTitle().toStdString(); }
    void hide() override { window_.hide(); }
    void run() override { QApplication::exec(); }

  private:
    QApplication application_;
    QtScheduler scheduler_;
    MainWindow window_;
};

}  // namespace

std::unique_ptr<Toolkit> make_toolkit(int& argc, char** argv) {
    return std::make_unique<QtToolkit>(argc, argv);
}

}  // namespace vvd
