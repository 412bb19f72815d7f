#include "app/main_window.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <memory>
#include <string>

namespace vvd {
namespace {

// The window needs a toolkit application; the offscreen platform keeps it off every display.
class MainWindowTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        static int argc = 3;
        static char name[] = "main_window_test";
        static char option[] = "-platform";
        static char platform[] = "offscreen";
        static char* argv[] = {name, option, platform, nullptr};
        application_ = new QApplication(argc, argv);
    }
    static void TearDownTestSuite() {
        delete application_;
        application_ = nullptr;
    }

    static QApplication* application_;
};

QApplication* MainWindowTest::application_ = nullptr;

// Status, identity and update texts carry words from the service and from failures; markup in
// them must show as the characters it is, never as a heading or an image from a local file.
TEST_F(MainWindowTest, EveryLabelShowsItsTextAsPlainText) {
    MainWindow window;
    const std::string heading = "<h1>x</h1>";
    const std::string image = "Error: <img src=\"file:///etc/passwd\">";
    window.set_status(heading);
    window.set_identity(image);
    window.set_update_status("<b>Version</b> 9.9.9");

    const auto labels = window.findChildren<QLabel*>();
    ASSERT_FALSE(labels.isEmpty());
    for (const QLabel* label : labels) {
        EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->text().toStdString();
    }
    auto shown = [&](const std::string& text) {
        for (const QLabel* label : labels) {
            if (label->text().toStdString() == text) return true;
        }
        return false;
    };
    EXPECT_TRUE(shown(heading));
    EXPECT_TRUE(shown(image));
    EXPECT_TRUE(shown("<b>Version</b> 9.9.9"));
}

}  // namespace
}  // namespace vvd
