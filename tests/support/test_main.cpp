#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/test_paths.h"
#ifdef _WIN32
#include "support/win_test_util.h"
#endif

namespace {

#ifdef _WIN32
// The C library's copy and the process's own: the code reads both.
void set_variable(const wchar_t* name, const std::filesystem::path& value) {
    if (::_wputenv_s(name, value.c_str()) != 0) std::abort();
}
#endif

// Tests never see the real user's home: each binary runs with a fresh temporary one.
class TempHome : public ::testing::Environment {
  public:
    void SetUp() override {
#ifdef _WIN32
        home_ = vvd::test::make_unique_dir(std::filesystem::temp_directory_path(), "vvd-home");
        set_variable(L"HOME", home_);
        set_variable(L"USERPROFILE", home_);
        std::filesystem::create_directories(home_ / "AppData" / "Roaming");
        set_variable(L"APPDATA", home_ / "AppData" / "Roaming");
#else
        std::string pattern = (std::filesystem::temp_directory_path() / "vvd-home-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        home_ = pattern;
        ::setenv("HOME", home_.c_str(), 1);
#endif
    }
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(home_, ignored);
    }

  private:
    std::filesystem::path home_;
};

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
    // The process tests start this program as their child.
    if (const std::optional<int> code = vvd::test::run_child_mode()) return *code;
#endif
    ::testing::InitGoogleMock(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new TempHome);
    return RUN_ALL_TESTS();
}
