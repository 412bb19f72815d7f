#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vvd {

// The operating system's credential store: one text value per (service, user name).
// Calls block and may prompt the user, so callers run them on background threads only.
// Failures throw with the store's own text.
class CredentialStore {
  public:
    virtual ~CredentialStore() = default;

    // Whether a usable store exists on this machine right now.
    virtual bool available() = 0;
    virtual void set(const std::string& service, const std::string& user,
                     const std::string& value) = 0;
    // Nothing when there is no such entry.
    virtual std::optional<std::string> get(const std::string& service, const std::string& user) = 0;
    // Deleting an entry that does not exist is not a failure.
    virtual void remove(const std::string& service, const std::string& user) = 0;
};

std::unique_ptr<CredentialStore> make_credential_store();

// Windows Credential Manager refuses a credential blob above CRED_MAX_CREDENTIAL_BLOB_SIZE
// (5 * 512 bytes). Our entries hold the value's UTF-8 bytes as the blob.
inline constexpr std::size_t WINDOWS_MAX_BLOB = 5 * 512;

// Throws vvd::Error with a text the user can act on when Windows could not hold `value` whole.
// Portable so that the limit is tested everywhere, not only where the store exists.
void check_windows_blob_size(std::string_view value);

}  // namespace vvd
