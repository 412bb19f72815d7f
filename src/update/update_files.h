#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace vvd::updater {

std::string read_whole(const std::filesystem::path& file);

// Writes beside the file, flushes to disk and renames over it, so a reader (or a power loss)
// sees either the old content or the new, never a part.
void write_replacing(const std::filesystem::path& file, std::string_view content);

// Contents, permission bits and modification time, flushed to disk before returning.
void copy_preserving(const std::filesystem::path& source, const std::filesystem::path& target);

// Absolute with links resolved; the part that does not exist yet is kept as written.
std::filesystem::path resolved(const std::filesystem::path& path);

}  // namespace vvd::updater
