#include <windows.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>

#include "core/thread_name.h"
#include "support/win_test_util.h"

namespace vvd {
namespace {

using GetDescription = HRESULT(WINAPI*)(HANDLE, PWSTR*);

GetDescription description_reader() {
    return reinterpret_cast<GetDescription>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription")));
}

// The name a new thread has after naming itself `name` over `before`.
std::optional<std::string> named_in_new_thread(const std::string& before, const std::string& name) {
    GetDescription read = description_reader();
    std::optional<std::string> seen;
    std::thread([&] {
        name_this_thread(before);
        name_this_thread(name);
        PWSTR text = nullptr;
        if (SUCCEEDED(read(GetCurrentThread(), &text)) && text != nullptr) {
            seen = test::narrow(text);
            LocalFree(text);
        }
    }).join();
    return seen;
}

// Windows keeps the whole name, in UTF-16 converted from UTF-8; a name that is not UTF-8 leaves
// the thread's name as it was rather than failing.
TEST(ThreadNameOnWindows, NameIsReadBackWhole) {
    if (description_reader() == nullptr) GTEST_SKIP() << "no GetThreadDescription here";
    struct Case {
        const char* name;
        std::string given;
        std::string seen;
    };
    const std::string accented =
        "vvd-s\xc3\xa9"
        "ance-\xe6\xb5\x8b\xe8\xaf\x95-longer than fifteen";
    const Case cases[] = {
        {"ASCII", "vvd-encoder", "vvd-encoder"},
        {"non-ASCII, long", accented, accented},
        {"outside the BMP", "vvd-\xf0\x9f\x98\x80", "vvd-\xf0\x9f\x98\x80"},
        {"not UTF-8", "vvd-\xff\xfe", "before"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(named_in_new_thread("before", c.given), c.seen) << c.name;
    }
}

}  // namespace
}  // namespace vvd
