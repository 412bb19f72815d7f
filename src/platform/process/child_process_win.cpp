/*
 * Starts programs with CreateProcessW and follows them by an open process handle. start_process
 * joins the arguments into one quoted command line, sets up the null device when asked and hands
 * the process handle to a WindowsChild, which closes it at its end. terminate comes back through
 * start_process to run taskkill. process_running opens a handle of its own from the id.
 */
#include <windows.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/error.h"
#include "platform/process/child_process.h"
#include "platform/windows_text/windows_text.h"

namespace vvd {
namespace {

// The quoting that CommandLineToArgvW and the C runtime undo.
void append_argument(std::wstring& line, const std::wstring& argument) {
    if (!line.empty()) line += L' ';
    // An empty argument needs the quotes too, or it would vanish from the line.
    if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        line += argument;
        return;
    }
    line += L'"';
    // Backslashes are held back until the next character shows whether they need doubling, which
    // they do only before a quote.
    std::size_t backslashes = 0;
    for (wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        // One backslash and a quote inside an argument become three backslashes and a quote: two
        // for the backslash, one to escape the quote. Before other characters the count stays as
        // it was.
        if (c == L'"')
            line.append(backslashes * 2 + 1, L'\\');
        else
            line.append(backslashes, L'\\');
        backslashes = 0;
        line += c;
    }
    // The closing quote follows, so trailing backslashes are doubled; a single one would escape
    // that quote and run into the next argument.
    line.append(backslashes * 2, L'\\');
    line += L'"';
}

std::string last_error_text() {
    return system_error_text(GetLastError());
}

std::string system_tool(const char* name) {
    wchar_t folder[MAX_PATH];
    UINT n = GetSystemDirectoryW(folder, MAX_PATH);
    // On success n is the length without the final null; when the buffer is too small it is the
    // size needed.
    if (n == 0 || n >= MAX_PATH) return name;
    std::u8string path = (std::filesystem::path(std::wstring(folder, n)) / name).u8string();
    return {path.begin(), path.end()};
}

// Owns the process handle. While it is open Windows does not give the id to another process, so
// the id passed to taskkill still means this one.
class WindowsChild : public ChildProcess {
  public:
    WindowsChild(HANDLE process, DWORD id) : process_(process), id_(id) {}
    ~WindowsChild() override { CloseHandle(process_); }

    long pid() const override { return static_cast<long>(id_); }

    bool running() override { return WaitForSingleObject(process_, 0) == WAIT_TIMEOUT; }

    // Can block for about 16 seconds: 15 for taskkill, then 1 for the process itself. If
    // TerminateProcess has to end it, exit_status() gives 1.
    void terminate() override {
        if (!running()) return;
        // The whole tree, forced: a new version may have started helpers of its own. From the
        // system folder by its full path, so that no taskkill.exe of the working folder runs.
        ProcessCommand kill{{system_tool("taskkill.exe"), "/PID", std::to_string(id_), "/T", "/F"},
                            {},
                            true,
                            false,
                            true};
        try {
            start_process(kill)->wait_for(std::chrono::seconds(15));
        } catch (const Error&) {
            // Ended below all the same.
        }
        // When taskkill could not do it (a missing tool, an option it lacks), at least this
        // process ends.
        if (!wait_for(std::chrono::seconds(1))) TerminateProcess(process_, 1);
    }

    // The timeout must be from 0 to 4294967294 ms: the next value is INFINITE, which is also what
    // -1 turns into.
    bool wait_for(std::chrono::milliseconds timeout) override {
        return WaitForSingleObject(process_, static_cast<DWORD>(timeout.count())) == WAIT_OBJECT_0;
    }

    std::optional<int> exit_status() override {
        DWORD code = 0;
        // GetExitCodeProcess also succeeds for a running process, with STILL_ACTIVE as the code,
        // so running() is asked first.
        if (running() || !GetExitCodeProcess(process_, &code)) return std::nullopt;
        // Codes above the int range come out negative: 0xC0000005 becomes -1073741819.
        return static_cast<int>(code);
    }

  private:
    HANDLE process_;
    DWORD id_;
};

}  // namespace

std::unique_ptr<ChildProcess> start_process(const ProcessCommand& command) {
    if (command.arguments.empty()) throw Error("No program to start");
    std::wstring line;
    for (const std::string& argument : command.arguments) append_argument(line, wide(argument));
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    DWORD flags = 0;
    // With both flags set Windows ignores CREATE_NO_WINDOW, so detached decides.
    if (command.no_window) flags |= CREATE_NO_WINDOW;
    if (command.detached) flags |= DETACHED_PROCESS;
    HANDLE null_device = INVALID_HANDLE_VALUE;
    std::vector<char> attributes;
    BOOL inherit = FALSE;
    if (command.null_streams) {
        // The handle must be inheritable even though it is listed explicitly below; CreateProcessW
        // fails otherwise.
        SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        null_device =
            CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                        &inheritable, OPEN_EXISTING, 0, nullptr);
        if (null_device == INVALID_HANDLE_VALUE) throw Error("NUL: " + last_error_text());
        startup.StartupInfo.dwFlags |= STARTF_USESTDHANDLES;
        startup.StartupInfo.hStdInput = startup.StartupInfo.hStdOutput =
            startup.StartupInfo.hStdError = null_device;
        // Only the null device is handed down: every other inheritable handle of this process
        // (its sockets, for one) would otherwise live on in the child.
        SIZE_T size = 0;
        // This call is expected to fail; it only reports the size the list needs.
        InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        attributes.resize(size);
        auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributes.data());
        // The list keeps the address of null_device, not its value, so the variable must stay in
        // place until the list is deleted.
        if (!InitializeProcThreadAttributeList(list, 1, 0, &size) ||
            !UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, &null_device,
                                       sizeof null_device, nullptr, nullptr)) {
            std::string failure = last_error_text();
            CloseHandle(null_device);
            throw Error(command.arguments[0] + ": " + failure);
        }
        startup.lpAttributeList = list;
        flags |= EXTENDED_STARTUPINFO_PRESENT;
        inherit = TRUE;
    }
    std::wstring directory = command.working_directory.wstring();
    PROCESS_INFORMATION info{};
    // The program is taken from the start of the line. CreateProcessW may write into that buffer,
    // so it has to be a modifiable string.
    BOOL started = CreateProcessW(nullptr, line.data(), nullptr, nullptr, inherit, flags, nullptr,
                                  directory.empty() ? nullptr : directory.c_str(),
                                  &startup.StartupInfo, &info);
    // Read before the cleanup calls below, which can replace the last error.
    std::string failure = started ? std::string() : last_error_text();
    if (startup.lpAttributeList != nullptr) DeleteProcThreadAttributeList(startup.lpAttributeList);
    if (null_device != INVALID_HANDLE_VALUE) CloseHandle(null_device);
    if (!started) throw Error(command.arguments[0] + ": " + failure);
    CloseHandle(info.hThread);
    return std::make_unique<WindowsChild>(info.hProcess, info.dwProcessId);
}

bool process_running(long pid) {
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
    if (process == nullptr) return false;
    DWORD code = 0;
    // An ended process can still be opened while somebody holds a handle to it, so opening alone
    // does not prove that it runs.
    bool running = GetExitCodeProcess(process, &code) && code == STILL_ACTIVE;
    CloseHandle(process);
    return running;
}

long current_process_id() {
    return static_cast<long>(GetCurrentProcessId());
}

}  // namespace vvd
