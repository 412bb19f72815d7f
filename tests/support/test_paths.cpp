#include "support/test_paths.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace vvd::test {

std::filesystem::path shared_dir() {
    return VVD_SHARED_DIR;
}
std::filesystem::path test_data_dir() {
    return VVD_TEST_DATA;
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::filesystem::path make_temp_dir(const std::string& stem) {
    const char* home = std::getenv("HOME");
    std::string pattern =
        (std::filesystem::path(home ? home : "/tmp") / (stem + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    return pattern;
}

}  // namespace vvd::test
