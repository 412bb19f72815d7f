#include "platform/credential_store/credential_store.h"

#include <Security/Security.h>

#include <memory>
#include <type_traits>

#include "core/error.h"

namespace vvd {
namespace {

// Generic passwords in the login keychain, addressed by service and account name.
[[noreturn]] void throw_status(OSStatus status) {
    std::string text = "Keychain error " + std::to_string(status);
    if (CFStringRef message = SecCopyErrorMessageString(status, nullptr)) {
        char buffer[512];
        if (CFStringGetCString(message, buffer, sizeof buffer, kCFStringEncodingUTF8))
            text = buffer;
        CFRelease(message);
    }
    throw Error(text);
}

struct CfRelease {
    void operator()(CFTypeRef object) const {
        if (object != nullptr) CFRelease(object);
    }
};
template <class Ref>
using Cf = std::unique_ptr<std::remove_pointer_t<Ref>, CfRelease>;

Cf<CFStringRef> cf_string(const std::string& text) {
    return Cf<CFStringRef>(
        CFStringCreateWithBytes(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(text.data()),
                                static_cast<CFIndex>(text.size()), kCFStringEncodingUTF8, false));
}

// The generic password of (service, user): the same item the SecKeychain calls below address.
Cf<CFMutableDictionaryRef> item_query(CFStringRef service, CFStringRef user) {
    Cf<CFMutableDictionaryRef> query(CFDictionaryCreateMutable(
        kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
    CFDictionarySetValue(query.get(), kSecClass, kSecClassGenericPassword);
    CFDictionarySetValue(query.get(), kSecAttrService, service);
    CFDictionarySetValue(query.get(), kSecAttrAccount, user);
    return query;
}

class KeychainStore : public CredentialStore {
  public:
    bool available() override {
        SecKeychainRef keychain = nullptr;
        OSStatus status = SecKeychainCopyDefault(&keychain);
        if (keychain != nullptr) CFRelease(keychain);
        return status == errSecSuccess;
    }

    // An existing entry is changed in place and a new one added only when none exists, so a
    // refused write leaves the old value (the registration) where it was.
    void set(const std::string& service, const std::string& user,
             const std::string& value) override {
        Cf<CFStringRef> service_text = cf_string(service);
        Cf<CFStringRef> user_text = cf_string(user);
        Cf<CFDataRef> data(CFDataCreate(kCFAllocatorDefault,
                                        reinterpret_cast<const UInt8*>(value.data()),
                                        static_cast<CFIndex>(value.size())));
        if (!service_text || !user_text || !data)
            throw Error("Keychain: cannot build the request.");
        Cf<CFMutableDictionaryRef> query = item_query(service_text.get(), user_text.get());

        Cf<CFMutableDictionaryRef> change(
            CFDictionaryCreateMutable(kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks,
                                      &kCFTypeDictionaryValueCallBacks));
        CFDictionarySetValue(change.get(), kSecValueData, data.get());
        OSStatus status = SecItemUpdate(query.get(), change.get());
        if (status == errSecItemNotFound) {
            CFDictionarySetValue(query.get(), kSecValueData, data.get());
            status = SecItemAdd(query.get(), nullptr);
        }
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

std::unique_ptr<CredentialStore> make_credential_store() {
    return std::make_unique<KeychainStore>();
}

}  // namespace vvd
