/* A faulty new version, released as the Windows artifact in place of the program. The staged
 * artifact is what installs itself, so "--apply-update <plan>" goes to a real new program
 * (REAL_PROGRAM, compiled in) and this file is what gets installed; only the start the update
 * process watches misbehaves:
 *   -DEXITS           with "--update-health" it ends at once, status 3
 *   -DNEVER_HEALTHY   with "--update-health" it runs without ever writing the marker
 * Started any other way it does nothing. */
#include <windows.h>

#include <wchar.h>

#ifndef REAL_PROGRAM
#error "compile with -DREAL_PROGRAM=L\"<the new program's Windows path>\""
#endif

/* The quoting CommandLineToArgvW undoes, for arguments without quotes of their own. */
static void append(wchar_t* line, size_t size, const wchar_t* argument) {
    if (line[0] != L'\0') wcscat_s(line, size, L" ");
    wcscat_s(line, size, L"\"");
    wcscat_s(line, size, argument);
    size_t length = wcslen(argument);
    /* A closing quote after backslashes would be read as an escaped quote. */
    for (size_t i = length; i > 0 && argument[i - 1] == L'\\'; --i) wcscat_s(line, size, L"\\");
    wcscat_s(line, size, L"\"");
}

static int install(const wchar_t* plan) {
    static wchar_t line[4 * MAX_PATH];
    append(line, sizeof line / sizeof line[0], REAL_PROGRAM);
    append(line, sizeof line / sizeof line[0], L"--apply-update");
    append(line, sizeof line / sizeof line[0], plan);
    STARTUPINFOW startup = {0};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info;
    if (!CreateProcessW(NULL, line, NULL, NULL, FALSE, CREATE_NO_WINDOW, NULL, NULL, &startup, &info)) {
        return 2;
    }
    WaitForSingleObject(info.hProcess, INFINITE);
    DWORD code = 2;
    GetExitCodeProcess(info.hProcess, &code);
    return (int)code;
}

int wmain(int argc, wchar_t** argv) {
    if (argc == 3 && wcscmp(argv[1], L"--apply-update") == 0) return install(argv[2]);
    if (argc == 3 && wcscmp(argv[1], L"--update-health") == 0) {
#if defined(EXITS)
        return 3;
#elif defined(NEVER_HEALTHY)
        for (;;) Sleep(INFINITE);
#else
#error "compile with -DEXITS or -DNEVER_HEALTHY"
#endif
    }
    return 0;
}
