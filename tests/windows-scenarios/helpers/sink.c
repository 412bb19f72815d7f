/* A Windows window that writes what it receives to a log file, one line per event, so a test on
 * the Linux side can read what reached a Windows application:
 *   ready <x> <y> <width> <height>   the window's screen rectangle, once shown
 *   click <x> <y>                    a left click, in screen coordinates
 *   key <down|up> <virtual key>
 *   char <UTF-8 text>                typed text, one WM_CHAR (a surrogate pair joined)
 *   paste text <UTF-8 text> | paste bitmap <width>x<height>   Ctrl+V, with what the clipboard held
 * Usage: sink.exe <log file> [x y width height]
 *        sink.exe --copy <text>      puts the text on the clipboard and exits
 *        sink.exe --opened <log> <file>   appends "opened <file>" to the log: a stand-in handler
 *                                         that the shell starts to open a file */
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

static FILE* log_file;
static WCHAR pending_high;
static BITMAPINFOHEADER* pasted; /* a copy of the last pasted bitmap, drawn in the window */

static void write_line(const char* text) {
    fprintf(log_file, "%s\n", text);
    fflush(log_file);
}

static void write_utf8(const char* prefix, const WCHAR* text, int length) {
    char utf8[4096];
    int size = WideCharToMultiByte(CP_UTF8, 0, text, length, utf8, sizeof utf8 - 1, NULL, NULL);
    utf8[size] = '\0';
    char line[4200];
    snprintf(line, sizeof line, "%s%s", prefix, utf8);
    write_line(line);
}

static void report_paste(HWND window) {
    char line[128];
    if (!OpenClipboard(window)) {
        write_line("paste none (clipboard busy)");
        return;
    }
    HANDLE data;
    if ((data = GetClipboardData(CF_DIB)) != NULL) {
        const BITMAPINFOHEADER* header = (const BITMAPINFOHEADER*)GlobalLock(data);
        snprintf(line, sizeof line, "paste bitmap %ldx%ld", (long)header->biWidth,
                 labs((long)header->biHeight));
        free(pasted);
        pasted = malloc(GlobalSize(data));
        memcpy(pasted, header, GlobalSize(data));
        GlobalUnlock(data);
        write_line(line);
        InvalidateRect(window, NULL, TRUE);
    } else if ((data = GetClipboardData(CF_UNICODETEXT)) != NULL) {
        const WCHAR* text = (const WCHAR*)GlobalLock(data);
        write_utf8("paste text ", text, (int)wcslen(text));
        GlobalUnlock(data);
    } else {
        write_line("paste none");
    }
    CloseClipboard();
}

static LRESULT CALLBACK window_proc(HWND window, UINT message, WPARAM w, LPARAM l) {
    char line[128];
    switch (message) {
    case WM_LBUTTONDOWN: {
        POINT at = {(short)LOWORD(l), (short)HIWORD(l)};
        ClientToScreen(window, &at);
        snprintf(line, sizeof line, "click %ld %ld", (long)at.x, (long)at.y);
        write_line(line);
        // As an application window that a click brings to the front: the keys go here next.
        SetForegroundWindow(window);
        SetFocus(window);
        return 0;
    }
    case WM_KEYDOWN:
    case WM_KEYUP:
        snprintf(line, sizeof line, "key %s %u", message == WM_KEYDOWN ? "down" : "up",
                 (unsigned)w);
        write_line(line);
        if (message == WM_KEYDOWN && w == 'V' && (GetKeyState(VK_CONTROL) & 0x8000)) {
            report_paste(window);
        }
        return 0;
    case WM_CHAR: {
        WCHAR unit = (WCHAR)w;
        if (unit < 0x20) return 0; /* control characters, such as Ctrl+V's */
        if (IS_HIGH_SURROGATE(unit)) {
            pending_high = unit;
            return 0;
        }
        if (IS_LOW_SURROGATE(unit) && pending_high != 0) {
            WCHAR pair[2] = {pending_high, unit};
            pending_high = 0;
            write_utf8("char ", pair, 2);
            return 0;
        }
        write_utf8("char ", &unit, 1);
        return 0;
    }
    case WM_PAINT: {
        PAINTSTRUCT paint;
        HDC context = BeginPaint(window, &paint);
        if (pasted != NULL) {
            /* Uncompressed DIBs only: the pixels follow the header (and no colour table). */
            const BYTE* pixels = (const BYTE*)pasted + pasted->biSize +
                                 (pasted->biCompression == BI_BITFIELDS ? 12 : 0);
            StretchDIBits(context, 10, 10, pasted->biWidth, labs(pasted->biHeight), 0, 0,
                          pasted->biWidth, labs(pasted->biHeight), pixels,
                          (const BITMAPINFO*)pasted, DIB_RGB_COLORS, SRCCOPY);
        }
        EndPaint(window, &paint);
        return 0;
    }
    case WM_DESTROY:
        PostQuitMessage(0);
        return 0;
    }
    return DefWindowProcW(window, message, w, l);
}

static int copy_text(const WCHAR* text) {
    size_t bytes = (wcslen(text) + 1) * sizeof(WCHAR);
    HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE, bytes);
    memcpy(GlobalLock(memory), text, bytes);
    GlobalUnlock(memory);
    if (!OpenClipboard(NULL)) return 1;
    EmptyClipboard();
    int ok = SetClipboardData(CF_UNICODETEXT, memory) != NULL;
    CloseClipboard();
    return ok ? 0 : 1;
}

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE previous, PWSTR command_line, int show) {
    (void)previous;
    (void)command_line;
    (void)show;
    int argc = 0;
    WCHAR** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (argc == 3 && wcscmp(argv[1], L"--copy") == 0) return copy_text(argv[2]);
    if (argc == 4 && wcscmp(argv[1], L"--opened") == 0) {
        log_file = _wfopen(argv[2], L"ab");
        if (log_file == NULL) return 3;
        write_utf8("opened ", argv[3], (int)wcslen(argv[3]));
        return 0;
    }
    if (argc != 2 && argc != 6) return 2;
    log_file = _wfopen(argv[1], L"wb");
    if (log_file == NULL) return 3;
    int x = 600, y = 300, width = 400, height = 300;
    if (argc == 6) {
        x = _wtoi(argv[2]);
        y = _wtoi(argv[3]);
        width = _wtoi(argv[4]);
        height = _wtoi(argv[5]);
    }

    WNDCLASSW kind = {0};
    kind.lpfnWndProc = window_proc;
    kind.hInstance = instance;
    kind.hCursor = LoadCursor(NULL, IDC_ARROW);
    kind.hbrBackground = CreateSolidBrush(RGB(0x20, 0xa0, 0x40));
    kind.lpszClassName = L"VvdSink";
    RegisterClassW(&kind);
    HWND window = CreateWindowExW(WS_EX_TOPMOST, L"VvdSink", L"Sink", WS_POPUP | WS_VISIBLE, x, y,
                                  width, height, NULL, NULL, instance, NULL);
    if (window == NULL) return 4;
    SetForegroundWindow(window);
    SetFocus(window);
    UpdateWindow(window);
    RECT shown;
    GetWindowRect(window, &shown);
    char line[128];
    snprintf(line, sizeof line, "ready %ld %ld %ld %ld", (long)shown.left, (long)shown.top,
             (long)(shown.right - shown.left), (long)(shown.bottom - shown.top));
    write_line(line);

    MSG message;
    while (GetMessageW(&message, NULL, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    return 0;
}
