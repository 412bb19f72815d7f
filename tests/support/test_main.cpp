#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

// Tests never see the real user's home: each binary runs with a fresh temporary one.
class TempHome : public ::testing::Environment {
  public:
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "vvd-home-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        home_ = pattern;
        ::setenv("HOME", home_.c_str(), 1);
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
    ::testing::InitGoogleMock(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new TempHome);
    return RUN_ALL_TESTS();
}
