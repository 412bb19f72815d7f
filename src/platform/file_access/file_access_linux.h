#pragma once

// Linux only: the kernel's openat2 behind a seam, so that tests can answer in its place.
#include <linux/openat2.h>

#include <filesystem>
#include <functional>
#include <memory>

#include "platform/file_access/file_access.h"

namespace vvd::files {

// openat2(2) as the system call takes it: a descriptor, or -1 with errno set.
using Openat2 = std::function<long(int dirfd, const char* path, const open_how& how)>;

// open_folder with `openat2` answering in the kernel's place.
std::unique_ptr<Folder> open_folder_with(const std::filesystem::path& path, Openat2 openat2);

}  // namespace vvd::files
