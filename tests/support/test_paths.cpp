#include "support/test_paths.h"

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace vvd::test {

std::filesystem::path shared_dir() {
    return VVD_SHARED_DIR;
}
std::filesystem::path test_data_dir() {
    return VVD_TEST_DATA;
}
std::filesystem::path source_dir() {
    return VVD_SOURCE_DIR;
}
std::filesystem::path test_photos_dir() {
    return VVD_TEST_PHOTOS;
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::filesystem::path make_unique_dir(const std::filesystem::path& parent,
                                      const std::string& stem) {
    static std::mt19937_64 names{std::random_device{}()};
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::filesystem::path candidate = parent / (stem + "-" + std::to_string(names()));
        // Only a folder this call made counts: one already there is someone else's.
        if (std::filesystem::create_directory(candidate)) return candidate;
    }
    throw std::runtime_error("cannot make a folder in " + parent.string());
}

std::filesystem::path make_temp_dir(const std::string& stem) {
    const char* home = std::getenv("HOME");
#ifdef _WIN32
    if (home == nullptr) throw std::runtime_error("no HOME");
    return make_unique_dir(home, stem);
#else
    std::string pattern =
        (std::filesystem::path(home ? home : "/tmp") / (stem + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    return pattern;
#endif
}

}  // namespace vvd::test
