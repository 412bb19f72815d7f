#include "platform/credential_store/credential_store.h"

#include <Security/Security.h>

#include "core/error.h"

namespace vvd {
namespace {

// Generic passwords in the login keychain, addressed by service and account name.
[[noreturn]] void throw_status(OSStatus status) {
    std::string text = "Keychain error " + std::to_string(status);
    if (CFStringRef message = SecCopyErrorMessageString(status, nullptr)) {
        char buffer[512];
        if (CFStringGetCString(message, buffer, sizeof buffer, kCFStringEncodingUTF8)) text = buffer;
        CFRelease(message);
    }
    throw Error(text);
}

class KeychainStore : public CredentialStore {
public:
    bool available() override {
        SecKeychainRef keychain = nullptr;
        OSStatus status = SecKeychainCopyDefault(&keychain);
        if (keychain != nullptr) CFRelease(keychain);
        return status == errSecSuccess;
    }

    void set(const std::string& service, const std::string& user, const std::string& value) override {
        remove(service, user);
        OSStatus status = SecKeychainAddGenericPassword(
            nullptr, static_cast<UInt32>(service.size()), service.data(),
            static_cast<UInt32>(user.size()), user.data(), static_cast<UInt32>(value.size()),
            value.data(), nullptr);
        if (status != errSecSuccess) throw_status(status);
    }

    std::optional<std::string> get(const std::string& service, const std::string& user) override {
        UInt32 length = 0;
        void* data = nullptr;
        OSStatus status = SecKeychainFindGenericPassword(
            nullptr, static_cast<UInt32>(service.size()), service.data(),
            static_cast<UInt32>(user.size()), user.data(), &length, &data, nullptr);
        if (status == errSecItemNotFound) return std::nullopt;
        if (status != errSecSuccess) throw_status(status);
        std::string value(static_cast<const char*>(data), length);
        SecKeychainItemFreeContent(nullptr, data);
        return value;
    }

    void remove(const std::string& service, const std::string& user) override {
        SecKeychainItemRef item = nullptr;
        OSStatus status = SecKeychainFindGenericPassword(
            nullptr, static_cast<UInt32>(service.size()), service.data(),
            static_cast<UInt32>(user.size()), user.data(), nullptr, nullptr, &item);
        if (status == errSecItemNotFound) return;
        if (status != errSecSuccess) throw_status(status);
        status = SecKeychainItemDelete(item);
        CFRelease(item);
        if (status != errSecSuccess) throw_status(status);
    }
};

}  // namespace

std::unique_ptr<CredentialStore> make_credential_store() { return std::make_unique<KeychainStore>(); }

}  // namespace vvd
