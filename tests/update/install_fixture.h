#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace vvd::test {

// What a folder holds, file by file: content and permission bits. Compared before and after an
// update that must change nothing.
using FolderSnapshot = std::map<std::string, std::pair<std::string, unsigned>>;
FolderSnapshot snapshot(const std::filesystem::path& folder);

// A source install: the eight files with content "<name> <tag>", modules executable.
void write_install(const std::filesystem::path& folder, const std::string& tag);

// A ZIP of the given (name, content) entries in that order; a name ending in "/" is a directory.
void write_zip(const std::filesystem::path& file,
               const std::vector<std::pair<std::string, std::string>>& entries);

// The entries of a valid source-install archive with content "<name> <tag>".
std::vector<std::pair<std::string, std::string>> install_entries(const std::string& tag);

}  // namespace vvd::test
