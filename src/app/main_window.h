#pragma once

#include <QWidget>
#include <functional>
#include <string>

#include "app/view.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace vvd {

// The host's one window: a thin view over App. UI thread only. Built whole by its constructor;
// the controller changes only texts, the login form's visibility and two buttons' state.
class MainWindow : public QWidget, public View {
  public:
    MainWindow();

    void attach(App& app) override;
    void set_status(const std::string& text) override;
    void set_identity(const std::string& text) override;
    void set_update_status(const std::string& text) override;
    void set_options(const Options& options) override;
    void set_login_form_visible(bool visible) override;
    void set_register_enabled(bool enabled) override;
    void set_start_enabled(bool enabled) override;
    LoginFields login_fields() const override;
    void clear_secret_fields() override;
    void minimise() override;
    void destroy() override;
    void open_url(const std::string& url) override;
    std::string clipboard_text() override;
    void set_clipboard_text(const std::string& text) override;

  protected:
    void closeEvent(QCloseEvent* event) override;

  private:
    QLabel* label(const QString& text, int wrap);
    QPushButton* button(const QString& text);
    QCheckBox* check_box(const QString& text);
    QLineEdit* field(QWidget* parent, QVBoxLayout* layout, const QString& label_text,
                     const QString& initial, QChar mask = QChar());
    void place(QVBoxLayout* layout, QWidget* widget, int above, int below);
    // Runs a controller operation for a widget; a failure goes to standard error.
    void call(void (App::*operation)());
    void call(const std::function<void(App&)>& step);

    App* app_ = nullptr;
    QScrollArea* scroll_ = nullptr;
    QLabel* identity_ = nullptr;
    QLabel* status_ = nullptr;
    QLabel* update_status_ = nullptr;
    QWidget* login_form_ = nullptr;
    QLineEdit* email_ = nullptr;
    QLineEdit* password_ = nullptr;
    QLineEdit* otp_ = nullptr;
    QLineEdit* computer_name_ = nullptr;
    QPushButton* register_ = nullptr;
    QPushButton* start_ = nullptr;
    QCheckBox* unattended_ = nullptr;
    QCheckBox* autostart_ = nullptr;
    QCheckBox* auto_update_ = nullptr;
};

}  // namespace vvd
