#pragma once

#include <string>

#include "account/login_fields.h"
#include "app/settings.h"
#include "app/window_form.h"
#include "remote/clipboard_bridge.h"

namespace vvd {

// Carries out what a person asks through the window. UI thread only.
class ActionHandler {
  public:
    virtual ~ActionHandler() = default;
    // `checked`: a check box's new state; false for everything else.
    virtual void perform(Action action, bool checked) = 0;
};

// What the controller changes in the window, and the toolkit's text clipboard. UI thread only.
// The window draws the form of window_form.h and reports its buttons, check boxes and close
// requests to the handler once attached.
class View : public TextClipboard {
  public:
    virtual ~View() = default;
    // `handler` must outlive the view's use of it.
    virtual void attach(ActionHandler& handler) = 0;
    virtual void set_status(const std::string& text) = 0;
    virtual void set_identity(const std::string& text) = 0;
    virtual void set_update_status(const std::string& text) = 0;
    virtual void set_options(const Options& options) = 0;
    virtual void set_login_form_visible(bool visible) = 0;
    virtual void set_register_enabled(bool enabled) = 0;
    virtual void set_start_enabled(bool enabled) = 0;
    virtual LoginFields login_fields() const = 0;
    // Empties the password and one-time code fields.
    virtual void clear_secret_fields() = 0;
    virtual void minimise() = 0;
    // Destroys the window, which ends the UI loop.
    virtual void destroy() = 0;
    virtual void open_url(const std::string& url) = 0;
};

}  // namespace vvd
