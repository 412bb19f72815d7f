// Windows looks for an imported library that is not one of its known DLLs in the program's own
// folder first, and the update process runs from its stage folder: a library planted there would
// load into it. Those libraries are therefore imported late (windows_program.cmake) and loaded
// here, from the system folder and nowhere else; so is every library loaded by name later on.
#include <windows.h>
// After windows.h, whose types it uses.
#include <delayimp.h>

namespace {

FARPROC WINAPI load_from_system_folder(unsigned note, PDelayLoadInfo info) {
    if (note != dliNotePreLoadLibrary) return nullptr;
    HMODULE module = ::LoadLibraryExA(info->szDll, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (module == nullptr) {
        // Fail as a missing import would: returning nothing would make the helper search the
        // default way, the program's folder first.
        info->dwLastError = ::GetLastError();
        ULONG_PTR argument = reinterpret_cast<ULONG_PTR>(info);
        ::RaiseException(VcppException(ERROR_SEVERITY_ERROR, ERROR_MOD_NOT_FOUND), 0, 1, &argument);
    }
    return reinterpret_cast<FARPROC>(module);
}

}  // namespace

// Declared by delayimp.h with C linkage; the delay-load helper reads it.
PfnDliHook __pfnDliNotifyHook2 = load_from_system_folder;

namespace {

// Windows' own libraries load others by name too (shell32 loads version.dll, for one): from the
// start of the program on, such a load searches the system folder only.
const bool SYSTEM_FOLDER_ONLY = ::SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);

}  // namespace
