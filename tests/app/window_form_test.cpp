/*
 * Checks how a table of window elements is read for a given FormState: where the focus goes first,
 * what is shown, what is enabled and which action an element asks for. The cases need no window,
 * since they build states by hand and pass them to first_focus, shown_in and enabled_in. The last
 * test reads the table alone, without any state.
 */
#include "app/window_form.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace vvd {
namespace {

using enum Element;

const FormState UNREGISTERED{.login_form_shown = true, .register_enabled = true};
// Differs from UNREGISTERED in register_enabled alone. Neither names start_enabled, so its default
// applies, and the tests below expect the start button to be enabled under it.
const FormState LOADING{.login_form_shown = true, .register_enabled = false};
const FormState REGISTERED{.login_form_shown = false, .register_enabled = true};

// A person who starts typing at once must type into the field that waits for it.
TEST(WindowFormTest, FirstFocusIsTheFirstEmptyFieldShown) {
    const struct {
        const char* name;
        FormState state;
        std::set<Element> empty;
        Element expected;
    } cases[] = {
        // The computer name starts filled in.
        {"at open, while the record loads", LOADING, {email, password, otp}, email},
        {"unregistered", UNREGISTERED, {email, password, otp}, email},
        {"email typed", UNREGISTERED, {password, otp}, password},
        {"only the code left", UNREGISTERED, {otp}, otp},
        {"every field filled", UNREGISTERED, {}, email},
        {"registered", REGISTERED, {email, password, otp}, open_account},
        {"registered while stopping",
         {.login_form_shown = false, .start_enabled = false},
         {},
         open_account},
    };
    for (const auto& c : cases) {
        // The predicate answers "is this field empty?". With email typed, it is false for email
        // and true for password, so password is expected; with nothing empty, the focus falls back
        // to email.
        const auto first = first_focus(c.state, [&](Element id) { return c.empty.contains(id); });
        ASSERT_TRUE(first.has_value()) << c.name;
        EXPECT_EQ(static_cast<int>(*first), static_cast<int>(c.expected)) << c.name;
    }
}

TEST(WindowFormTest, LoginFormHidesItsElementsAndTwoButtonsFollowTheController) {
    for (const FormElement& element : window_form()) {
        // The form's own entry must vanish with its contents, whether or not its in_login_form
        // flag is set.
        const bool in_form = element.in_login_form || element.id == login_form;
        EXPECT_TRUE(shown_in(element, UNREGISTERED)) << static_cast<int>(element.id);
        EXPECT_EQ(shown_in(element, REGISTERED), !in_form) << static_cast<int>(element.id);
        EXPECT_TRUE(enabled_in(element, UNREGISTERED)) << static_cast<int>(element.id);
    }
    EXPECT_FALSE(enabled_in(form_element(register_button), LOADING));
    EXPECT_TRUE(enabled_in(form_element(start), LOADING));
    const FormState stopping{.start_enabled = false};
    EXPECT_FALSE(enabled_in(form_element(start), stopping));
    EXPECT_TRUE(enabled_in(form_element(register_button), stopping));
}

// A button or box without an operation would do nothing; two for one operation would be a
// slip of the table.
TEST(WindowFormTest, EveryControlAsksForItsOwnOperation) {
    std::set<Action> seen;
    for (const FormElement& element : window_form()) {
        const bool control =
            element.kind == ElementKind::button || element.kind == ElementKind::check_box;
        EXPECT_EQ(element.action != Action::none, control) << static_cast<int>(element.id);
        if (control) {
            // insert reports false in second when the action is already in the set, which catches
            // two controls sharing one action.
            EXPECT_TRUE(seen.insert(element.action).second) << static_cast<int>(element.id);
        }
    }
    EXPECT_FALSE(seen.contains(Action::close)) << "closing is the window's own";
}

}  // namespace
}  // namespace vvd
