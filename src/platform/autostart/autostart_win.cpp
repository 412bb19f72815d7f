// Windows: a REG_SZ value under the user's Run key.
#include <windows.h>

#include <string>

#include "core/error.h"
#include "core/process_paths.h"
#include "platform/autostart/autostart.h"
#include "platform/windows_text/windows_text.h"

namespace vvd {
namespace {

// The registry returns its error code instead of setting the thread's last error.
[[noreturn]] void fail(LSTATUS code) {
    throw Error(system_error_text(static_cast<std::uint32_t>(code)));
}

class Key {
  public:
    explicit Key(const std::wstring& path) {
        LSTATUS status = RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0,
                                         KEY_SET_VALUE, nullptr, &key_, nullptr);
        if (status != ERROR_SUCCESS) fail(status);
    }
    ~Key() { RegCloseKey(key_); }
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    HKEY get() const { return key_; }

  private:
    HKEY key_ = nullptr;
};

class RunKeyRegistration : public SigninRegistration {
  public:
    explicit RunKeyRegistration(const std::string& key) : key_(wide(key)), value_(wide(SERVICE)) {}

    void register_command(const std::vector<std::string>& command) override {
        const std::wstring line = wide(join_command_line(command));
        Key key(key_);
        // REG_SZ data is counted in bytes and includes the terminating null.
        LSTATUS status = RegSetValueExW(key.get(), value_.c_str(), 0, REG_SZ,
                                        reinterpret_cast<const BYTE*>(line.c_str()),
                                        static_cast<DWORD>((line.size() + 1) * sizeof(wchar_t)));
        if (status != ERROR_SUCCESS) fail(status);
    }

    void unregister() override {
        Key key(key_);
        LSTATUS status = RegDeleteValueW(key.get(), value_.c_str());
        if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND) fail(status);
    }

  private:
    std::wstring key_;
    std::wstring value_;
};

}  // namespace

std::unique_ptr<SigninRegistration> make_run_key_registration(const std::string& key) {
    return std::make_unique<RunKeyRegistration>(key);
}

std::unique_ptr<SigninRegistration> make_signin_registration(const std::filesystem::path&,
                                                             const std::filesystem::path&) {
    return make_run_key_registration();
}

}  // namespace vvd
