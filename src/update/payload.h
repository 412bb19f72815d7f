#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

namespace vvd::updater {

// A private, open copy of a staged artifact: the bytes hashed are the bytes later installed, so a
// file swapped in at the artifact's path after the check never counts, and no other process can
// open the copy to change it.
class Payload {
    struct Close {
        void operator()(std::FILE* file) const { std::fclose(file); }
    };

  public:
    using Held = std::unique_ptr<std::FILE, Close>;

    // Streams the artifact (opened once) into a fresh file in `folder` that nothing else can open
    // (create_private_file), hashing on the way.
    static Payload copy_of(const std::filesystem::path& artifact,
                           const std::filesystem::path& folder);

    const std::string& sha256() const { return sha256_; }  // 64 lowercase hexadecimal digits
    std::int64_t size() const { return size_; }
    // Rewound to the start; still owned by the payload.
    std::FILE* file();
    // Copies the bytes to `file` (replacing it) and flushes them to disk.
    void write_to(const std::filesystem::path& file);
    // The same, with `file` still open and closed to other writers until the result is dropped
    // (open_unshared_for_writing): rename it into place before that.
    Held write_held(const std::filesystem::path& file);
    // Hands the open file over (libzip closes what it is given).
    std::FILE* release();

  private:
    Held file_;
    std::string sha256_;
    std::int64_t size_ = 0;
};

}  // namespace vvd::updater
