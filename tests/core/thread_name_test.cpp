#include "core/thread_name.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <string>
#include <thread>

namespace vvd {
namespace {

std::string name_in_new_thread(const std::string& name) {
    std::string seen;
    std::thread([&] {
        name_this_thread(name);
        char buffer[64] = {};
        if (pthread_getname_np(pthread_self(), buffer, sizeof buffer) == 0) seen = buffer;
    }).join();
    return seen;
}

// Linux keeps 15 bytes; the cut never leaves half a character behind.
TEST(ThreadName, LongNamesAreCutAtACharacter) {
    struct Case {
        const char* name;
        const char* given;
        const char* kept;
    };
    const Case cases[] = {
        {"short", "vvd-session", "vvd-session"},
        {"exactly fifteen", "vvd-encoder-abc", "vvd-encoder-abc"},
        {"long ASCII", "vvd-encoder-pool-1", "vvd-encoder-poo"},
        // 4 + 6 * 2 bytes: the sixth "é" would straddle the limit.
        {"two-byte characters", "vvd-\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9",
         "vvd-\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"},
        // 3 + 4 * 3 bytes fit exactly; the fifth CJK character does not.
        {"three-byte characters", "vvd\xe6\xb5\x8b\xe8\xaf\x95\xe6\xb5\x8b\xe8\xaf\x95\xe6\xb5\x8b",
         "vvd\xe6\xb5\x8b\xe8\xaf\x95\xe6\xb5\x8b\xe8\xaf\x95"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(name_in_new_thread(c.given), c.kept) << c.name;
    }
}

}  // namespace
}  // namespace vvd
