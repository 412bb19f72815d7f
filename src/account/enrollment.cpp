#include "account/enrollment.h"

#include <array>
#include <exception>
#include <string_view>

#include "core/async_util.h"
#include "core/error.h"
#include "core/json_writer.h"
#include "core/log.h"
#include "core/process_paths.h"
#include "core/utf8.h"
#include "crypto/base64.h"
#include "crypto/primitives.h"
#include "crypto/vault.h"

namespace vvd {
namespace {

constexpr Logger LOG("account");

constexpr std::size_t MIN_PASSWORD = 12;
constexpr std::size_t SECRET_BYTES = 32;

// Unicode White_Space in UTF-8, as a form's "trimmed" understands it.
constexpr std::array<std::string_view, 25> WHITE_SPACE = {
    "\t",           "\n",           "\v",           "\f",           "\r",           " ",
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
    "\xE3\x80\x80",
};

std::string trim(std::string_view text) {
    auto strip = [&](auto matches, auto drop) {
        for (bool again = true; again;) {
            again = false;
            for (std::string_view space : WHITE_SPACE) {
                if (matches(space)) {
                    drop(space.size());
                    again = true;
                }
            }
        }
    };
    strip([&](std::string_view s) { return text.starts_with(s); },
          [&](std::size_t n) { text.remove_prefix(n); });
    strip([&](std::string_view s) { return text.ends_with(s); },
          [&](std::size_t n) { text.remove_suffix(n); });
    return std::string(text);
}

std::string text_member(const boost::json::value& answer, const char* key, const char* missing) {
    if (const auto* object = answer.if_object()) {
        if (const auto* member = object->if_contains(key); member && member->is_string()) {
            return std::string(member->get_string());
        }
    }
    throw Error(missing);
}

}  // namespace

EnrollmentInput enrollment_input(const LoginFields& fields) {
    return {trim(fields.email), fields.password, trim(fields.otp), trim(fields.computer_name)};
}

std::optional<std::string> validate_enrollment(const EnrollmentInput& input) {
    if (input.name.empty() || utf8::length(input.password) < MIN_PASSWORD) {
        return "Enter a computer name and your account password (at least 12 characters).";
    }
    return std::nullopt;
}

boost::json::object register_device(const EnrollmentInput& input, CredentialStore& store,
                                    const ServiceApi& api) {
    if (!store.available()) throw Error("Keychain / Credential Manager is unavailable.");
    // Proves the store takes writes before a device exists at the service.
    store.set(SERVICE, "probe", "ok");
    store.remove(SERVICE, "probe");

    boost::json::value login =
        api.api("/api/auth/login",
                boost::json::object{
                    {"email", input.email}, {"password", input.password}, {"otp", input.otp}});
    std::string login_token =
        text_member(login, "token", "The service's sign-in answer has no \"token\".");
    std::string salt =
        text_member(login, "vault_salt", "The service's sign-in answer has no \"vault_salt\".");

    std::string secret = crypto::encode_url(crypto::random_bytes(SECRET_BYTES));
    std::string vault = crypto::seal_secret(secret, crypto::vault_key(input.password, salt));

    boost::json::value device = api.api(
        "/api/devices", boost::json::object{{"name", input.name}, {"vault", vault}}, login_token);
    if (!device.is_object()) throw Error("The service's registration answer is not a JSON object.");
    std::string id = text_member(device, "id", "The service's registration answer has no \"id\".");
    text_member(device, "token", "The service's registration answer has no \"token\".");

    // Members the device record already has keep their place and take the host's values.
    boost::json::object record = device.get_object();
    record["secret"] = secret;
    record["email"] = input.email;
    record["name"] = input.name;

    try {
        store.set(SERVICE, "device", write_json(record));
    } catch (const std::exception& failure) {
        LOG.warning("storing the credentials failed, removing device " + id +
                    " again: " + failure_text(failure));
        api.api("/api/devices/" + id, std::nullopt, login_token, "DELETE");
        throw;
    }
    LOG.info("registered device " + id);
    return record;
}

void enrollment_work(const EnrollmentInput& input, CredentialStore& store, const ServiceApi& api,
                     EventQueue& events) {
    try {
        events.post(EnrolledEvent{register_device(input, store, api)});
    } catch (const std::exception& failure) {
        events.post(EnrollErrorEvent{failure_text(failure)});
    }
}

}  // namespace vvd
