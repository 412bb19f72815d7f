// Frame encoding on the screenshots of ../shared/bench, one thread. The reference costs of the same
// run (TurboJPEG alone, our shrink alone) are registered beside encode_frame so that ratios hold
// on a noisy machine. bench/run_frame_bench.sh runs it together with the Pillow reference.
#include <benchmark/benchmark.h>

#include <map>
#include <string>

#include "png_bgrx.h"
#include "session/frame/frame_encoder.h"

namespace vvd::frame {
namespace {

// File stems under VVD_BENCH_SHARED/bench: image() adds the folder and ".png", and the same text
// becomes part of the benchmark name, so renaming a screenshot file means changing it here and in
// the shorter lists below.
const char* const IMAGES[] = {"desktop_3840x2160_dense", "desktop_1920x1080", "desktop_1366x768",
                              "photo_3840x2160"};

// Decodes a screenshot on first use and keeps it for the rest of the process, so repeated runs of
// one benchmark don't load it again. The callers' views point into the stored image. That works
// because a std::map never moves its elements: the references stay valid while later images are
// added. There is no lock around the map, which suits benchmarks that run on one thread.
const BgrxImage& image(const std::string& name) {
    static std::map<std::string, BgrxImage> loaded;
    auto found = loaded.find(name);
    if (found == loaded.end()) {
        found = loaded
                    .emplace(name, testing::load_bgrx(std::string(VVD_BENCH_SHARED) + "/bench/" +
                                                      name + ".png"))
                    .first;
    }
    return found->second;
}

// The stream's way: one encoder whose buffers are reused from frame to frame.
void encode(benchmark::State& state, const std::string& name, const QualityMode& mode) {
    const BgrxView frame = image(name).view();
    FrameEncoder encoder;
    // Kept outside the loop so that the counters and the label can be filled after timing ends.
    // They describe the last encoding only, which stands for the run because each iteration gets
    // the same frame and mode.
    EncodedFrame last{};
    for (auto _ : state) {
        last = encoder.encode(frame, mode);
        benchmark::DoNotOptimize(last.jpeg.data());
    }
    state.counters["bytes"] = static_cast<double>(last.jpeg.size());
    state.counters["quality"] = last.quality;
    state.SetLabel(std::to_string(last.width) + "x" + std::to_string(last.height));
}

// The plain function: a fresh encoder (TurboJPEG handle, buffers) per frame.
void encode_fresh(benchmark::State& state, const std::string& name, const QualityMode& mode) {
    const BgrxView frame = image(name).view();
    for (auto _ : state) {
        JpegFrame jpeg = encode_frame(frame, mode.name);
        benchmark::DoNotOptimize(jpeg.jpeg.data());
    }
}

// Times the shrinking step alone, on one chosen SIMD path. The target size is worked out before
// the loop, so fit_within is not part of the measured time.
void shrink(benchmark::State& state, const std::string& name, const QualityMode& mode,
            SimdPath path) {
    const BgrxView frame = image(name).view();
    const Size size = fit_within(frame.width, frame.height, mode.max_width, mode.max_height);
    LanczosShrinker shrinker(path);
    // The shrinker may settle on another path than the one asked for. Without this test the time
    // of that other path would be reported under the requested path's name.
    if (shrinker.path() != path) {
        state.SkipWithError("path not available on this CPU");
        return;
    }
    BgrxImage out;
    for (auto _ : state) {
        shrinker.shrink(frame, size.width, size.height, out);
        benchmark::DoNotOptimize(out.row(0));
    }
    state.SetLabel(std::to_string(size.width) + "x" + std::to_string(size.height));
}

// Compresses the screenshot at its full size, with no shrinking first and one compressor kept for
// the whole run.
void jpeg_only(benchmark::State& state, const std::string& name, int quality) {
    const BgrxView frame = image(name).view();
    JpegCompressor compressor;
    for (auto _ : state) benchmark::DoNotOptimize(compressor.compress(frame, quality).data());
}

// A still screen: the fingerprint of each grab and the previous JPEG again.
void still(benchmark::State& state, const std::string& name, const QualityMode& mode) {
    const BgrxView frame = image(name).view();
    FrameEncoder encoder;
    // Gives the encoder a previous frame to compare with. Without this call the first timed
    // iteration would have nothing to repeat and would trip the check in the loop.
    encoder.encode_or_repeat(frame, mode);
    for (auto _ : state) {
        const EncodedFrame again = encoder.encode_or_repeat(frame, mode);
        if (!again.repeated) state.SkipWithError("not repeated");
    }
}

// Runs during static initialization, so the benchmarks are registered before main starts. The
// names are built at run time from image and mode, which the BENCHMARK macro can't do.
// RegisterBenchmark keeps its own copies of the name and the arguments, so the local strings may
// go away after each pass.
const bool registered = [] {
    for (const char* name : IMAGES) {
        const std::string n = name;
        for (const QualityMode& mode : QUALITY_MODES) {
            const std::string m(mode.name);
            benchmark::RegisterBenchmark(("encode/" + n + "/" + m).c_str(), encode, n, mode)
                ->Unit(benchmark::kMillisecond);
        }
    }
    for (const char* name : {"desktop_3840x2160_dense", "desktop_1920x1080"}) {
        for (const QualityMode& mode : QUALITY_MODES) {
            const std::string m(mode.name);
            benchmark::RegisterBenchmark(("encode_frame/" + std::string(name) + "/" + m).c_str(),
                                         encode_fresh, std::string(name), mode)
                ->Unit(benchmark::kMillisecond);
        }
    }
    for (const char* name : {"desktop_3840x2160_dense", "desktop_1920x1080"}) {
        for (const QualityMode& mode : QUALITY_MODES) {
            // The pairs left out here have no shrink time to compare with; the encode/ entries
            // above still cover them.
            if (mode.name == "sharp") continue;
            if (std::string(name) == "desktop_1920x1080" && mode.name == "fullhd") continue;
            // All three paths are registered whatever the CPU supports; shrink() reports an
            // unavailable one as an error when it runs. A name looks like
            // "shrink_avx2/desktop_1920x1080/" followed by the mode.
            for (auto [path, label] :
                 {std::pair{SimdPath::avx2, "avx2"}, std::pair{SimdPath::sse41, "sse41"},
                  std::pair{SimdPath::scalar, "scalar"}}) {
                benchmark::RegisterBenchmark(
                    ("shrink_" + std::string(label) + "/" + name + "/" + std::string(mode.name))
                        .c_str(),
                    shrink, std::string(name), mode, path)
                    ->Unit(benchmark::kMillisecond);
            }
        }
    }
    for (const char* name : IMAGES) {
        // The 95 in the name and the argument 95 are separate, so they have to change together.
        benchmark::RegisterBenchmark(("jpeg_q95/" + std::string(name)).c_str(), jpeg_only,
                                     std::string(name), 95)
            ->Unit(benchmark::kMillisecond);
    }
    for (const char* name : {"desktop_3840x2160_dense", "desktop_1920x1080"}) {
        // The name says "sharp" but the mode is picked by position, so the label is right only
        // while "sharp" is the first entry of QUALITY_MODES.
        benchmark::RegisterBenchmark(("still/" + std::string(name) + "/sharp").c_str(), still,
                                     std::string(name), QUALITY_MODES[0])
            ->Unit(benchmark::kMillisecond);
    }
    return true;
}();

}  // namespace
}  // namespace vvd::frame
