#pragma once

#include <QWidget>
#include <string>
#include <vector>

#include "app/view.h"
#include "app/window_form.h"

class QScrollArea;
class QShowEvent;
class QVBoxLayout;

namespace vvd {

// The host's one window with Qt: the form of window_form.h, a thin view over the controller.
// UI thread only. Built whole by its constructor; the controller changes only texts, options and
// the form's state.
class MainWindow : public QWidget, public View {
  public:
    MainWindow();

    void attach(ActionHandler& handler) override;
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

    // The element's widget (the login form's panel for the group).
    QWidget* widget(Element id) const;

  protected:
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;

  private:
    QWidget* make(const FormElement& element);
    void place(QVBoxLayout* layout, QWidget* widget, const FormElement& element);
    void set_text(Element id, const std::string& text);
    std::string text_of(Element id) const;
    void apply_state(const FormState& next);
    bool can_hold_focus(QWidget* widget) const;
    void focus_first();
    // Runs the handler's operation for a widget; a failure goes to standard error.
    void perform(Action action, bool checked);

    ActionHandler* handler_ = nullptr;
    QScrollArea* scroll_ = nullptr;
    // Indexed by Element.
    std::vector<QWidget*> widgets_;
    FormState state_;
    bool shown_before_ = false;
};

}  // namespace vvd
