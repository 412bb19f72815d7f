/*
 * Asks the service's health endpoint whether it is working and puts the result into one text for
 * the user. A good answer is followed by the next step that fits the registration state; a failure
 * of the request or of the health test becomes text too, so callers get a string and not a
 * standard exception.
 */
#include "account/connection_check.h"

#include <exception>

#include "core/async_util.h"
#include "core/error.h"

namespace vvd {
namespace {

// Any JSON value but null, false, zero and empty texts, arrays and objects.
bool truthy(const boost::json::value& value) {
    switch (value.kind()) {
        case boost::json::kind::null:
            return false;
        case boost::json::kind::bool_:
            return value.get_bool();
        case boost::json::kind::int64:
            return value.get_int64() != 0;
        case boost::json::kind::uint64:
            return value.get_uint64() != 0;
        case boost::json::kind::double_:
            return value.get_double() != 0;
        case boost::json::kind::string:
            // Only emptiness counts, so the texts "false" and "0" are true.
            return !value.get_string().empty();
        case boost::json::kind::array:
            return !value.get_array().empty();
        case boost::json::kind::object:
            return !value.get_object().empty();
    }
    return false;
}

// The order matters: registration is asked for first, and the last text applies only when both
// flags are set.
std::string advice(RegistrationSnapshot::State state) {
    if (!state.registered) return "Register this computer using your account email and password.";
    if (!state.unattended) return "Enable unattended access and select Start remote access.";
    return "Select Start remote access. If another copy is running, close it first.";
}

}  // namespace

std::string check(const ServiceApi& api, const RegistrationSnapshot& snapshot) {
    try {
        boost::json::value health = api.api("/api/health");
        // An answer that isn't an object and one without "ok" both give a null pointer and fail
        // the same way as a false "ok".
        const boost::json::value* ok =
            health.is_object() ? health.get_object().if_contains("ok") : nullptr;
        // Thrown inside the try, so it is reported through the catch below with the same prefix as
        // a transport failure.
        if (ok == nullptr || !truthy(*ok)) throw Error("Server health check failed.");
        return "Server reachable. " + advice(snapshot.get());
    } catch (const std::exception& failure) {
        return "Server connection failed: " + failure_text(failure);
    }
}

}  // namespace vvd
