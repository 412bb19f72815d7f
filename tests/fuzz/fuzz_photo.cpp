// The photo path with its pixel limit on: the header check, then the decoder of the format the
// magic bytes name and, for pictures of modest size, the PNG writer. Any input must either fail
// with an exception or give exactly the rows its header promised.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <span>
#include <string>

#include "platform/file_access/file_access.h"
#include "remote/photo_image.h"

namespace {

// Counts what the writer would put in the file.
class NullFile : public vvd::files::File {
  public:
    std::size_t written = 0;
    std::size_t read(std::span<std::uint8_t>) override { return 0; }
    void write(std::span<const std::uint8_t> data) override { written += data.size(); }
    std::uint64_t size() override { return written; }
    std::string name() override { return "fuzz.png"; }
    void close() override {}
};

// Above this, only decoding: writing millions of rows to nowhere teaches the fuzzer nothing new.
constexpr std::uint64_t WRITE_LIMIT = 1'000'000;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        vvd::photo::CheckedPhoto photo({data, size});
        const auto width = static_cast<std::uint64_t>(photo.width());
        const auto height = static_cast<std::uint64_t>(photo.height());
        if (width == 0 || height == 0 || width * height > vvd::photo::MAX_PIXELS) std::abort();
        if (width * height <= WRITE_LIMIT) {
            NullFile out;
            photo.write_png(out);
            if (out.written == 0) std::abort();
        } else {
            std::uint64_t rows = 0;
            photo.decode([&](const std::uint8_t* row) {
                rows++;
                volatile std::uint8_t last = row[width * 3 - 1];  // the whole row is there
                (void)last;
            });
            if (rows != height) std::abort();
        }
    } catch (const std::exception&) {
        // Refused or damaged: what the viewer is told.
    }
    return 0;
}
