#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "platform/autostart/autostart.h"

namespace vvd::test {

// Records the sign-in entry as the system would hold it; a set `refusal` is thrown instead, the
// way a read-only agent folder or a closed Run key refuses.
class FakeSigninRegistration : public SigninRegistration {
  public:
    std::optional<std::vector<std::string>> entry;
    std::optional<std::string> refusal;
    int registrations = 0;
    int removals = 0;

    void register_command(const std::vector<std::string>& command) override {
        EXPECT_FALSE(command.empty()) << "an entry must start something";
        if (refusal) throw Error(*refusal);
        ++registrations;
        entry = command;
    }

    void unregister() override {
        if (refusal) throw Error(*refusal);
        ++removals;
        entry.reset();
    }
};

}  // namespace vvd::test
