#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

#include "core/version.h"

namespace vvd {

// The host's window described once, for every toolkit that draws it: texts, order, gaps, fonts,
// colours, and which element is shown, enabled and focused in which state. Sizes are pixels at
// 96 DPI.

// Every element, in order from top to bottom; the login form's elements follow the form.
enum class Element : int {
    heading,
    tagline,
    identity,
    status,
    login_form,
    email_label,
    email,
    password_label,
    password,
    otp_label,
    otp,
    computer_name_label,
    computer_name,
    register_button,
    open_account,
    reset,
    unattended,
    autostart,
    auto_update,
    update_status,
    check_updates,
    start,
    stop,
    automatic,
    note,
    diagnose,
    quit,
};

enum class ElementKind { heading, label, field_label, entry, button, check_box, group };

// What a person asks of the controller through an element, or by closing the window.
enum class Action {
    none,
    enroll,
    open_account,
    reset_device,
    unattended,
    autostart,
    auto_update,
    check_updates,
    start,
    stop,
    enable_automatic,
    diagnose,
    quit,
    close,
};

// What the controller changes besides texts: the three switches of the View.
struct FormState {
    bool login_form_shown = true;
    bool register_enabled = true;
    bool start_enabled = true;
    bool operator==(const FormState&) const = default;
};

// The switch of FormState an element follows.
enum class When { always, login_form_shown, register_enabled, start_enabled };

struct FormElement {
    Element id;
    ElementKind kind;
    // The caption, or an entry's initial text.
    std::string_view text = {};
    int above = 0;
    int below = 0;
    // A label's longest line; 0: as wide as the row.
    int wrap = 0;
    bool in_login_form = false;
    bool masked = false;
    // The computer-name entry starts with the computer's network host name.
    bool host_name = false;
    Action action = Action::none;
    When shown = When::always;
    When enabled = When::always;
};

inline constexpr std::string_view WINDOW_TITLE =
    "Vivavivodo " VVD_VERSION_TEXT " \u2014 My computer";
inline constexpr std::string_view PASSWORD_MASK = "\u2022";

inline constexpr int INITIAL_WIDTH = 640;
inline constexpr int INITIAL_HEIGHT = 690;
inline constexpr int MIN_WIDTH = 600;
inline constexpr int MIN_HEIGHT = 650;
inline constexpr int CONTENT_MARGIN = 28;
inline constexpr int BUTTON_PADDING = 10;
inline constexpr int CHECK_BOX_SIZE = 13;

// 0xRRGGBB.
inline constexpr std::uint32_t BACKGROUND_COLOUR = 0x111827;
inline constexpr std::uint32_t TEXT_COLOUR = 0xedf4ff;
inline constexpr std::uint32_t HOVER_COLOUR = 0x233044;
inline constexpr std::uint32_t BOX_BORDER_COLOUR = 0x9aa7bd;
inline constexpr std::uint32_t BOX_FILL_COLOUR = 0x1f2937;
// A ticked box: this fill inside a border of TEXT_COLOUR.
inline constexpr std::uint32_t BOX_CHECKED_COLOUR = 0x3b82f6;

struct Typeface {
    std::string_view family;
    int points;
    bool bold;
};

Typeface font_of(ElementKind kind);

// Every element once, in order (the enum's order).
std::span<const FormElement> window_form();
const FormElement& form_element(Element id);

bool takes_focus(ElementKind kind);
// An element is shown when it and the group holding it are.
bool shown_in(const FormElement& element, const FormState& state);
bool enabled_in(const FormElement& element, const FormState& state);

// Where the keyboard goes when the window opens, or when the element holding it is hidden or
// disabled: the first empty entry shown, else the first shown and enabled element that takes
// the focus. A person typing at once then types into the field that waits for it.
std::optional<Element> first_focus(const FormState& state,
                                   const std::function<bool(Element)>& is_empty);

}  // namespace vvd
