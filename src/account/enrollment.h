#pragma once

#include <boost/json/object.hpp>
#include <optional>
#include <string>

#include "account/api.h"
#include "account/login_fields.h"
#include "core/event_queue.h"
#include "platform/credential_store/credential_store.h"

namespace vvd {

// The login form's values as enrollment takes them.
struct EnrollmentInput {
    std::string email;     // without surrounding white space
    std::string password;  // exactly as typed; never stored, logged or shown
    std::string otp;       // without surrounding white space, may be empty
    std::string name;      // the computer name, without surrounding white space
};

// Reads the form (UI thread): trims the email, the code and the name, keeps the password as is.
EnrollmentInput enrollment_input(const LoginFields& fields);

// The status text that refuses the input, or nothing when enrollment may start.
std::optional<std::string> validate_enrollment(const EnrollmentInput& input);

// Registers this computer: probes the store, signs in, seals a new device secret into the vault,
// registers the device and stores the credentials record as the "device" entry, which it returns.
// When storing fails the device is deleted again at the service. Blocks for seconds (network and
// the vault key's derivation): background threads only. `store` and `api` must outlive the call.
boost::json::object register_device(const EnrollmentInput& input, CredentialStore& store,
                                    const ServiceApi& api);

// The background job behind the register button: register_device, reported to the controller as
// "enrolled" (the record as a boost::json::object) or "enroll_error" (the failure's text).
void enrollment_work(const EnrollmentInput& input, CredentialStore& store, const ServiceApi& api,
                     EventQueue& events);

}  // namespace vvd
