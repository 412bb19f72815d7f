#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "app/view.h"

struct HWND__;
struct HFONT__;
struct HBRUSH__;
struct HICON__;

namespace vvd {

// The host's one window on Windows, drawn with the system's own controls: a thin view over App.
// UI thread only. Built whole by its constructor; the controller changes only texts, the login
// form's visibility and two buttons' state. The window is shown by show().
class Win32Window : public View {
  public:
    // The window's elements, usable with GetDlgItem on their parent (see control()).
    enum Control : int {
        HEADING = 100,
        TAGLINE,
        IDENTITY,
        STATUS,
        LOGIN_FORM,
        EMAIL_LABEL,
        EMAIL,
        PASSWORD_LABEL,
        PASSWORD,
        OTP_LABEL,
        OTP,
        COMPUTER_NAME_LABEL,
        COMPUTER_NAME,
        REGISTER,
        OPEN_ACCOUNT,
        RESET,
        UNATTENDED,
        AUTOSTART,
        AUTO_UPDATE,
        UPDATE_STATUS,
        CHECK_UPDATES,
        START,
        STOP,
        AUTOMATIC,
        NOTE,
        DIAGNOSE,
        QUIT,
        // Not an element: the window manager's close request.
        CLOSE_REQUEST,
    };
    // What a button, a check box (with its new state) or the close request asks for.
    using Action = std::function<void(Control control, bool checked)>;

    Win32Window();
    ~Win32Window() override;
    Win32Window(const Win32Window&) = delete;
    Win32Window& operator=(const Win32Window&) = delete;

    // Binds the elements to the controller's operations.
    void attach(App& app) override;
    // The same binding for any handler; a handler that throws is reported on standard error.
    void set_action(Action action);

    void show();
    void hide();
    std::string title() const;
    // Replaces the default icon with a PNG image; false (and the default stays) when the bytes
    // are no usable image.
    bool set_icon_png(std::span<const std::uint8_t> png);
    HWND__* handle() const { return window_; }
    HWND__* control(Control id) const;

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

  private:
    enum class Kind { heading, label, field_label, entry, password, button, check_box, form };
    struct Element {
        Control id;
        Kind kind;
        HWND__* window;
        int above;
        int below;
        int wrap;  // the longest line of a label, in unscaled pixels; 0 for none
    };

    static std::intptr_t __stdcall frame_proc(HWND__* window, unsigned message,
                                              std::uintptr_t wparam, std::intptr_t lparam);
    static std::intptr_t __stdcall panel_proc(HWND__* window, unsigned message,
                                              std::uintptr_t wparam, std::intptr_t lparam);
    std::intptr_t handle_message(unsigned message, std::uintptr_t wparam, std::intptr_t lparam);
    // Messages the controls send to their parent, which the panels pass up here.
    bool handle_control_message(unsigned message, std::uintptr_t wparam, std::intptr_t lparam,
                                std::intptr_t& result);

    void build();
    HWND__* add(std::vector<Element>& list, HWND__* parent, Control id, Kind kind,
                const std::wstring& text, int above, int below, int wrap = 0);
    void field(Control label_id, const std::wstring& label, Control entry_id,
               const std::wstring& initial, bool masked);
    void make_fonts();
    void free_fonts();
    int scaled(int pixels) const;
    int text_height(HWND__* element, HFONT__* font, int width, bool wraps) const;
    int text_width(HWND__* element, HFONT__* font) const;
    // Places every element for the current width and DPI and sets the scroll range.
    void layout();
    int layout_list(const std::vector<Element>& list, int left, int top, int width);
    void scroll_to(int position);
    void scroll_by(int delta);
    // Scrolls just enough to show a control that took the focus.
    void ensure_visible(HWND__* element);
    void set_text(Control id, const std::string& text);
    std::string text_of(Control id) const;
    void draw_check_box(const void* draw_item);
    void perform(Control control, bool checked);

    HWND__* window_ = nullptr;
    HWND__* content_ = nullptr;
    HWND__* form_ = nullptr;
    std::vector<Element> elements_;
    std::vector<Element> form_elements_;
    std::wstring title_;
    unsigned dpi_ = 96;
    int scroll_ = 0;
    int content_height_ = 0;
    bool form_visible_ = true;
    HBRUSH__* background_ = nullptr;
    HBRUSH__* hover_ = nullptr;
    HFONT__* heading_font_ = nullptr;
    HFONT__* text_font_ = nullptr;
    HFONT__* entry_font_ = nullptr;
    HICON__* big_icon_ = nullptr;
    HICON__* small_icon_ = nullptr;
    Action action_;
    bool laying_out_ = false;
};

}  // namespace vvd
