#include "support/no_display.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "core/error.h"

namespace vvd::test {

void expect_cannot_open_display(const std::function<void()>& open) {
    struct Restore {
        std::optional<std::string> saved;
        ~Restore() {
            if (saved) {
                setenv("DISPLAY", saved->c_str(), 1);
            } else {
                unsetenv("DISPLAY");
            }
        }
    } restore{std::getenv("DISPLAY") ? std::optional<std::string>(std::getenv("DISPLAY"))
                                     : std::nullopt};
    setenv("DISPLAY", ":987", 1);  // no server there
    try {
        open();
        ADD_FAILURE() << "no failure";
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "Cannot open display");
    }
}

}  // namespace vvd::test
