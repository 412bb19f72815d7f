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
#include <QUrl>
#include <QVBoxLayout>
#include <cstdio>
#include <exception>

#include "app/controller.h"
#include "core/error.h"
#include "core/version.h"

namespace vvd {
namespace {

constexpr const char* STYLE = R"(
QScrollArea, QWidget#content, QLabel, QCheckBox { background-color: #111827; }
QLabel, QCheckBox { color: #edf4ff; }
QCheckBox:hover { background-color: #233044; }
QPushButton { padding: 10px; }
QCheckBox::indicator { width: 13px; height: 13px; border: 1px solid #9aa7bd; background-color: #1f2937; }
QCheckBox::indicator:checked { background-color: #3b82f6; border-color: #edf4ff; }
)";

QString host_name() {
    char buffer[256] = {};
    if (gethostname(buffer, sizeof buffer - 1) != 0) return {};
    return QString::fromUtf8(buffer);
}

QString version_text() {
    return QString::fromUtf8(VERSION);
}

}  // namespace

MainWindow::MainWindow() {
    setWindowTitle("Vivavivodo " + version_text() + QString::fromUtf8(" \u2014 My computer"));
    resize(640, 690);
    setMinimumSize(600, 650);
    setStyleSheet(STYLE);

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
    content->setObjectName("content");
    auto* layout = new QVBoxLayout(content);
    layout->setContentsMargins(28, 28, 28, 28);
    layout->setSpacing(0);

    auto* heading = new QLabel("Vivavivodo");
    heading->setTextFormat(Qt::PlainText);
    QFont heading_font("Arial", 24);
    heading_font.setBold(true);
    heading->setFont(heading_font);
    place(layout, heading, 0, 0);
    place(layout, label("Your computer, connected to your account.", 560), 8, 20);
    identity_ = label("This computer is not registered yet.", 550);
    place(layout, identity_, 0, 15);
    status_ = label("", 550);
    place(layout, status_, 12, 12);

    login_form_ = new QWidget;
    auto* form = new QVBoxLayout(login_form_);
    form->setContentsMargins(0, 0, 0, 0);
    form->setSpacing(0);
    email_ = field(login_form_, form, "Account email", "");
    password_ = field(login_form_, form, "Your password", "", QChar(0x2022));
    otp_ = field(login_form_, form, "Authenticator / recovery code (if enabled)", "");
    computer_name_ = field(login_form_, form, "Computer name", host_name());
    register_ = button("Register this computer");
    place(form, register_, 10, 10);
    connect(register_, &QPushButton::clicked, this, [this] { call(&App::enroll); });
    place(layout, login_form_, 0, 0);

    auto* open_account = button("Open account / my devices");
    place(layout, open_account, 6, 6);
    connect(open_account, &QPushButton::clicked, this, [this] { call(&App::open_account); });
    auto* reset = button("Register again / switch account");
    place(layout, reset, 4, 4);
    connect(reset, &QPushButton::clicked, this, [this] { call(&App::reset_device); });

    unattended_ = check_box("Allow my account to connect without local approval");
    place(layout, unattended_, 16, 4);
    autostart_ = check_box("Start when I sign in to Windows / Mac");
    place(layout, autostart_, 4, 4);
    auto_update_ = check_box("Install verified updates automatically when idle");
    place(layout, auto_update_, 4, 4);
    connect(unattended_, &QCheckBox::clicked, this,
            [this](bool on) { call([on](App& app) { app.unattended_toggled(on); }); });
    connect(autostart_, &QCheckBox::clicked, this,
            [this](bool on) { call([on](App& app) { app.autostart_toggled(on); }); });
    connect(auto_update_, &QCheckBox::clicked, this,
            [this](bool on) { call([on](App& app) { app.auto_update_toggled(on); }); });

    update_status_ = label(
        "Version " + version_text() + QString::fromUtf8(" \u00b7 Automatic updates enabled"), 550);
    place(layout, update_status_, 4, 4);
    auto* check_updates = button("Check for updates");
    place(layout, check_updates, 4, 4);
    connect(check_updates, &QPushButton::clicked, this, [this] { call(&App::check_updates); });

    start_ = button("Start remote access");
    place(layout, start_, 14, 5);
    connect(start_, &QPushButton::clicked, this, [this] { call(&App::start); });
    auto* stop = button("Stop remote access");
    place(layout, stop, 5, 5);
    connect(stop, &QPushButton::clicked, this, [this] { call(&App::stop); });
    auto* automatic = button("Enable automatic remote access");
    place(layout, automatic, 5, 5);
    connect(automatic, &QPushButton::clicked, this, [this] { call(&App::enable_automatic); });
    place(layout,
          label("Keep this computer on and signed in. Closing the window minimizes it while remote "
                "access is allowed. Quit stops the app.",
                550),
          0, 0);
    auto* diagnose = button("Check connection / Mac permissions");
    place(layout, diagnose, 8, 8);
    connect(diagnose, &QPushButton::clicked, this, [this] { call(&App::diagnose); });
    auto* quit = button("Quit Vivavivodo");
    place(layout, quit, 4, 4);
    connect(quit, &QPushButton::clicked, this, [this] { call(&App::quit_app); });
    layout->addStretch(1);

    scroll_->setWidget(content);
}

QLabel* MainWindow::label(const QString& text, int wrap) {
    auto* widget = new QLabel(text);
    // Texts from the service and from failures must never be read as markup (a "<img src=file:"
    // would load a local file), so no label guesses the format.
    widget->setTextFormat(Qt::PlainText);
    widget->setFont(QFont("Arial", 11));
    widget->setWordWrap(true);
    widget->setMaximumWidth(wrap);
    widget->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    return widget;
}

QPushButton* MainWindow::button(const QString& text) {
    auto* widget = new QPushButton(text);
    widget->setFont(QFont("Arial", 12));
    return widget;
}

QCheckBox* MainWindow::check_box(const QString& text) {
    auto* widget = new QCheckBox(text);
    widget->setFont(QFont("Arial", 11));
    return widget;
}

QLineEdit* MainWindow::field(QWidget* parent, QVBoxLayout* layout, const QString& label_text,
                             const QString& initial, QChar mask) {
    auto* caption = new QLabel(label_text, parent);
    caption->setTextFormat(Qt::PlainText);
    caption->setFont(QFont("Arial", 11));
    place(layout, caption, 8, 3);
    auto* entry = new QLineEdit(initial, parent);
    entry->setFont(QFont("Arial", 12));
    if (!mask.isNull()) {
        entry->setEchoMode(QLineEdit::Password);
        entry->setStyleSheet(QString("lineedit-password-character: %1;").arg(mask.unicode()));
    }
    layout->addWidget(entry);
    return entry;
}

void MainWindow::place(QVBoxLayout* layout, QWidget* widget, int above, int below) {
    if (above > 0) layout->addSpacing(above);
    // Wrapping labels take the row's width up to their wrap length, so they rewrap with it.
    bool fills_row = qobject_cast<QPushButton*>(widget) || qobject_cast<QLabel*>(widget) ||
                     widget == login_form_;
    if (fills_row) {
        layout->addWidget(widget);
    } else {
        layout->addWidget(widget, 0, Qt::AlignLeft);
    }
    if (below > 0) layout->addSpacing(below);
}

void MainWindow::call(void (App::*operation)()) {
    call([operation](App& app) { (app.*operation)(); });
}

void MainWindow::call(const std::function<void(App&)>& step) {
    if (app_ == nullptr) return;
    try {
        step(*app_);
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "Exception in window callback: %s\n", failure.what());
    }
}

void MainWindow::attach(App& app) {
    app_ = &app;
}

void MainWindow::set_status(const std::string& text) {
    status_->setText(QString::fromStdString(text));
}

void MainWindow::set_identity(const std::string& text) {
    identity_->setText(QString::fromStdString(text));
}

void MainWindow::set_update_status(const std::string& text) {
    update_status_->setText(QString::fromStdString(text));
}

void MainWindow::set_options(const Options& options) {
    unattended_->setChecked(options.unattended);
    autostart_->setChecked(options.autostart);
    auto_update_->setChecked(options.auto_update);
}

void MainWindow::set_login_form_visible(bool visible) {
    login_form_->setVisible(visible);
}
void MainWindow::set_register_enabled(bool enabled) {
    register_->setEnabled(enabled);
}
void MainWindow::set_start_enabled(bool enabled) {
    start_->setEnabled(enabled);
}

LoginFields MainWindow::login_fields() const {
    return {email_->text().toStdString(), password_->text().toStdString(),
            otp_->text().toStdString(), computer_name_->text().toStdString()};
}

void MainWindow::clear_secret_fields() {
    password_->clear();
    otp_->clear();
}

void MainWindow::minimise() {
    showMinimized();
}

void MainWindow::destroy() {
    hide();
    QCoreApplication::exit(0);
}

void MainWindow::open_url(const std::string& url) {
    QDesktopServices::openUrl(QUrl(QString::fromStdString(url)));
}

void MainWindow::closeEvent(QCloseEvent* event) {
    event->ignore();
    call(&App::close);
}

}  // namespace vvd

namespace vvd {

std::string MainWindow::clipboard_text() {
    const QMimeData* data = QGuiApplication::clipboard()->mimeData(QClipboard::Clipboard);
    if (data == nullptr || !data->hasText()) throw Error("The clipboard holds no text");
    return data->text().toStdString();
}

void MainWindow::set_clipboard_text(const std::string& text) {
    QClipboard* clipboard = QGuiApplication::clipboard();
    clipboard->clear(QClipboard::Clipboard);
    clipboard->setText(QString::fromStdString(text), QClipboard::Clipboard);
    QCoreApplication::processEvents();
}

}  // namespace vvd
