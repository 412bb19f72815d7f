/* A library planted beside a program under the name of a system library that the program imports:
 * it exports every function of that library (the .def the test makes from the toolchain's import
 * library maps them all to one stub). Once loaded it leaves "<its own path>.planted" and ends the
 * process, so a load cannot pass unseen. */
#include <windows.h>

int planted_stub(void) {
    return 0;
}

BOOL WINAPI DllMain(HINSTANCE self, DWORD reason, LPVOID reserved) {
    (void)reserved;
    if (reason != DLL_PROCESS_ATTACH) return TRUE;
    wchar_t marker[MAX_PATH + 16];
    DWORD length = GetModuleFileNameW(self, marker, MAX_PATH);
    if (length > 0 && length < MAX_PATH) {
        lstrcpyW(marker + length, L".planted");
        HANDLE file = CreateFileW(marker, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL);
        if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
    }
    TerminateProcess(GetCurrentProcess(), 86);
    return FALSE;
}
