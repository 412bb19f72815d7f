/*
 * Reads, replaces, copies and compares whole files. What is written or copied goes through
 * flush_to_disk before the call returns. Failures checked here are thrown as Error with the path,
 * save that same_content answers false for a file it cannot open or read.
 */
#include "platform/files/files.h"

#include <array>
#include <cerrno>
#include <fstream>
#include <system_error>

#include "core/error.h"

namespace vvd {
namespace fs = std::filesystem;
namespace {

std::string system_text(const fs::path& path, const std::error_code& ec) {
    return path.string() + ": " + ec.message();
}

}  // namespace

std::string read_whole(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw Error(file.string() + ": " + std::generic_category().message(errno));
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) throw Error(file.string() + ": cannot be read");
    return content;
}

// Until the rename, `file` keeps its old content, and a failure before it leaves that untouched.
// The new content is flushed first, so that the name does not come to stand for data not yet on
// the disk; the folder is flushed last, for the rename itself.
void write_replacing(const fs::path& file, std::string_view content) {
    fs::path beside = file;
    beside += ".new";
    {
        std::ofstream out(beside, std::ios::binary | std::ios::trunc);
        out.write(content.data(), static_cast<std::streamsize>(content.size()));
        // Closed before the test, because the last buffered bytes may fail only now.
        out.close();
        if (!out) throw Error(beside.string() + ": cannot be written");
    }
    flush_to_disk(beside);
    std::error_code ec;
    fs::rename(beside, file, ec);
    if (ec) throw Error(system_text(file, ec));
    flush_to_disk(file.parent_path());
}

void copy_preserving(const fs::path& source, const fs::path& target) {
    std::error_code ec;
    // Removed first: the Windows C++ library's copy_file refuses an existing target with "File
    // exists", overwrite_existing or not.
    fs::remove(target, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) throw Error(system_text(target, ec));
    fs::copy_file(source, target, fs::copy_options::overwrite_existing, ec);
    if (ec) throw Error(system_text(source, ec));
    fs::permissions(target, fs::status(source).permissions(), fs::perm_options::replace, ec);
    if (ec) throw Error(system_text(target, ec));
    fs::last_write_time(target, fs::last_write_time(source), ec);
    if (ec) throw Error(system_text(target, ec));
    flush_to_disk(target);
}

bool same_content(const fs::path& first, const fs::path& second) {
    std::ifstream a(first, std::ios::binary);
    std::ifstream b(second, std::ios::binary);
    if (!a || !b) return false;
    std::array<char, 65'536> left;
    std::array<char, 65'536> right;
    while (true) {
        a.read(left.data(), left.size());
        b.read(right.data(), right.size());
        if (a.gcount() != b.gcount() ||
            !std::equal(left.begin(), left.begin() + a.gcount(), right.begin())) {
            return false;
        }
        if (a.bad() || b.bad()) return false;
        // Two equal files of exactly 65,536 bytes fill the first round without reaching the end;
        // the second reads 0 bytes from each, sets eof on both and gives true.
        if (a.eof() || b.eof()) return a.eof() && b.eof();
    }
}

}  // namespace vvd
