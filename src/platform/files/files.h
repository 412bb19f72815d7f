#pragma once

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace vvd {

std::string read_whole(const std::filesystem::path& file);

// Writes beside the file, flushes to disk and renames over it, so a reader (or a power loss)
// sees either the old content or the new, never a part.
void write_replacing(const std::filesystem::path& file, std::string_view content);

// Contents, permission bits and modification time, flushed to disk before returning.
void copy_preserving(const std::filesystem::path& source, const std::filesystem::path& target);

// Whether both are readable files with the same bytes.
bool same_content(const std::filesystem::path& first, const std::filesystem::path& second);

// Absolute with links resolved; the part that does not exist yet is kept as written. On Windows
// the existing part is spelled as the file system stores it (long names, their case), so that
// two spellings of one file compare equal.
std::filesystem::path resolved(const std::filesystem::path& path);

// Renames `from` over `to` in one step. Refused access, on Windows also a file that another
// process holds open, comes back as std::errc::permission_denied: a wait may end it.
void rename_replacing(const std::filesystem::path& from, const std::filesystem::path& to,
                      std::error_code& ec);

// fopen for a path in any script: on Windows through the wide-character call, since the narrow
// one reads the path in the ANSI code page. Null with errno set when it fails.
std::FILE* open_file(const std::filesystem::path& file, const char* mode);

// A file made here for this process alone, open for reading and writing (binary): never an
// existing file or a link planted in its place, and no other process can open it by its name
// while it is open (POSIX: the name is removed at once; Windows: nothing is shared, and the file
// goes when it is closed). Null with errno set when it fails.
std::FILE* create_private_file(const std::filesystem::path& file);

// Creates or truncates `file` for writing (binary). While it stays open, other processes may
// read, rename or delete it but not write it (on Windows; POSIX has no such lock), so that it
// can be renamed into place before it is closed. Null with errno set when it fails.
std::FILE* open_unshared_for_writing(const std::filesystem::path& file);

// Makes what was written to the file (or a folder's entries) last through a power loss.
// Best effort: a file that cannot be opened is left as it is.
void flush_to_disk(const std::filesystem::path& file);
// The same for what was written through an open stream. False when it failed.
bool flush_to_disk(std::FILE* file);

}  // namespace vvd
