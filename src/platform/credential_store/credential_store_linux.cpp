#include "platform/credential_store/credential_store.h"

#include <libsecret/secret.h>

#include "core/error.h"

namespace vvd {
namespace {

// The generic schema keyed by service and user name, so entries stay readable with
// `secret-tool lookup service <service> username <user>`.
const SecretSchema* schema() {
    static const SecretSchema value = [] {
        SecretSchema s{};
        s.name = "org.freedesktop.Secret.Generic";
        s.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
        s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
        s.attributes[1] = {"username", SECRET_SCHEMA_ATTRIBUTE_STRING};
        return s;
    }();
    return &value;
}

// Turns a GError into an exception carrying the store's own text.
void throw_if(GError* error) {
    if (error == nullptr) return;
    std::string text = error->message ? error->message : "Secret Service failure";
    g_error_free(error);
    throw Error(text);
}

class SecretServiceStore : public CredentialStore {
  public:
    bool available() override {
        GError* error = nullptr;
        SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
        if (error != nullptr) g_error_free(error);
        if (service == nullptr) return false;
        g_object_unref(service);
        return true;
    }

    void set(const std::string& service, const std::string& user,
             const std::string& value) override {
        GError* error = nullptr;
        std::string label = service + " " + user;
        secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                   value.c_str(), nullptr, &error, "service", service.c_str(),
                                   "username", user.c_str(), nullptr);
        throw_if(error);
    }

    std::optional<std::string> get(const std::string& service, const std::string& user) override {
        GError* error = nullptr;
        gchar* found =
            secret_password_lookup_sync(schema(), nullptr, &error, "service", service.c_str(),
                                        "username", user.c_str(), nullptr);
        throw_if(error);
        if (found == nullptr) return std::nullopt;
        std::string value(found);
        secret_password_free(found);
        return value;
    }

    void remove(const std::string& service, const std::string& user) override {
        GError* error = nullptr;
        secret_password_clear_sync(schema(), nullptr, &error, "service", service.c_str(),
                                   "username", user.c_str(), nullptr);
        throw_if(error);
    }
};

}  // namespace

std::unique_ptr<CredentialStore> make_credential_store() {
    return std::make_unique<SecretServiceStore>();
}

}  // namespace vvd
