#pragma once

#include <string>

namespace vvd {

// What the window's login form holds, as typed.
struct LoginFields {
    std::string email;
    std::string password;
    std::string otp;
    std::string computer_name;
};

}  // namespace vvd
