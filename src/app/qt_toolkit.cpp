/*
 * Implements Toolkit with one QApplication, one scheduler and one window. make_toolkit()
 * constructs them all; the caller then shows the window, hooks up termination and runs the loop.
 * The order of the members fixes the order in which they are built and torn down.
 */
#include <QApplication>
#include <QIcon>
#include <QSocketNotifier>
#include <filesystem>
#include <iostream>
#include <memory>

#include "app/controller.h"
#include "app/main_window.h"
#include "app/qt_scheduler.h"
#include "app/toolkit.h"
#include "core/process_paths.h"
#include "platform/display_threads/display_threads.h"
#include "platform/termination/termination.h"

namespace vvd {
namespace {

// Constructed before the application, which opens the display.
struct DisplayThreads {
    DisplayThreads() { enable_display_threads(); }
};

class QtToolkit : public Toolkit {
  public:
    QtToolkit(int& argc, char** argv) : application_(argc, argv) {
        try {
            std::filesystem::path icon = program_directory() / "web" / "icon192.png";
            std::error_code ec;
            // With `ec` a failed lookup counts as a missing icon; the program runs without one
            // either way.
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
        try {
            termination_ = watch_termination();
        } catch (const std::exception& failure) {
            std::cerr << "A termination request will end the program at once: " << failure.what()
                      << "\n";
            // Without a watch there is no descriptor to listen on, so the notifier is left out.
            return;
        }
        // A child of the window, so it is deleted with it and before the watch whose descriptor it
        // uses.
        auto* notifier =
            new QSocketNotifier(termination_->descriptor(), QSocketNotifier::Read, &window_);
        QObject::connect(notifier, &QSocketNotifier::activated, &window_, [this, &app, notifier] {
            // Waking up is not enough: only a request actually taken leads to quitting.
            if (!termination_->take()) return;
            // Switched off so that further requests do not call quit_app() again.
            notifier->setEnabled(false);
            app.quit_app();
        });
    }

    void process_pending() override { QApplication::processEvents(QEventLoop::AllEvents); }
    std::string title() override { return window_.windowTitle().toStdString(); }
    void hide() override { window_.hide(); }
    void run() override { QApplication::exec(); }

  private:
    // Members are built from top to bottom and destroyed in reverse: thread support precedes the
    // display, and the window and timers go before the application they depend on.
    DisplayThreads display_threads_;
    QApplication application_;
    // Outlives the window, which holds its notifier.
    std::unique_ptr<TerminationWatch> termination_;
    QtScheduler scheduler_;
    MainWindow window_;
};

}  // namespace

std::unique_ptr<Toolkit> make_toolkit(int& argc, char** argv) {
    return std::make_unique<QtToolkit>(argc, argv);
}

}  // namespace vvd
