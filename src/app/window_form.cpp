#include "app/window_form.h"

#include <array>

namespace vvd {
namespace {

using enum Element;
using K = ElementKind;

constexpr std::array FORM{
    FormElement{.id = heading, .kind = K::heading, .text = "Vivavivodo"},
    FormElement{.id = tagline,
                .kind = K::label,
                .text = "Your computer, connected to your account.",
                .above = 8,
                .below = 20,
                .wrap = 560},
    FormElement{.id = identity,
                .kind = K::label,
                .text = "This computer is not registered yet.",
                .below = 15,
                .wrap = 550},
    // Its first text comes from the controller.
    FormElement{.id = status, .kind = K::label, .above = 12, .below = 12, .wrap = 550},
    FormElement{.id = login_form, .kind = K::group, .shown = When::login_form_shown},
    FormElement{.id = email_label,
                .kind = K::field_label,
                .text = "Account email",
                .above = 8,
                .below = 3,
                .in_login_form = true},
    FormElement{.id = email, .kind = K::entry, .in_login_form = true},
    FormElement{.id = password_label,
                .kind = K::field_label,
                .text = "Your password",
                .above = 8,
                .below = 3,
                .in_login_form = true},
    FormElement{.id = password, .kind = K::entry, .in_login_form = true, .masked = true},
    FormElement{.id = otp_label,
                .kind = K::field_label,
                .text = "Authenticator / recovery code (if enabled)",
                .above = 8,
                .below = 3,
                .in_login_form = true},
    FormElement{.id = otp, .kind = K::entry, .in_login_form = true},
    FormElement{.id = computer_name_label,
                .kind = K::field_label,
                .text = "Computer name",
                .above = 8,
                .below = 3,
                .in_login_form = true},
    FormElement{.id = computer_name, .kind = K::entry, .in_login_form = true, .host_name = true},
    FormElement{.id = register_button,
                .kind = K::button,
                .text = "Register this computer",
                .above = 10,
                .below = 10,
                .in_login_form = true,
                .action = Action::enroll,
                .enabled = When::register_enabled},
    FormElement{.id = open_account,
                .kind = K::button,
                .text = "Open account / my devices",
                .above = 6,
                .below = 6,
                .action = Action::open_account},
    FormElement{.id = reset,
                .kind = K::button,
                .text = "Register again / switch account",
                .above = 4,
                .below = 4,
                .action = Action::reset_device},
    FormElement{.id = unattended,
                .kind = K::check_box,
                .text = "Allow my account to connect without local approval",
                .above = 16,
                .below = 4,
                .action = Action::unattended},
    FormElement{.id = autostart,
                .kind = K::check_box,
                .text = "Start when I sign in to Windows / Mac",
                .above = 4,
                .below = 4,
                .action = Action::autostart},
    FormElement{.id = auto_update,
                .kind = K::check_box,
                .text = "Install verified updates automatically when idle",
                .above = 4,
                .below = 4,
                .action = Action::auto_update},
    // Whatever the option says: the controller's update line changes it.
    FormElement{.id = update_status,
                .kind = K::label,
                .text = "Version " VVD_VERSION_TEXT " \u00b7 Automatic updates enabled",
                .above = 4,
                .below = 4,
                .wrap = 550},
    FormElement{.id = check_updates,
                .kind = K::button,
                .text = "Check for updates",
                .above = 4,
                .below = 4,
                .action = Action::check_updates},
    FormElement{.id = start,
                .kind = K::button,
                .text = "Start remote access",
                .above = 14,
                .below = 5,
                .action = Action::start,
                .enabled = When::start_enabled},
    FormElement{.id = stop,
                .kind = K::button,
                .text = "Stop remote access",
                .above = 5,
                .below = 5,
                .action = Action::stop},
    FormElement{.id = automatic,
                .kind = K::button,
                .text = "Enable automatic remote access",
                .above = 5,
                .below = 5,
                .action = Action::enable_automatic},
    FormElement{.id = note,
                .kind = K::label,
                .text = "Keep this computer on and signed in. Closing the window minimizes it "
                        "while remote access is allowed. Quit stops the app.",
                .wrap = 550},
    FormElement{.id = diagnose,
                .kind = K::button,
                .text = "Check connection / Mac permissions",
                .above = 8,
                .below = 8,
                .action = Action::diagnose},
    FormElement{.id = quit,
                .kind = K::button,
                .text = "Quit Vivavivodo",
                .above = 4,
                .below = 4,
                .action = Action::quit},
};

// Lookups index the table by the enum.
constexpr bool in_enum_order() {
    for (std::size_t i = 0; i < FORM.size(); ++i) {
        if (static_cast<std::size_t>(FORM[i].id) != i) return false;
    }
    return FORM.back().id == quit;
}
static_assert(in_enum_order());

bool holds(When when, const FormState& state) {
    switch (when) {
        case When::always:
            return true;
        case When::login_form_shown:
            return state.login_form_shown;
        case When::register_enabled:
            return state.register_enabled;
        case When::start_enabled:
            return state.start_enabled;
    }
    return true;
}

}  // namespace

Typeface font_of(ElementKind kind) {
    switch (kind) {
        case ElementKind::heading:
            return {"Arial", 24, true};
        case ElementKind::entry:
        case ElementKind::button:
            return {"Arial", 12, false};
        default:
            return {"Arial", 11, false};
    }
}

std::span<const FormElement> window_form() {
    return FORM;
}

const FormElement& form_element(Element id) {
    return FORM.at(static_cast<std::size_t>(id));
}

bool takes_focus(ElementKind kind) {
    return kind == ElementKind::entry || kind == ElementKind::button ||
           kind == ElementKind::check_box;
}

bool shown_in(const FormElement& element, const FormState& state) {
    if (element.in_login_form && !shown_in(form_element(login_form), state)) return false;
    return holds(element.shown, state);
}

bool enabled_in(const FormElement& element, const FormState& state) {
    return holds(element.enabled, state);
}

std::optional<Element> first_focus(const FormState& state,
                                   const std::function<bool(Element)>& is_empty) {
    std::optional<Element> first;
    for (const FormElement& element : FORM) {
        if (!takes_focus(element.kind) || !shown_in(element, state) ||
            !enabled_in(element, state)) {
            continue;
        }
        if (element.kind == K::entry && is_empty(element.id)) return element.id;
        if (!first) first = element.id;
    }
    return first;
}

}  // namespace vvd
