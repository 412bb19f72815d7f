#include "platform/credential_store/credential_store.h"

#include <windows.h>

// After windows.h, whose types it uses.
#include <wincred.h>

#include <system_error>

#include "core/error.h"
#include "core/utf8.h"
#include "platform/windows_text/windows_text.h"

namespace vvd {
namespace {

// Generic credentials named "<service>/<user>"; the value is stored as UTF-8 bytes.
std::wstring target_name(const std::string& service, const std::string& user) {
    return wide(service + "/" + user);
}

[[noreturn]] void throw_last_error() {
    throw std::system_error(static_cast<int>(GetLastError()), std::system_category());
}

class CredentialManagerStore : public CredentialStore {
  public:
    bool available() override { return true; }

    void set(const std::string& service, const std::string& user,
             const std::string& value) override {
        // Refused here with a clear text rather than by CredWriteW with a bare error code.
        check_windows_blob_size(value);
        // Readers take the blob as UTF-8 text; anything else would come back as a broken record.
        if (!utf8::is_valid(value)) throw Error("The credentials are not valid UTF-8 text.");
        std::wstring target = target_name(service, user);
        CREDENTIALW credential{};
        credential.Type = CRED_TYPE_GENERIC;
        credential.TargetName = target.data();
        credential.CredentialBlobSize = static_cast<DWORD>(value.size());
        credential.CredentialBlob = reinterpret_cast<LPBYTE>(const_cast<char*>(value.data()));
        credential.Persist = CRED_PERSIST_LOCAL_MACHINE;
        if (!CredWriteW(&credential, 0)) throw_last_error();
    }

    std::optional<std::string> get(const std::string& service, const std::string& user) override {
        PCREDENTIALW found = nullptr;
        if (!CredReadW(target_name(service, user).c_str(), CRED_TYPE_GENERIC, 0, &found)) {
            if (GetLastError() == ERROR_NOT_FOUND) return std::nullopt;
            throw_last_error();
        }
        // An empty blob may come without memory behind it.
        std::string value;
        if (found->CredentialBlob != nullptr) {
            value.assign(reinterpret_cast<const char*>(found->CredentialBlob),
                         found->CredentialBlobSize);
        }
        CredFree(found);
        return value;
    }

    void remove(const std::string& service, const std::string& user) override {
        if (!CredDeleteW(target_name(service, user).c_str(), CRED_TYPE_GENERIC, 0) &&
            GetLastError() != ERROR_NOT_FOUND) {
            throw_last_error();
        }
    }
};

}  // namespace

std::unique_ptr<CredentialStore> make_credential_store() {
    return std::make_unique<CredentialManagerStore>();
}

}  // namespace vvd
