/*
 * Runs one-shot callbacks from the thread's message loop, and provides that loop. Pending entries
 * sit in two maps that change together: due_ is ordered by due time and then handle, and when_
 * leads from a handle back to its time. One system timer stands for the earliest entry; its
 * WM_TIMER reaches run_due, which runs what is due and arms the timer again. The blocking loop and
 * the non-blocking pump share one dispatch, so timers fire under either.
 */
#include "app/win32_scheduler.h"

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <exception>

#include "core/error.h"
#include "platform/windows_text/windows_text.h"

namespace vvd {
namespace {

constexpr const wchar_t* CLASS_NAME = L"VivavivodoScheduler";
constexpr UINT_PTR TIMER_ID = 1;

}  // namespace

Win32Scheduler::Win32Scheduler() {
    // Registered once per process, at the first construction. The result may be ignored because a
    // missing class makes CreateWindowExW fail below.
    static const bool registered = [] {
        WNDCLASSEXW window_class{};
        window_class.cbSize = sizeof window_class;
        window_class.lpfnWndProc = &Win32Scheduler::window_proc;
        window_class.hInstance = GetModuleHandleW(nullptr);
        window_class.lpszClassName = CLASS_NAME;
        return RegisterClassExW(&window_class) != 0;
    }();
    (void)registered;
    // A message-only window: its timer messages come through the thread's loop and no one sees it.
    window_ = CreateWindowExW(0, CLASS_NAME, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                              GetModuleHandleW(nullptr), nullptr);
    if (window_ == nullptr) {
        throw Error("Cannot create the timer window: " + system_error_text(GetLastError()));
    }
    SetWindowLongPtrW(window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
}

Win32Scheduler::~Win32Scheduler() {
    KillTimer(window_, TIMER_ID);
    // Cleared before the window goes, so a message during its destruction finds no object to call.
    SetWindowLongPtrW(window_, GWLP_USERDATA, 0);
    DestroyWindow(window_);
}

Scheduler::Handle Win32Scheduler::after(std::chrono::milliseconds delay,
                                        std::function<void()> callback) {
    const Handle handle = next_++;
    // A negative delay counts as zero. Handles grow, so of two entries with the same due time the
    // one armed first sorts first.
    const Clock::time_point due = Clock::now() + std::max(delay, std::chrono::milliseconds{0});
    due_.emplace(Key{due, handle}, std::move(callback));
    when_.emplace(handle, due);
    arm();
    return handle;
}

void Win32Scheduler::cancel(Handle handle) {
    auto found = when_.find(handle);
    // A handle that has run, was cancelled or never existed is ignored.
    if (found == when_.end()) return;
    due_.erase(Key{found->second, handle});
    when_.erase(found);
    arm();
}

void Win32Scheduler::arm() {
    // A system timer repeats until it is killed, so an empty map must stop it.
    if (due_.empty()) {
        KillTimer(window_, TIMER_ID);
        return;
    }
    using std::chrono::milliseconds;
    const auto wait = due_.begin()->first.first - Clock::now();
    // Rounded up, so the timer does not come back just before the entry is due.
    long long ms = std::chrono::ceil<milliseconds>(std::max(wait, Clock::duration::zero())).count();
    // A wait of 3.2 ms is rounded to 4 and raised to the system's minimum of 10. A wait beyond the
    // maximum fires early; run_due then finds nothing due and arms again.
    ms = std::clamp<long long>(ms, USER_TIMER_MINIMUM, USER_TIMER_MAXIMUM);
    // Setting the same identifier again replaces the previous period.
    SetTimer(window_, TIMER_ID, static_cast<UINT>(ms), nullptr);
}

void Win32Scheduler::run_due() {
    // One entry at a time: a callback may arm or cancel others, or pump messages itself.
    while (!due_.empty() && due_.begin()->first.first <= Clock::now()) {
        auto entry = due_.begin();
        // The entry leaves both maps before its callback runs, so a nested message pump cannot run
        // it twice and cancelling its own handle does nothing.
        std::function<void()> callback = std::move(entry->second);
        when_.erase(entry->first.second);
        due_.erase(entry);
        try {
            callback();
        } catch (const std::exception& failure) {
            std::fprintf(stderr, "Exception in timer callback: %s\n", failure.what());
        }
    }
    arm();
}

LRESULT CALLBACK Win32Scheduler::window_proc(HWND window, UINT message, WPARAM wparam,
                                             LPARAM lparam) {
    if (message == WM_TIMER && wparam == TIMER_ID) {
        auto* self = reinterpret_cast<Win32Scheduler*>(GetWindowLongPtrW(window, GWLP_USERDATA));
        if (self != nullptr) self->run_due();
        return 0;
    }
    return DefWindowProcW(window, message, wparam, lparam);
}

namespace {

// Tab and arrow keys move between the controls of a window that asks for it.
bool dialog_navigation(MSG& message) {
    if (message.hwnd == nullptr) return false;
    HWND root = GetAncestor(message.hwnd, GA_ROOT);
    if (root == nullptr) return false;
    if ((GetWindowLongPtrW(root, GWL_EXSTYLE) & WS_EX_CONTROLPARENT) == 0) return false;
    // A nonzero result means the message has already been translated and dispatched, so dispatch
    // must not do it again.
    return IsDialogMessageW(root, &message) != 0;
}

void dispatch(MSG& message) {
    if (dialog_navigation(message)) return;
    TranslateMessage(&message);
    DispatchMessageW(&message);
}

}  // namespace

int run_message_loop() {
    MSG message{};
    for (;;) {
        const BOOL got = GetMessageW(&message, nullptr, 0, 0);
        if (got == 0) return static_cast<int>(message.wParam);
        // GetMessageW reports an error as -1, which a plain test for nonzero would take for a
        // message.
        if (got == -1) return 1;
        dispatch(message);
    }
}

bool pump_pending_messages() {
    MSG message{};
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
        if (message.message == WM_QUIT) {
            // PeekMessageW has removed the message, so it is posted again with its exit code for
            // the outer loop.
            PostQuitMessage(static_cast<int>(message.wParam));
            return false;
        }
        dispatch(message);
    }
    return true;
}

}  // namespace vvd
