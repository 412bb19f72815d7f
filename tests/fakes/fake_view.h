#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/view.h"
#include "core/error.h"

namespace vvd::test {

// Records what the controller shows.
class FakeView : public View {
  public:
    ActionHandler* handler = nullptr;
    std::vector<std::string> statuses;
    std::vector<std::string> update_statuses;
    std::string identity = "This computer is not registered yet.";
    Options options;
    bool login_form_visible = true;
    bool register_enabled = true;
    bool start_enabled = true;
    LoginFields fields;
    int minimised = 0;
    int destroyed = 0;
    std::vector<std::string> opened_urls;

    void attach(ActionHandler& h) override { handler = &h; }
    void set_status(const std::string& text) override { statuses.push_back(text); }
    void set_identity(const std::string& text) override { identity = text; }
    void set_update_status(const std::string& text) override { update_statuses.push_back(text); }
    void set_options(const Options& o) override { options = o; }
    void set_login_form_visible(bool visible) override { login_form_visible = visible; }
    void set_register_enabled(bool enabled) override { register_enabled = enabled; }
    void set_start_enabled(bool enabled) override { start_enabled = enabled; }
    LoginFields login_fields() const override { return fields; }
    void clear_secret_fields() override {
        fields.password.clear();
        fields.otp.clear();
    }
    void minimise() override { ++minimised; }
    void destroy() override { ++destroyed; }
    void open_url(const std::string& url) override { opened_urls.push_back(url); }
    std::string clipboard_text() override {
        if (!clipboard) throw Error("The clipboard holds no text");
        return *clipboard;
    }
    void set_clipboard_text(const std::string& text) override { clipboard = text; }

    std::optional<std::string> clipboard;

    const std::string& status() const {
        static const std::string none;
        return statuses.empty() ? none : statuses.back();
    }
    const std::string& update_status() const {
        static const std::string none;
        return update_statuses.empty() ? none : update_statuses.back();
    }
};

}  // namespace vvd::test
