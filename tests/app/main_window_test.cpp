#include "app/main_window.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QLabel>
#include <QLineEdit>
#include <memory>
#include <string>
#include <utility>
#include <vector>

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

struct Recorded {
    Action action;
    bool checked;
    bool operator==(const Recorded&) const = default;
};

class RecordingHandler : public ActionHandler {
  public:
    void perform(Action action, bool checked) override { done.push_back({action, checked}); }
    std::vector<Recorded> done;
};

QString text_of(QWidget* widget) {
    if (auto* label = qobject_cast<QLabel*>(widget)) return label->text();
    if (auto* button = qobject_cast<QAbstractButton*>(widget)) return button->text();
    if (auto* entry = qobject_cast<QLineEdit*>(widget)) return entry->text();
    return {};
}

TEST_F(MainWindowTest, DrawsTheFormInItsOrderWithItsTextsAndFonts) {
    MainWindow window;
    window.show();
    QApplication::processEvents();
    char host[256] = {};
    ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
    int previous_bottom = 0;
    for (const FormElement& element : window_form()) {
        QWidget* widget = window.widget(element.id);
        ASSERT_NE(widget, nullptr) << static_cast<int>(element.id);
        const std::string expected = element.host_name ? host : std::string(element.text);
        if (element.kind != ElementKind::group) {
            EXPECT_EQ(text_of(widget).toStdString(), expected) << static_cast<int>(element.id);
            const Typeface font = font_of(element.kind);
            EXPECT_EQ(widget->font().family().toStdString(), font.family);
            EXPECT_EQ(widget->font().pointSize(), font.points) << static_cast<int>(element.id);
            EXPECT_EQ(widget->font().bold(), font.bold) << static_cast<int>(element.id);
        }
        EXPECT_TRUE(widget->isVisible()) << static_cast<int>(element.id);
        // The form's own elements stand in order inside it, the rest below one another.
        const int top = widget->mapTo(&window, QPoint(0, 0)).y();
        EXPECT_GE(top, previous_bottom + element.above) << static_cast<int>(element.id);
        previous_bottom = element.kind == ElementKind::group ? top : top + widget->height();
    }
    EXPECT_EQ(window.windowTitle().toStdString(), WINDOW_TITLE);
    EXPECT_EQ(static_cast<QLineEdit*>(window.widget(Element::password))->echoMode(),
              QLineEdit::Password);
}

TEST_F(MainWindowTest, KeyboardStartsInTheFirstEmptyFieldAndFollowsTheForm) {
    MainWindow window;
    // As the controller leaves it before the window shows: the record is still loading.
    window.set_register_enabled(false);
    window.show();
    QApplication::processEvents();
    EXPECT_EQ(window.focusWidget(), window.widget(Element::email));

    // Registered: the form goes, and the keyboard with it to the first control left.
    window.set_login_form_visible(false);
    EXPECT_FALSE(window.widget(Element::email)->isVisible());
    EXPECT_EQ(window.focusWidget(), window.widget(Element::open_account));

    window.set_login_form_visible(true);
    window.set_register_enabled(true);
    window.widget(Element::register_button)->setFocus();
    static_cast<QLineEdit*>(window.widget(Element::email))->setText("a@example.test");
    window.set_register_enabled(false);
    EXPECT_FALSE(window.widget(Element::register_button)->isEnabled());
    EXPECT_EQ(window.focusWidget(), window.widget(Element::password));

    window.set_start_enabled(false);
    EXPECT_FALSE(window.widget(Element::start)->isEnabled());
}

TEST_F(MainWindowTest, ButtonsBoxesAndTheCloseBoxReachTheHandler) {
    MainWindow window;
    RecordingHandler handler;
    window.attach(handler);
    window.set_options({.unattended = true, .autostart = false, .auto_update = true});
    std::vector<Recorded> expected;
    for (const FormElement& element : window_form()) {
        if (element.kind != ElementKind::button && element.kind != ElementKind::check_box) {
            continue;
        }
        auto* button = static_cast<QAbstractButton*>(window.widget(element.id));
        const bool checked = element.kind == ElementKind::check_box && !button->isChecked();
        button->click();
        expected.push_back({element.action, checked});
    }
    QCloseEvent close;
    QApplication::sendEvent(&window, &close);
    expected.push_back({Action::close, false});
    EXPECT_EQ(handler.done, expected);
    EXPECT_FALSE(close.isAccepted()) << "the controller decides whether the window goes";
}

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
