#pragma once

#include <memory>
#include <optional>
#include <string>

namespace vvd {

// The operating system's credential store: one text value per (service, user name).
// Calls block and may prompt the user, so callers run them on background threads only.
// Failures throw with the store's own text.
class CredentialStore {
public:
    virtual ~CredentialStore() = default;

    // Whether a usable store exists on this machine right now.
    virtual bool available() = 0;
    virtual void set(const std::string& service, const std::string& user, const std::string& value) = 0;
    // Nothing when there is no such entry.
    virtual std::optional<std::string> get(const std::string& service, const std::string& user) = 0;
    // Deleting an entry that does not exist is not a failure.
    virtual void remove(const std::string& service, const std::string& user) = 0;
};

std::unique_ptr<CredentialStore> make_credential_store();

}  // namespace vvd
