#pragma once

#include <exception>
#include <string>

namespace vvd::test {

// The text of what `action` throws, or "(no failure)": one EXPECT_EQ per table row.
template <typename Action>
std::string failure_of(Action&& action) {
    try {
        action();
    } catch (const std::exception& failure) {
        return failure.what();
    }
    return "(no failure)";
}

}  // namespace vvd::test
