// A stream of frames from one screenshot as the host runs it: the frame lives in a shared mapping
// (standing in for the XShm segment), one FrameEncoder encodes every grab with encode_or_repeat.
// Reports the process's peak resident memory while a changing screen streams, and the CPU cost of
// a still screen per frame and as a share of one core at the mode's interval. Takes raw BGRX
// (encode_frame_tool bgrx), so that no image decoder is loaded into this process.
// Usage: encode_frame_stream FRAME.bgrx WIDTH HEIGHT MODE [FRAMES]
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <fstream>
#include <stdexcept>
#include <string>

#include "session/frame/frame_encoder.h"

namespace {

double status_mb(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field, 0) == 0) return std::atof(line.c_str() + std::strlen(field)) / 1024.0;
    }
    return -1;
}

double cpu_ms() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return now.tv_sec * 1e3 + now.tv_nsec / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: %s FRAME.bgrx WIDTH HEIGHT MODE [FRAMES]\n", argv[0]);
        return 2;
    }
    const int width = std::atoi(argv[2]), height = std::atoi(argv[3]);
    const char* mode_name = argv[4];
    const int frames = argc > 5 ? std::atoi(argv[5]) : 40;
    try {
        const vvd::frame::QualityMode& mode = vvd::frame::quality_mode(mode_name);
        const std::size_t bytes = std::size_t(width) * height * 4;
        void* shared =
            mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (shared == MAP_FAILED) throw std::runtime_error("mmap failed");
        auto* pixels = static_cast<std::uint8_t*>(shared);
        std::ifstream in(argv[1], std::ios::binary);
        if (!in.read(reinterpret_cast<char*>(pixels), static_cast<std::streamsize>(bytes))) {
            throw std::runtime_error("cannot read the frame");
        }
        const vvd::frame::BgrxView frame{pixels, width, height, width * 4};
        const double frame_mb = double(frame.stride) * frame.height / (1024.0 * 1024.0);

        // Peak memory while every frame differs from the one before.
        std::ofstream("/proc/self/clear_refs") << "5";  // resets the peak to the current size
        const double before = status_mb("VmRSS:");
        vvd::frame::FrameEncoder encoder;
        std::size_t total = 0;
        for (int i = 0; i < frames; ++i) {
            pixels[(std::size_t(i) * 4099 * 4) % (std::size_t(frame.stride) * frame.height)] ^= 1;
            total += encoder.encode_or_repeat(frame, mode).jpeg.size();
        }
        const double peak = status_mb("VmHWM:");

        // A still screen.
        const double start = cpu_ms();
        int repeated = 0;
        for (int i = 0; i < frames; ++i) repeated += encoder.encode_or_repeat(frame, mode).repeated;
        const double still_ms = (cpu_ms() - start) / frames;

        std::printf(
            "%dx%d %s: frame %.1f MB, resident before the stream %.1f MB, peak %.1f MB; "
            "%d frames, %.0f KB each on average\n",
            frame.width, frame.height, mode_name, frame_mb, before, peak, frames,
            total / 1024.0 / frames);
        std::printf(
            "still screen: %.2f ms CPU per frame (%d of %d repeated), %.1f%% of one core "
            "at %lld ms intervals\n",
            still_ms, repeated, frames,
            100.0 * still_ms / (still_ms + double(mode.interval.count())),
            static_cast<long long>(mode.interval.count()));
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
}
