/*
 * Finds the program, the home directory, environment paths and loaded modules through the
 * wide-character Windows calls; an empty variable counts as unset.
 */
#include <windows.h>

#include <cstdlib>
#include <string>

#include "core/process_paths.h"

namespace vvd {
namespace {

std::optional<std::filesystem::path> module_file(HMODULE module) {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        DWORD length =
            ::GetModuleFileNameW(module, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0) return std::nullopt;
        // A full buffer means the name was cut.
        if (length < buffer.size()) {
            buffer.resize(length);
            return std::filesystem::path(buffer);
        }
        // The buffer doubles from 260 through 520 and 1040 up to 33280; a name that fills even
        // that gives nothing.
        if (buffer.size() >= 32'768) return std::nullopt;
        buffer.resize(buffer.size() * 2);
    }
}

}  // namespace

std::optional<std::filesystem::path> system_program_path() {
    return module_file(nullptr);
}

std::filesystem::path system_home_directory() {
    const wchar_t* profile = ::_wgetenv(L"USERPROFILE");
    if (profile != nullptr && *profile != L'\0') return profile;
    return {};
}

std::optional<std::filesystem::path> system_environment_path(const char* name) {
    // Each char is widened on its own, which is right for ASCII names only; the name must not be
    // null.
    const std::wstring wide_name(name, name + std::char_traits<char>::length(name));  // ASCII
    const wchar_t* value = ::_wgetenv(wide_name.c_str());
    if (value == nullptr || *value == L'\0') return std::nullopt;
    return std::filesystem::path(value);
}

std::filesystem::path module_path(const void* address) {
    HMODULE module = nullptr;
    // Any address inside a module finds it. The reference count is left alone, so there is nothing
    // to release afterwards.
    if (::GetModuleHandleExW(
            GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
            static_cast<LPCWSTR>(address), &module)) {
        if (auto file = module_file(module)) return *file;
    }
    return program_path();
}

}  // namespace vvd
