/* Lists the controls of a top-level window, as Windows itself sees them, so a test can find a
 * field by the label above it and read what the window shows instead of guessing pixels:
 *   controls.exe <start of the window's title>
 * prints one tab-separated line per visible control, in creation order:
 *   <class> <left> <top> <right> <bottom> <checked 0|1|-> <UTF-8 text, new lines as \n>
 *   controls.exe --redraw <start of the window's title>
 * makes the window and every control in it paint themselves anew, as after being uncovered.
 * Exit 1 when no window has that title. */
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <stdio.h>
#include <wchar.h>

static void print_utf8(const WCHAR* text) {
    char utf8[8192];
    int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, utf8, sizeof utf8, NULL, NULL);
    if (size == 0) utf8[0] = '\0';
    for (const char* c = utf8; *c; ++c) {
        if (*c == '\n') fputs("\\n", stdout);
        else if (*c == '\t') fputs("\\t", stdout);
        else if (*c != '\r') fputc(*c, stdout);
    }
}

static BOOL CALLBACK print_control(HWND control, LPARAM unused) {
    (void)unused;
    if (!IsWindowVisible(control)) return TRUE;
    WCHAR kind[64], text[4096];
    GetClassNameW(control, kind, 64);
    // WM_GETTEXT reads what an edit field holds now; GetWindowTextW would give another
    // process's control only its first caption.
    DWORD_PTR copied = 0;
    if (!SendMessageTimeoutW(control, WM_GETTEXT, 4096, (LPARAM)text, SMTO_ABORTIFHUNG, 5000,
                             &copied)) {
        text[0] = L'\0';
    }
    RECT at;
    GetWindowRect(control, &at);
    const char* checked = "-";
    if (lstrcmpiW(kind, L"Button") == 0) {
        LONG style = GetWindowLongW(control, GWL_STYLE) & BS_TYPEMASK;
        // The program draws its check boxes itself and answers BM_GETCHECK for them.
        if (style == BS_CHECKBOX || style == BS_AUTOCHECKBOX || style == BS_OWNERDRAW) {
            checked = SendMessageW(control, BM_GETCHECK, 0, 0) == BST_CHECKED ? "1" : "0";
        }
    }
    print_utf8(kind);
    printf("\t%ld\t%ld\t%ld\t%ld\t%s\t", (long)at.left, (long)at.top, (long)at.right,
           (long)at.bottom, checked);
    print_utf8(text);
    fputc('\n', stdout);
    return TRUE;
}

static const WCHAR* wanted;
static HWND found;

static BOOL CALLBACK match_title(HWND window, LPARAM unused) {
    (void)unused;
    WCHAR title[512];
    GetWindowTextW(window, title, 512);
    if (IsWindowVisible(window) && wcsncmp(title, wanted, wcslen(wanted)) == 0) {
        found = window;
        return FALSE;
    }
    return TRUE;
}

int wmain(int argc, wchar_t** argv) {
    const int redraw = argc == 3 && wcscmp(argv[1], L"--redraw") == 0;
    if (argc != 2 && !redraw) return 2;
    _setmode(_fileno(stdout), _O_BINARY);
    wanted = argv[argc - 1];
    EnumWindows(match_title, 0);
    HWND window = found;
    if (window == NULL) return 1;
    if (redraw) {
        return RedrawWindow(window, NULL, NULL,
                            RDW_INVALIDATE | RDW_ERASE | RDW_FRAME | RDW_ALLCHILDREN)
                   ? 0
                   : 3;
    }
    EnumChildWindows(window, print_control, 0);
    return 0;
}
