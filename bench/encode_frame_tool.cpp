// encode_frame on one screenshot, for the scripts of bench/run_frame_bench.sh:
//   encode_frame_tool jpeg IMAGE.png MODE OUT.jpg   the JPEG, for byte comparisons
//   encode_frame_tool bgrx IMAGE.png OUT.bgrx       the pixels as a grab holds them; prints W H
//   encode_frame_tool time IMAGE.png MODE COUNT     CPU ms of COUNT frames, one per line, with one
//                                                   FrameEncoder as the stream uses it
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <string>

#include "png_bgrx.h"
#include "session/frame/frame_encoder.h"

namespace {

double thread_cpu_ms() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return now.tv_sec * 1e3 + now.tv_nsec / 1e6;
}

void write(const char* path, const void* data, std::size_t size) {
    std::ofstream out(path, std::ios::binary);
    out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (!out) throw std::runtime_error(std::string("cannot write ") + path);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string command = argc > 1 ? argv[1] : "";
    const int needed = command == "bgrx" ? 4 : 5;
    if ((command != "jpeg" && command != "bgrx" && command != "time") || argc != needed) {
        std::fprintf(stderr,
                     "usage: %s jpeg IMAGE.png MODE OUT.jpg | bgrx IMAGE.png OUT.bgrx | "
                     "time IMAGE.png MODE COUNT\n",
                     argv[0]);
        return 2;
    }
    try {
        using namespace vvd::frame;
        const BgrxImage image = testing::load_bgrx(argv[2]);
        if (command == "bgrx") {
            write(argv[3], image.view().data, std::size_t(image.stride()) * image.height());
            std::printf("%d %d\n", image.width(), image.height());
        } else if (command == "jpeg") {
            const JpegFrame frame = encode_frame(image.view(), argv[3]);
            write(argv[4], frame.jpeg.data(), frame.jpeg.size());
        } else {
            const QualityMode& mode = quality_mode(argv[3]);
            FrameEncoder encoder;
            encoder.encode(image.view(), mode);  // buffers and tables as in a running stream
            for (int i = 0, count = std::atoi(argv[4]); i < count; ++i) {
                const double start = thread_cpu_ms();
                encoder.encode(image.view(), mode);
                std::printf("%.3f\n", thread_cpu_ms() - start);
            }
        }
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
}
