#pragma once

#include <gtest/gtest.h>

#include <exception>
#include <string>

#include "core/error.h"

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

// The text of the vvd::Error that `call` throws; anything else, or nothing, fails the test.
template <typename Call>
std::string error_text_of(Call&& call) {
    try {
        call();
    } catch (const Error& failure) {
        return failure.what();
    } catch (const std::exception& failure) {
        ADD_FAILURE() << "not a vvd::Error: " << failure.what();
        return failure.what();
    }
    ADD_FAILURE() << "no failure";
    return "";
}

}  // namespace vvd::test
