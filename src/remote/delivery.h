#pragma once

#include <filesystem>
#include <string>

#include "platform/user_folders/user_folders.h"

// Where files sent to this computer land, and how their new names are made.
namespace vvd {

// Downloads/Vivavivodo: uploads and photos are created there, never replacing a file.
std::filesystem::path delivery_folder(const UserFolders& folders);

// Local time as "%Y%m%d-%H%M%S".
std::string name_stamp();

// 4 bytes of the secure random source as 8 lowercase hexadecimal digits.
std::string random_hex8();

}  // namespace vvd
