// Grabs the primary monitor of the current X display and encodes every frame, as fast as it
// goes, for a number of seconds: the host's own grab + encode cost, comparable with ffmpeg's
// x11grab + mjpeg on the same screen. Usage: live_grab_encode MODE SECONDS
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/screen_capture/screen_capture.h"
#include "session/frame/frame_encoder.h"

int main(int argc, char** argv) {
    std::string mode_name = argc > 1 ? argv[1] : "sharp";
    double seconds = argc > 2 ? std::atof(argv[2]) : 10;
    auto screen = vvd::make_screen_capture();
    vvd::Monitor monitor = screen->monitors().at(1);
    const vvd::frame::QualityMode& mode = vvd::frame::quality_mode(mode_name);
    vvd::frame::FrameEncoder encoder;
    auto start = std::chrono::steady_clock::now();
    auto until = start + std::chrono::duration<double>(seconds);
    long frames = 0;
    std::size_t bytes = 0;
    int width = 0;
    int height = 0;
    while (std::chrono::steady_clock::now() < until) {
        vvd::FrameView grabbed = screen->grab(monitor);
        auto encoded =
            encoder.encode({grabbed.data, grabbed.width, grabbed.height, grabbed.stride}, mode);
        bytes += encoded.jpeg.size();
        width = encoded.width;
        height = encoded.height;
        ++frames;
    }
    double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf(
        "{\"mode\": \"%s\", \"frames\": %ld, \"fps\": %.2f, \"size\": \"%dx%d\", \"mean_bytes\": "
        "%zu}\n",
        mode_name.c_str(), frames, frames / elapsed, width, height, frames ? bytes / frames : 0);
    return 0;
}
