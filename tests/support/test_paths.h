#pragma once

#include <filesystem>
#include <string>

namespace vvd::test {

// ../shared beside the checkout: vectors/, wycheproof/, bench/.
std::filesystem::path shared_dir();
std::filesystem::path test_data_dir();
// The checkout: tools/, .state/ (scripts/setup's development CA and keys).
std::filesystem::path source_dir();
// The test photos, made at build time.
std::filesystem::path test_photos_dir();
std::string read_file(const std::filesystem::path& path);
// A fresh empty folder of this process's own below `parent`, named stem-<random>.
std::filesystem::path make_unique_dir(const std::filesystem::path& parent, const std::string& stem);
// A fresh empty folder below the temporary HOME.
std::filesystem::path make_temp_dir(const std::string& stem = "t");

}  // namespace vvd::test
