#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <random>
#include <vector>

#include "png_bgrx.h"
#include "session/frame/bgrx_image.h"
#include "support/test_paths.h"

namespace vvd::frame::testing {

inline BgrxImage random_image(int width, int height, unsigned seed) {
    std::mt19937 random(seed);
    BgrxImage image;
    image.resize(width, height);
    for (int y = 0; y < height; ++y) {
        for (int i = 0; i < width * 4; ++i) image.row(y)[i] = static_cast<std::uint8_t>(random());
    }
    return image;
}

// The same pixels with `extra` bytes of `fill` after each row, as a grab with a wider stride.
struct Strided {
    std::vector<std::uint8_t> bytes;
    BgrxView view;
};
inline Strided with_stride(const BgrxView& in, int extra, std::uint8_t fill) {
    Strided out;
    const int stride = in.width * 4 + extra;
    out.bytes.assign(static_cast<std::size_t>(stride) * in.height, fill);
    for (int y = 0; y < in.height; ++y) {
        std::memcpy(out.bytes.data() + static_cast<std::size_t>(y) * stride, in.row(y),
                    in.width * 4);
    }
    out.view = {out.bytes.data(), in.width, in.height, stride};
    return out;
}

// Over blue, green and red; the unused byte does not count.
inline double psnr(const BgrxView& a, const BgrxView& b) {
    double squares = 0;
    for (int y = 0; y < a.height; ++y) {
        for (int x = 0; x < a.width; ++x) {
            for (int c = 0; c < 3; ++c) {
                const double d = double(a.row(y)[x * 4 + c]) - b.row(y)[x * 4 + c];
                squares += d * d;
            }
        }
    }
    if (squares == 0) return std::numeric_limits<double>::infinity();
    const double mse = squares / (3.0 * a.width * a.height);
    return 10 * std::log10(255.0 * 255.0 / mse);
}

// The screenshots of ../shared/bench, loaded once per test binary.
inline const BgrxImage& screenshot(const std::string& name) {
    static std::map<std::string, BgrxImage> loaded;
    auto found = loaded.find(name);
    if (found == loaded.end()) {
        found = loaded.emplace(name, load_bgrx(vvd::test::shared_dir() / "bench" / name)).first;
    }
    return found->second;
}

}  // namespace vvd::frame::testing
