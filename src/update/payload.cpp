#include "update/payload.h"

#include <array>
#include <cerrno>
#include <system_error>

#include "core/error.h"
#include "crypto/bytes.h"
#include "crypto/primitives.h"
#include "platform/files/files.h"

namespace vvd::updater {
namespace fs = std::filesystem;
namespace {

Error file_error(const fs::path& file) {
    return Error(file.string() + ": " + std::generic_category().message(errno));
}

}  // namespace

Payload Payload::copy_of(const fs::path& artifact, const fs::path& folder) {
    std::unique_ptr<std::FILE, Close> in(open_file(artifact, "rb"));
    if (!in) throw file_error(artifact);
    fs::create_directories(folder);
    fs::path copy = folder / "payload";
    std::error_code ec;
    fs::remove(copy, ec);
    Payload payload;
    // Nothing else can open the copy, so the bytes hashed here are the bytes installed.
    payload.file_.reset(create_private_file(copy));
    if (!payload.file_) throw file_error(copy);

    crypto::Sha256 hash;
    std::array<unsigned char, 65'536> piece;
    while (std::size_t got = std::fread(piece.data(), 1, piece.size(), in.get())) {
        hash.update(crypto::ByteView(piece.data(), got));
        if (std::fwrite(piece.data(), 1, got, payload.file_.get()) != got) throw file_error(copy);
        payload.size_ += static_cast<std::int64_t>(got);
    }
    if (std::ferror(in.get())) throw file_error(artifact);
    if (std::fflush(payload.file_.get()) != 0) throw file_error(copy);
    payload.sha256_ = crypto::to_hex(hash.finish());
    return payload;
}

std::FILE* Payload::file() {
    std::rewind(file_.get());
    return file_.get();
}

Payload::Held Payload::write_held(const fs::path& target) {
    Held out(open_unshared_for_writing(target));
    if (!out) throw file_error(target);
    std::FILE* in = file();
    std::array<unsigned char, 65'536> piece;
    while (std::size_t got = std::fread(piece.data(), 1, piece.size(), in)) {
        if (std::fwrite(piece.data(), 1, got, out.get()) != got) throw file_error(target);
    }
    // Through this handle: another open for writing is refused while it is held.
    if (std::ferror(in) || !flush_to_disk(out.get())) throw file_error(target);
    return out;
}

void Payload::write_to(const fs::path& target) {
    Held out = write_held(target);
    if (std::fclose(out.release()) != 0) throw file_error(target);
}

std::FILE* Payload::release() {
    std::rewind(file_.get());
    return file_.release();
}

}  // namespace vvd::updater
