/*
 * Checks that local_time fills a std::tm according to the TZ variable in force. Each case sets a
 * zone for the whole process, converts a fixed moment and compares the fields, then formats the
 * same std::tm with strftime. The fixture puts the earlier zone back afterwards.
 */
#include "core/local_time.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace vvd {
namespace {

// Both the C runtime of Windows and POSIX read "ABC-5:30" as five and a half hours east of UTC.
void set_zone(const std::optional<std::string>& zone) {
#ifdef _WIN32
    // On Windows an empty value removes the variable, so this branch matches unsetenv below.
    _putenv_s("TZ", zone ? zone->c_str() : "");
    _tzset();
#else
    if (zone)
        ::setenv("TZ", zone->c_str(), 1);
    else
        ::unsetenv("TZ");
    ::tzset();
#endif
}

class LocalTime : public ::testing::Test {
  protected:
    void SetUp() override {
        const char* zone = std::getenv("TZ");
        // Copied into a string because the pointer from getenv may not survive the later changes
        // to TZ.
        if (zone != nullptr) saved_ = zone;
    }
    void TearDown() override { set_zone(saved_); }

  private:
    std::optional<std::string> saved_;
};

TEST_F(LocalTime, FieldsFollowTheZone) {
    struct Case {
        const char* zone;
        std::time_t when;
        // Year and month are calendar numbers, weekday counts from Sunday as 0 and yearday from 0.
        // At "ABC-5:30", 22:13:20 plus 5:30 is 03:43:20 on the next day, so day, weekday and
        // yearday all move up by one.
        int year, month, day, hour, minute, second, weekday, yearday;
    };
    // 1700000000 is 2023-11-14 22:13:20 UTC, a Tuesday; 1704067199 is 2023-12-31 23:59:59 UTC.
    const Case cases[] = {
        {"UTC0", 1700000000, 2023, 11, 14, 22, 13, 20, 2, 317},
        {"ABC-5:30", 1700000000, 2023, 11, 15, 3, 43, 20, 3, 318},
        {"ABC+3", 1700000000, 2023, 11, 14, 19, 13, 20, 2, 317},
        {"ABC-5:30", 1704067199, 2024, 1, 1, 5, 29, 59, 1, 0},
        {"ABC+3", 1704067199, 2023, 12, 31, 20, 59, 59, 0, 364},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.zone) + " " + std::to_string(c.when));
        set_zone(c.zone);
        std::tm local = local_time(c.when);
        EXPECT_EQ(local.tm_year + 1900, c.year);
        EXPECT_EQ(local.tm_mon + 1, c.month);
        EXPECT_EQ(local.tm_mday, c.day);
        EXPECT_EQ(local.tm_hour, c.hour);
        EXPECT_EQ(local.tm_min, c.minute);
        EXPECT_EQ(local.tm_sec, c.second);
        EXPECT_EQ(local.tm_wday, c.weekday);
        EXPECT_EQ(local.tm_yday, c.yearday);
        EXPECT_EQ(local.tm_isdst, 0);
        char stamp[32];
        // strftime returns the length without the terminator, or 0 if the buffer is too small,
        // which would show below as an empty string.
        std::size_t size = std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
        char expected[32];
        std::snprintf(expected, sizeof expected, "%04d%02d%02d-%02d%02d%02d", c.year, c.month,
                      c.day, c.hour, c.minute, c.second);
        EXPECT_EQ(std::string(stamp, size), expected);
    }
}

}  // namespace
}  // namespace vvd
