/*
 * Gives a view of raw data stored as a resource in the running executable, without copying it.
 */
#include <windows.h>

#include "platform/resources/resources.h"

namespace vvd {

std::optional<std::string_view> embedded_resource(Resource which) {
    HMODULE program = GetModuleHandleW(nullptr);
    HRSRC found = FindResourceW(program, MAKEINTRESOURCEW(static_cast<int>(which)),
                                MAKEINTRESOURCEW(10));  // RT_RCDATA
    if (found == nullptr) return std::nullopt;
    // Nothing is freed here: the bytes lie in the mapped executable, which stays loaded as long as
    // the process.
    HGLOBAL loaded = LoadResource(program, found);
    DWORD size = SizeofResource(program, found);
    const void* data = loaded != nullptr ? LockResource(loaded) : nullptr;
    if (data == nullptr) return std::nullopt;
    return std::string_view(static_cast<const char*>(data), size);
}

}  // namespace vvd
