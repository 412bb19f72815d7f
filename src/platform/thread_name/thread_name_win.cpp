#include <windows.h>

#include <string>

#include "core/thread_name.h"
#include "platform/windows_text/windows_text.h"

namespace vvd {

void name_this_thread(std::string_view name) {
    // Looked up at run time: Windows before 10 (1607) and some Wine versions lack the call, and a
    // direct import would stop the program from loading at all there.
    using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
    HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
    if (kernel == nullptr) return;
    auto set = reinterpret_cast<SetDescription>(
        reinterpret_cast<void*>(::GetProcAddress(kernel, "SetThreadDescription")));
    if (set == nullptr) return;
    std::wstring text;
    try {
        text = wide(std::string(name));
    } catch (const std::exception&) {
        return;
    }
    set(::GetCurrentThread(), text.c_str());
}

}  // namespace vvd
