#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "app/view.h"
#include "app/win32_controls.h"
#include "app/win32_icon.h"
#include "app/win32_layout.h"
#include "app/window_form.h"

struct HWND__;
struct HBRUSH__;

namespace vvd {

// The host's one window on Windows: the form of window_form.h drawn with the system's own
// controls, a thin view over the controller. UI thread only. Built whole by its constructor and
// shown by show(); the controller changes only texts, options and the form's state.
//
// Closing: the user's close (the close box, Alt+F4, the taskbar: WM_SYSCOMMAND) is the
// controller's `close`, which minimises while remote access is allowed. A WM_CLOSE that comes
// without it was sent by another program (taskkill without /F, an installer) asking the program
// to end, and quits as the Quit button does: left minimised, the program would only be killed.
class Win32Window : public View {
  public:
    Win32Window();
    ~Win32Window() override;
    Win32Window(const Win32Window&) = delete;
    Win32Window& operator=(const Win32Window&) = delete;

    void attach(ActionHandler& handler) override;
    // Runs `end` when the Windows session ends (WM_ENDSESSION: sign-out, shutdown), before the
    // window answers: once it has, the process may be ended at any moment.
    void on_session_end(std::function<void()> end);

    void show();
    void hide();
    std::string title() const;
    // Replaces the default icon with a PNG image; false (and the default stays) when the bytes
    // are no usable image.
    bool set_icon_png(std::span<const std::uint8_t> png);
    HWND__* handle() const { return window_; }
    // The element's control (a panel for the login form); none once the window is destroyed.
    HWND__* control(Element id) const;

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
    static std::intptr_t __stdcall frame_proc(HWND__* window, unsigned message,
                                              std::uintptr_t wparam, std::intptr_t lparam);
    static std::intptr_t __stdcall panel_proc(HWND__* window, unsigned message,
                                              std::uintptr_t wparam, std::intptr_t lparam);
    std::intptr_t handle_message(unsigned message, std::uintptr_t wparam, std::intptr_t lparam);
    // Messages the controls send to their parent, which the panels pass up here.
    bool handle_control_message(unsigned message, std::uintptr_t wparam, std::intptr_t lparam,
                                std::intptr_t& result);
    bool handle_close_message(unsigned message, std::uintptr_t wparam, std::intptr_t& result);
    void command(int id, unsigned code);

    void build();
    void apply_fonts();
    // Places every element for the current width, DPI and state, and sets the scroll range.
    void layout();
    void apply_state(const FormState& next);
    const FormElement* element_of(HWND__* control) const;
    bool can_hold_focus(HWND__* control) const;
    HWND__* first_focus_control() const;
    // Gives the keyboard back to the control that had it, or to the form's first focus; false
    // when no control can take it.
    bool restore_focus();
    void set_text(Element id, const std::string& text);
    std::string text_of(Element id) const;
    void perform(Action action, bool checked);

    HWND__* window_ = nullptr;
    HWND__* content_ = nullptr;
    // Indexed by Element.
    std::vector<PlacedElement> elements_;
    std::wstring title_;
    unsigned dpi_ = 96;
    FormState state_;
    ScrollArea scroll_;
    std::unique_ptr<FormFonts> fonts_;
    WindowIcons icons_;
    HBRUSH__* background_ = nullptr;
    HBRUSH__* hover_ = nullptr;
    // The control that had the keyboard when the window was last deactivated.
    HWND__* focus_ = nullptr;
    ActionHandler* handler_ = nullptr;
    std::function<void()> session_end_;
    bool laying_out_ = false;
};

}  // namespace vvd
