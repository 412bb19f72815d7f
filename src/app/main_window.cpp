/*
 * Builds the window from the window_form() table and keeps each widget in `widgets_` under its
 * Element number, which later calls use to find it. Clicks and the close button travel through
 * perform() to the attached handler. In the other direction the View methods set texts and options
 * directly, while changes of visibility and enabling go through apply_state(), which compares,
 * stores and applies a whole FormState and then repairs the keyboard focus.
 */
#include "app/main_window.h"

#include <unistd.h>

#include <QCheckBox>
#include <QClipboard>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QPushButton>
#include <QScrollArea>
#include <QShowEvent>
#include <QUrl>
#include <QVBoxLayout>
#include <cstdio>
#include <exception>

#include "core/error.h"

namespace vvd {
namespace {

// Pads to six hex digits, so 0x00ff7f gives "#00ff7f"; without the padding it would be "#ff7f",
// which is not that colour.
QString css(std::uint32_t rgb) {
    return QString("#%1").arg(rgb, 6, 16, QChar('0'));
}

// Each arg() call fills the lowest-numbered markers still left, at every place they occur: the
// first takes %1 to %3, the next two %4 and %5, the last %6 to %8. The calls must therefore keep
// this order.
QString style_sheet() {
    return QString(
               "QScrollArea, QWidget#content, QLabel, QCheckBox { background-color: %1; }\n"
               "QLabel, QCheckBox { color: %2; }\n"
               "QCheckBox:hover { background-color: %3; }\n"
               "QPushButton { padding: %4px; }\n"
               "QCheckBox::indicator { width: %5px; height: %5px; border: 1px solid %6; "
               "background-color: %7; }\n"
               "QCheckBox::indicator:checked { background-color: %8; border-color: %2; }\n")
        .arg(css(BACKGROUND_COLOUR), css(TEXT_COLOUR), css(HOVER_COLOUR))
        .arg(BUTTON_PADDING)
        .arg(CHECK_BOX_SIZE)
        .arg(css(BOX_BORDER_COLOUR), css(BOX_FILL_COLOUR), css(BOX_CHECKED_COLOUR));
}

// The family name is passed with its length, so it need not end in a zero byte.
QFont font_for(ElementKind kind) {
    const Typeface face = font_of(kind);
    QFont font(QString::fromUtf8(face.family.data(), static_cast<qsizetype>(face.family.size())),
               face.points);
    font.setBold(face.bold);
    return font;
}

QString qt_text(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// The name offered in the computer-name entry; empty when the system call fails.
QString host_name() {
    char buffer[256] = {};
    // One byte is held back because a name that is cut short may come without its ending zero; the
    // zeroed buffer then supplies it.
    if (gethostname(buffer, sizeof buffer - 1) != 0) return {};
    return QString::fromUtf8(buffer);
}

}  // namespace

// One slot per table entry, so the Element numbers in the table must lie below its length.
MainWindow::MainWindow() : widgets_(window_form().size(), nullptr) {
    setWindowTitle(qt_text(WINDOW_TITLE));
    resize(INITIAL_WIDTH, INITIAL_HEIGHT);
    setMinimumSize(MIN_WIDTH, MIN_HEIGHT);
    setStyleSheet(style_sheet());

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    scroll_ = new QScrollArea(this);
    // The content follows the area's width, so text rewraps and only vertical scrolling occurs.
    scroll_->setWidgetResizable(true);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    scroll_->setFrameShape(QFrame::NoFrame);
    outer->addWidget(scroll_);

    auto* content = new QWidget;
    // The style sheet selects this widget by name, as "QWidget#content".
    content->setObjectName("content");
    auto* layout = new QVBoxLayout(content);
    layout->setContentsMargins(CONTENT_MARGIN, CONTENT_MARGIN, CONTENT_MARGIN, CONTENT_MARGIN);
    layout->setSpacing(0);
    // Set when the group is reached, so in the table the group must come before the elements that
    // belong to the login form.
    QVBoxLayout* form = nullptr;
    for (const FormElement& element : window_form()) {
        QWidget* made = make(element);
        widgets_[static_cast<std::size_t>(element.id)] = made;
        if (element.kind == ElementKind::group) {
            form = new QVBoxLayout(made);
            form->setContentsMargins(0, 0, 0, 0);
            form->setSpacing(0);
        }
        place(element.in_login_form ? form : layout, made, element);
    }
    // Takes up spare height, which keeps the rows together at the top.
    layout->addStretch(1);
    // Done last because the scroll area needs the content's layout to be in place; it also takes
    // ownership of the content.
    scroll_->setWidget(content);
}

// Returns a widget without a parent; adding it to a layout in the constructor gives it one.
QWidget* MainWindow::make(const FormElement& element) {
    const QString text = qt_text(element.text);
    switch (element.kind) {
        case ElementKind::heading:
        case ElementKind::label:
        case ElementKind::field_label: {
            auto* label = new QLabel(text);
            // Texts from the service and from failures must never be read as markup (a "<img
            // src=file:" would load a local file), so no label guesses the format.
            label->setTextFormat(Qt::PlainText);
            label->setFont(font_for(element.kind));
            if (element.kind == ElementKind::label) {
                label->setWordWrap(true);
                label->setMaximumWidth(element.wrap);
                label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
            }
            return label;
        }
        case ElementKind::entry: {
            auto* entry = new QLineEdit(element.host_name ? host_name() : text);
            entry->setFont(font_for(element.kind));
            if (element.masked) {
                entry->setEchoMode(QLineEdit::Password);
                // The style property wants a character code, so a mask of "*" would become 42. The
                // mask text must hold at least one character.
                entry->setStyleSheet(QString("lineedit-password-character: %1;")
                                         .arg(qt_text(PASSWORD_MASK).at(0).unicode()));
            }
            return entry;
        }
        case ElementKind::button: {
            auto* button = new QPushButton(text);
            button->setFont(font_for(element.kind));
            // The action is copied into the lambda, and a button has no on or off state to report,
            // so it passes false.
            connect(button, &QPushButton::clicked, this,
                    [this, action = element.action] { perform(action, false); });
            return button;
        }
        case ElementKind::check_box: {
            auto* box = new QCheckBox(text);
            box->setFont(font_for(element.kind));
            // clicked comes from the user and not from setChecked(), so set_options() can update
            // the boxes without triggering their actions.
            connect(box, &QCheckBox::clicked, this,
                    [this, action = element.action](bool on) { perform(action, on); });
            return box;
        }
        case ElementKind::group:
            return new QWidget;
    }
    return nullptr;
}

// The layouts have no spacing of their own; gaps come only from the table. An element with 4 below
// followed by one with 8 above stands 12 pixels from it.
void MainWindow::place(QVBoxLayout* layout, QWidget* widget, const FormElement& element) {
    if (element.above > 0) layout->addSpacing(element.above);
    // Rows stretch across, so wrapping labels rewrap with the width; a check box keeps its size.
    if (element.kind == ElementKind::check_box) {
        layout->addWidget(widget, 0, Qt::AlignLeft);
    } else {
        layout->addWidget(widget);
    }
    if (element.below > 0) layout->addSpacing(element.below);
}

// at() throws for a number outside the table instead of reading past the vector.
QWidget* MainWindow::widget(Element id) const {
    return widgets_.at(static_cast<std::size_t>(id));
}

void MainWindow::perform(Action action, bool checked) {
    // Before attach() there is no handler, and events are dropped.
    if (handler_ == nullptr || action == Action::none) return;
    try {
        handler_->perform(action, checked);
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "Exception in window callback: %s\n", failure.what());
    }
}

// Stores the address only, so the handler must stay alive as long as the window can send it
// actions.
void MainWindow::attach(ActionHandler& handler) {
    handler_ = &handler;
}

// The cast is unchecked: `id` must name one of the kinds that make() builds as a QLabel.
void MainWindow::set_text(Element id, const std::string& text) {
    static_cast<QLabel*>(widget(id))->setText(QString::fromStdString(text));
}

// Only for entries, since this cast is unchecked too.
std::string MainWindow::text_of(Element id) const {
    return static_cast<QLineEdit*>(widget(id))->text().toStdString();
}

void MainWindow::set_status(const std::string& text) {
    set_text(Element::status, text);
}

void MainWindow::set_identity(const std::string& text) {
    set_text(Element::identity, text);
}

void MainWindow::set_update_status(const std::string& text) {
    set_text(Element::update_status, text);
}

void MainWindow::set_options(const Options& options) {
    static_cast<QCheckBox*>(widget(Element::unattended))->setChecked(options.unattended);
    static_cast<QCheckBox*>(widget(Element::autostart))->setChecked(options.autostart);
    static_cast<QCheckBox*>(widget(Element::auto_update))->setChecked(options.auto_update);
}

// Judges by the current `state_`, so the same call gives the old answer before a change and the
// new one after it. Null, or a widget that is not in the table, gives false.
bool MainWindow::can_hold_focus(QWidget* held) const {
    for (const FormElement& element : window_form()) {
        if (widget(element.id) == held) {
            return takes_focus(element.kind) && shown_in(element, state_) &&
                   enabled_in(element, state_);
        }
    }
    return false;
}

// Passes first_focus() a test for empty entries. The cast means it may ask about entries only;
// with no result the focus stays where it is.
void MainWindow::focus_first() {
    const std::optional<Element> first = first_focus(state_, [this](Element id) {
        return static_cast<QLineEdit*>(widget(id))->text().isEmpty();
    });
    if (first) widget(*first)->setFocus();
}

void MainWindow::apply_state(const FormState& next) {
    if (next == state_) return;
    // Read before anything is hidden or disabled, because Qt moves the focus as soon as that
    // happens.
    QWidget* focus = focusWidget();
    // If the focused field disappears, this is true under the old state and the later check is
    // false, so focus_first() runs. A field that stays usable keeps the focus.
    const bool had_focus = can_hold_focus(focus);
    state_ = next;
    for (const FormElement& element : window_form()) {
        if (element.enabled != When::always) {
            widget(element.id)->setEnabled(enabled_in(element, state_));
        }
        if (element.shown != When::always) {
            widget(element.id)->setVisible(shown_in(element, state_));
        }
    }
    // Qt moves the keyboard on by itself; the form says where to.
    if (had_focus && !can_hold_focus(focus)) focus_first();
}

// Like the two setters below, changes one field of a copy and leaves the comparison with the
// current state to apply_state().
void MainWindow::set_login_form_visible(bool visible) {
    FormState next = state_;
    next.login_form_shown = visible;
    apply_state(next);
}

void MainWindow::set_register_enabled(bool enabled) {
    FormState next = state_;
    next.register_enabled = enabled;
    apply_state(next);
}

void MainWindow::set_start_enabled(bool enabled) {
    FormState next = state_;
    next.start_enabled = enabled;
    apply_state(next);
}

LoginFields MainWindow::login_fields() const {
    return {text_of(Element::email), text_of(Element::password), text_of(Element::otp),
            text_of(Element::computer_name)};
}

// The e-mail address and computer name stay for another attempt.
void MainWindow::clear_secret_fields() {
    static_cast<QLineEdit*>(widget(Element::password))->clear();
    static_cast<QLineEdit*>(widget(Element::otp))->clear();
}

void MainWindow::minimise() {
    showMinimized();
}

// Ends the event loop without deleting the window; control returns to the code after run().
void MainWindow::destroy() {
    hide();
    QCoreApplication::exit(0);
}

void MainWindow::open_url(const std::string& url) {
    QDesktopServices::openUrl(QUrl(QString::fromStdString(url)));
}

// The event is refused, so the window stays until the handler decides; without a handler it stays
// open.
void MainWindow::closeEvent(QCloseEvent* event) {
    event->ignore();
    perform(Action::close, false);
}

void MainWindow::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Only the first showing chooses a field; later ones leave the user's focus alone.
    if (shown_before_) return;
    shown_before_ = true;
    focus_first();
}

std::string MainWindow::clipboard_text() {
    const QMimeData* data = QGuiApplication::clipboard()->mimeData(QClipboard::Clipboard);
    // Tested on the data itself because text() returns an empty string both for no text and for
    // empty text.
    if (data == nullptr || !data->hasText()) throw Error("The clipboard holds no text");
    return data->text().toStdString();
}

void MainWindow::set_clipboard_text(const std::string& text) {
    QClipboard* clipboard = QGuiApplication::clipboard();
    clipboard->clear(QClipboard::Clipboard);
    clipboard->setText(QString::fromStdString(text), QClipboard::Clipboard);
    // Handles pending events before returning, so other callbacks of the window can run inside
    // this call.
    QCoreApplication::processEvents();
}

}  // namespace vvd
