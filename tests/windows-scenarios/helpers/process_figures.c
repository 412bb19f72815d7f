// What a running program holds, as Windows counts it: process_figures.exe NAME prints
// "handles H gdi G user U private P" (P in bytes) for the process whose executable is NAME
// (Direvevuvu2.exe, say), and exits 1 when no such process runs. A figure the system does not
// keep is -1: Wine 8 answers GetGuiResources with "not implemented", and GetProcessHandleCount
// and PrivateUsage with 0, so there the handles are counted in the system's handle list and
// private bytes are PagefileUsage (on Windows the same figure as PrivateUsage).
#include <windows.h>
#include <psapi.h>
#include <stdio.h>
#include <stdlib.h>
#include <tlhelp32.h>
#include <wchar.h>
#include <winternl.h>

static DWORD find(const wchar_t* name) {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return 0;
    PROCESSENTRY32W entry = {.dwSize = sizeof entry};
    DWORD found = 0;
    for (BOOL more = Process32FirstW(snapshot, &entry); more && !found;
         more = Process32NextW(snapshot, &entry)) {
        if (_wcsicmp(entry.szExeFile, name) == 0) found = entry.th32ProcessID;
    }
    CloseHandle(snapshot);
    return found;
}

// SystemExtendedHandleInformation (64), as the Windows SDK leaves it undeclared.
typedef struct {
    PVOID object;
    ULONG_PTR process;
    ULONG_PTR value;
    ULONG access;
    USHORT back_trace;
    USHORT type;
    ULONG attributes;
    ULONG reserved;
} HandleEntry;
typedef struct {
    ULONG_PTR count;
    ULONG_PTR reserved;
    HandleEntry handles[1];
} HandleList;

static long long handles_in_list(DWORD id) {
    ULONG size = 1 << 16;
    for (;;) {
        HandleList* list = malloc(size);
        if (!list) return -1;
        ULONG needed = 0;
        NTSTATUS status =
            NtQuerySystemInformation((SYSTEM_INFORMATION_CLASS)64, list, size, &needed);
        if (status == (NTSTATUS)0xC0000004L && size < (1u << 28)) {  // length mismatch
            free(list);
            size *= 2;
            continue;
        }
        long long count = -1;
        if (status == 0) {
            count = 0;
            for (ULONG_PTR i = 0; i < list->count; ++i) count += list->handles[i].process == id;
        }
        free(list);
        return count;
    }
}

static long long gui(HANDLE process, DWORD kind) {
    SetLastError(0);
    DWORD count = GetGuiResources(process, kind);
    return count == 0 && GetLastError() != 0 ? -1 : (long long)count;
}

int wmain(int argc, wchar_t** argv) {
    if (argc != 2) {
        fwprintf(stderr, L"usage: process_figures NAME\n");
        return 2;
    }
    DWORD id = find(argv[1]);
    if (!id) return 1;
    HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, id);
    if (!process) return 1;
    DWORD counted = 0;
    PROCESS_MEMORY_COUNTERS_EX memory = {.cb = sizeof memory};
    if (!GetProcessHandleCount(process, &counted) ||
        !GetProcessMemoryInfo(process, (PROCESS_MEMORY_COUNTERS*)&memory, sizeof memory)) {
        fwprintf(stderr, L"process_figures: error %lu\n", GetLastError());
        return 3;
    }
    // A running process always holds handles: 0 means the count is not kept.
    long long handles = counted ? (long long)counted : handles_in_list(id);
    unsigned long long private_bytes =
        memory.PrivateUsage ? memory.PrivateUsage : memory.PagefileUsage;
    printf("handles %lld gdi %lld user %lld private %llu\n", handles, gui(process, GR_GDIOBJECTS),
           gui(process, GR_USEROBJECTS), private_bytes);
    CloseHandle(process);
    return 0;
}
