#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

// Texts count code points; payloads count bytes. Every length rule of the system goes through here.
namespace vvd::utf8 {

// Decodes UTF-8; an invalid byte is taken as U+FFFD so that counting never fails.
std::vector<char32_t> code_points(std::string_view text);

std::size_t length(std::string_view text);

// The first `count` code points of `text`, never splitting a character.
std::string prefix(std::string_view text, std::size_t count);

bool is_valid(std::string_view text);

// Paths to and from UTF-8 text. A path built from a plain std::string reads it in the C
// library's narrow encoding on Windows, not as UTF-8.
std::filesystem::path to_path(std::string_view text);
std::string from_path(const std::filesystem::path& path);

}  // namespace vvd::utf8
