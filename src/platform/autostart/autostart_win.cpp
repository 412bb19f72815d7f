// Windows: a REG_SZ value under the user's Run key.
#include <windows.h>

#include <string>

#include "core/error.h"
#include "core/process_paths.h"
#include "platform/autostart/autostart.h"

namespace vvd {
namespace {

std::wstring wide(const std::string& utf8) {
    if (utf8.empty()) return {};
    const int size = static_cast<int>(utf8.size());
    int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), size, nullptr, 0);
    if (n <= 0) throw Error("The start command is not valid UTF-8");
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), size, out.data(), n);
    return out;
}

// The registry returns its error code instead of setting the thread's last error.
[[noreturn]] void fail(LSTATUS code) {
    wchar_t* buffer = nullptr;
    FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::string text;
    if (buffer != nullptr) {
        int n = WideCharToMultiByte(CP_UTF8, 0, buffer, -1, nullptr, 0, nullptr, nullptr);
        if (n > 1) {
            text.assign(static_cast<std::size_t>(n - 1), '\0');
            WideCharToMultiByte(CP_UTF8, 0, buffer, -1, text.data(), n, nullptr, nullptr);
        }
        LocalFree(buffer);
    }
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
        text.pop_back();
    }
    if (text.empty()) text = "Windows error " + std::to_string(code);
    throw Error(text);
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
