// Saves one received photo as PNG the way the host does, and reports time and memory.
//
//   photo_save INPUT OUTPUT                 the production path (photo::CheckedPhoto)
//   photo_save INPUT OUTPUT LEVEL FILTER    libvips (when built with it), sequential access, with
//                                           these PNG settings; FILTER is none, sub, up, avg,
//                                           paeth or all
//
// Prints one line: wall seconds, CPU seconds, peak resident growth in MB, PNG bytes.
#include <sys/resource.h>
#ifdef VVD_BENCH_VIPS
#include <vips/vips.h>
#endif

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>

#include "platform/file_access/file_access.h"
#include "remote/photo_image.h"

namespace {

// Reads one number from the process's status file. The field is passed with its colon, and
// std::stol skips the blanks after it and stops before the unit, so "VmRSS:   5120 kB" gives 5120.
// A field that isn't listed gives 0.
long status_kb(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size()));
    }
    return 0;
}

// User plus system time of the whole process, all threads together, so the CPU figure can exceed
// the wall time when the work is spread over several threads.
double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

#ifdef VVD_BENCH_VIPS
void save_with(const std::string& data, const std::string& output, int level, int filter) {
    // libvips reads from this memory without copying it, so data has to stay alive until the save
    // is done. Decoding is deferred: most of the work happens while vips_pngsave pulls rows
    // through.
    VipsImage* image = vips_image_new_from_buffer(data.data(), data.size(), "", "access",
                                                  VIPS_ACCESS_SEQUENTIAL, nullptr);
    VipsImage* rgb = nullptr;
    // The libvips calls return nonzero on failure, and the chain stops at the first one that
    // fails, so rgb is used only after the conversion has set it.
    if (image == nullptr || vips_colourspace(image, &rgb, VIPS_INTERPRETATION_sRGB, nullptr) ||
        vips_pngsave(rgb, output.c_str(), "compression", level, "filter", filter, nullptr)) {
        throw std::runtime_error(vips_error_buffer());
    }
    g_object_unref(rgb);
    g_object_unref(image);
}
#endif

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 && argc != 5) {
        std::cerr << "usage: photo_save INPUT OUTPUT [LEVEL FILTER]\n";
        return 2;
    }
#ifdef VVD_BENCH_VIPS
    if (vips_init(argv[0]) != 0) return 1;
    // Keeps libvips from holding on to finished operations, whose memory would otherwise count in
    // the measured peak.
    vips_cache_set_max(0);
#else
    if (argc == 5) {
        std::cerr << "photo_save: built without libvips\n";
        return 2;
    }
#endif
    std::ifstream in(argv[1], std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    const std::string data = buffer.str();
    // Done before the clocks start, so clearing an earlier output isn't timed. A missing file is
    // fine, as the result is ignored.
    std::remove(argv[2]);

    // Taken after the input has been read, so the compressed photo itself is already part of the
    // baseline.
    const long rss_before = status_kb("VmRSS:");
    const double cpu_before = cpu_seconds();
    const auto started = std::chrono::steady_clock::now();
    if (argc == 3) {
        std::filesystem::path out(argv[2]);
        // A bare file name has an empty parent path, which stands for the current folder.
        auto folder = vvd::files::open_folder(out.parent_path().empty() ? "." : out.parent_path());
        auto file = folder->create(out.filename().string());
        vvd::photo::CheckedPhoto photo(
            {reinterpret_cast<const std::uint8_t*>(data.data()), data.size()});
        photo.write_png(*file);
        // Closing is inside the timed span, so its cost counts as part of the save.
        file->close();
    } else {
#ifdef VVD_BENCH_VIPS
        static const std::map<std::string, int> filters = {
            {"none", VIPS_FOREIGN_PNG_FILTER_NONE},   {"sub", VIPS_FOREIGN_PNG_FILTER_SUB},
            {"up", VIPS_FOREIGN_PNG_FILTER_UP},       {"avg", VIPS_FOREIGN_PNG_FILTER_AVG},
            {"paeth", VIPS_FOREIGN_PNG_FILTER_PAETH}, {"all", VIPS_FOREIGN_PNG_FILTER_ALL}};
        save_with(data, argv[2], std::stoi(argv[3]), filters.at(argv[4]));
#endif
    }
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const double cpu = cpu_seconds() - cpu_before;
    // VmHWM is the highest value over the whole life of the process, so each photo needs a process
    // of its own. A baseline of 51200 kB and a peak of 153600 kB print as 100.0 MB.
    const long peak = status_kb("VmHWM:");
    // Opened at the end, so the position is the file size; it prints as -1 when the output can't
    // be opened.
    std::ifstream png(argv[2], std::ios::binary | std::ios::ate);
    std::printf("%.2f %.2f %.1f %lld\n", wall, cpu, (peak - rss_before) / 1024.0,
                static_cast<long long>(png.tellg()));
    return 0;
}
