#include "core/process_paths.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "account/tls.h"
#include "support/failure_text.h"
#include "support/test_paths.h"
#include "update/download.h"

namespace vvd {
namespace {

std::optional<std::filesystem::path> unknown() {
    return std::nullopt;
}

// Where the system cannot tell the program's own file, nothing that trusts or loads what lies
// beside the program takes the working directory instead: each fails with the reason.
TEST(ProgramPathUnknown, NoCallerFallsBackToTheWorkingDirectory) {
    std::filesystem::path folder = test::make_temp_dir("cwd");
    std::ofstream(folder / "cacert.pem") << "planted\n";
    const std::filesystem::path before = std::filesystem::current_path();
    std::filesystem::current_path(folder);
    ProgramPathReader previous = replace_program_path_reader(&unknown);

    struct Case {
        const char* caller;
        std::function<void()> call;
    };
    const Case cases[] = {
        {"the service's trust store", [] { tls(); }},
        {"the shipped bundle", [] { shipped_ca_bundle(); }},
        {"the release download", [] { updater::release_server(); }},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(test::failure_of(c.call),
                  "Cannot find this program's own file: the system did not report it")
            << c.caller;
    }

    replace_program_path_reader(previous);
    std::filesystem::current_path(before);
    EXPECT_EQ(shipped_ca_bundle().parent_path(), program_directory());
}

}  // namespace
}  // namespace vvd
