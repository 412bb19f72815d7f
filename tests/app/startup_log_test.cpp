#include "app/startup_log.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "core/error.h"
#include "support/test_paths.h"

namespace vvd {
namespace {

TEST(StartupLog, WritesAHeaderLineThenTheReport) {
    auto dir = test::make_temp_dir("log") / "data";
    write_startup_error(dir, failure_report(Error("window failed")));
    std::string log = test::read_file(dir / "host-startup-error.log");
    EXPECT_TRUE(std::regex_search(
        log, std::regex(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d Vivavivodo 2\.7\.2\n)")))
        << log;
    EXPECT_NE(log.find("vvd::Error: window failed\n"), std::string::npos) << log;
}

TEST(StartupLog, RotatesOnlyAboveOneMillionBytes) {
    constexpr std::uintmax_t LIMIT = 1'000'000;
    for (std::uintmax_t size : {LIMIT, LIMIT + 1}) {
        auto dir = test::make_temp_dir("log");
        std::ofstream(dir / "host-startup-error.log") << std::string(size, 'x');
        std::ofstream(dir / "host-startup-error.previous.log") << "older";
        write_startup_error(dir, "report\n");
        bool rotated = size > LIMIT;
        EXPECT_EQ(std::filesystem::file_size(dir / "host-startup-error.previous.log"),
                  rotated ? size : 5u);
        EXPECT_EQ(std::filesystem::file_size(dir / "host-startup-error.log") < size, rotated);
    }
}

}  // namespace
}  // namespace vvd
