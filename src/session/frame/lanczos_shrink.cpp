/*
 * Shrinks an image in two passes, driven by a table of weights per dimension that repeats with the
 * reduced ratio of the sizes. For each output row, the input rows it needs are widened into a
 * ring, blended vertically into `mid_`, extended at both ends with copies of the edge pixels and
 * then filtered horizontally. Tables are rebuilt only when the sizes change, while the ring is
 * emptied on every call because it holds pixels of one image. The kernels are chosen once per call
 * from the path fixed at construction.
 */
#include "session/frame/lanczos_shrink.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <numeric>

#include "core/error.h"
#include "session/frame/lanczos_kernels.h"

namespace vvd::frame {

namespace {

// The polyphase pass pays for splitting the row into p planes; past this it no longer wins.
constexpr int MAX_POLYPHASE_P = 8;
constexpr int MAX_POLYPHASE_Q = 8;

// The sinc times its window, which is 0 from a distance of 3 on. The limit at 0 is returned
// directly, as the formula would divide 0 by 0. At 0.5 it gives 3 * 1 * 0.5 / 2.467, about 0.61.
double lanczos3(double x) {
    if (x == 0.0) return 1.0;
    if (x <= -3.0 || x >= 3.0) return 0.0;
    const double px = std::numbers::pi * x;
    return 3.0 * std::sin(px) * std::sin(px / 3.0) / (px * px);
}

}  // namespace

SimdPath best_simd_path() {
#if defined(VVD_FRAME_X86_KERNELS)
    if (__builtin_cpu_supports("avx2")) return SimdPath::avx2;
    if (__builtin_cpu_supports("sse4.1")) return SimdPath::sse41;
#endif
    return SimdPath::scalar;
}

// Taking the minimum works because the enum lists the paths from slowest to fastest; a new path
// must keep that order.
LanczosShrinker::LanczosShrinker(SimdPath path) : path_(std::min(path, best_simd_path())) {}

// Fills the plan for one dimension. For 1920 to 1280 the gcd is 640, so p = 3 and q = 2: two sets
// of weights serve all 1280 outputs, each group of two advancing three inputs.
void LanczosShrinker::build(Plan& plan, int in_size, int out_size, int bits) {
    if (plan.in_size == in_size && plan.out_size == out_size && plan.bits == bits) return;
    const int common = std::gcd(in_size, out_size);
    plan.in_size = in_size;
    plan.out_size = out_size;
    plan.bits = bits;
    plan.p = in_size / common;
    plan.q = out_size / common;

    // Weights depend only on the phase: computing them once per phase keeps every output of a
    // phase identical, which the polyphase pass relies on.
    const double scale = static_cast<double>(in_size) / out_size;
    const int one = 1 << bits;
    std::vector<std::vector<int>> phases(plan.q);
    plan.first.assign(plan.q, 0);
    plan.count.assign(plan.q, 0);
    int most = 1;
    for (int r = 0; r < plan.q; ++r) {
        // Pixel centres lie at half positions. Shrinking widens the kernel by `scale`: at 1.5,
        // phase 0 is centred on 0.75 and considers inputs -4 to 6.
        const double center = (r + 0.5) * scale;
        const int lo = static_cast<int>(std::floor(center - 3.0 * scale));
        const int hi = static_cast<int>(std::ceil(center + 3.0 * scale));
        std::vector<double> w(hi - lo + 1);
        double sum = 0.0;
        for (int j = lo; j <= hi; ++j) {
            // sin(pi * k) is not quite 0 in floating point: keep an unscaled dimension exact.
            w[j - lo] =
                in_size == out_size ? (j == r ? 1.0 : 0.0) : lanczos3((j + 0.5 - center) / scale);
            sum += w[j - lo];
        }
        std::vector<int>& c = phases[r];
        c.resize(w.size());
        int total = 0;
        std::size_t largest = 0;
        for (std::size_t k = 0; k < w.size(); ++k) {
            c[k] = static_cast<int>(std::lround(w[k] / sum * one));
            total += c[k];
            if (c[k] > c[largest]) largest = k;
        }
        // Rounding must not change the sum, or flat areas would drift by a level.
        c[largest] += one - total;
        // Zero weights at the ends are dropped to save taps, and `first` moves along with the
        // start. The weights sum to `one`, so a non-zero one exists and both scans stop.
        std::size_t begin = 0, end = c.size();
        while (c[begin] == 0) ++begin;
        while (c[end - 1] == 0) --end;
        c.assign(c.begin() + begin, c.begin() + end);
        plan.first[r] = lo + static_cast<int>(begin);
        plan.count[r] = static_cast<int>(c.size());
        most = std::max(most, plan.count[r]);
    }

    // The SIMD horizontal kernel takes four taps per step, so 9 taps become 12. The added weights
    // stay 0 and do not change the sum.
    plan.taps = (most + 3) / 4 * 4;
    plan.coefs.assign(static_cast<std::size_t>(plan.q) * plan.taps, 0);
    plan.before = 0;
    plan.after = 0;
    for (int r = 0; r < plan.q; ++r) {
        for (int k = 0; k < plan.count[r]; ++k) {
            // Only an unscaled dimension has a weight of 1, and it never takes Q15.
            plan.coefs[static_cast<std::size_t>(r) * plan.taps + k] =
                static_cast<std::int16_t>(std::min(phases[r][k], 32767));
        }
        if (r >= out_size) continue;
        // The last group that contains phase r, where its reads reach furthest right. `after`
        // counts all `taps`, not `count`, because the horizontal kernels also load the pixels
        // under the zero weights. With 1920 to 1280, first = -4 and 12 taps, that is 3 * 639 - 4 +
        // 12 - 1920 = 5 pixels.
        const int last_m = (out_size - 1 - r) / plan.q;
        plan.before = std::max(plan.before, -plan.first[r]);
        plan.after = std::max(plan.after, plan.p * last_m + plan.first[r] + plan.taps - in_size);
    }
}

// Must run after each rebuild of `horizontal_`, since all these tables are derived from it. Adding
// `before` turns positions that may be negative into indexes of the padded row.
void LanczosShrinker::prepare_horizontal() {
    const Plan& h = horizontal_;
    start_.resize(h.out_size);
    for (int x = 0; x < h.out_size; ++x) start_[x] = h.p * (x / h.q) + h.first[x % h.q] + h.before;
    spread_.resize(h.coefs.size() * 4);
    for (std::size_t i = 0; i < h.coefs.size(); ++i) {
        std::fill_n(spread_.begin() + static_cast<std::ptrdiff_t>(i) * 4, 4, h.coefs[i]);
    }

    // The polyphase kernel works on four groups of q outputs at a time, so a row with fewer than
    // four groups has nothing for it.
    polyphase_ = path_ == SimdPath::avx2 && h.p <= MAX_POLYPHASE_P && h.q <= MAX_POLYPHASE_Q &&
                 h.out_size / h.q >= 4;
    if (!polyphase_) return;
    const int padded = h.before + h.in_size + h.after;
    // Strides count int16 values, four per pixel. Each plane gets its rounded-up share of the
    // padded row plus 8 pixels; with p == 1 the stride is 0 and `planes_` stays empty.
    plane_stride_ = h.p == 1 ? 0 : ((padded + h.p - 1) / h.p + 8) * 4;
    planes_.resize(static_cast<std::size_t>(plane_stride_) * h.p);
    plane_offset_.resize(h.coefs.size());
    spread16_.resize(h.coefs.size() * 16);
    for (int r = 0; r < h.q; ++r) {
        for (int t = 0; t < h.taps; ++t) {
            const std::size_t i = static_cast<std::size_t>(r) * h.taps + t;
            // Group m reads padded pixel u + p * m, which stays in one plane and moves one pixel
            // per group. With p = 3 and u = 7 that is plane 1, pixel 2, then pixel 3 for u = 10.
            // Neighbouring groups thus become neighbouring pixels.
            const int u = h.first[r] + t + h.before;  // padded pixel of tap t for m == 0
            plane_offset_[i] = (u % h.p) * plane_stride_ + (u / h.p) * 4;
            std::fill_n(spread16_.begin() + static_cast<std::ptrdiff_t>(i) * 16, 16, h.coefs[i]);
        }
    }
}

void LanczosShrinker::shrink(const BgrxView& in, int out_width, int out_height, BgrxImage& out) {
    if (out_width < 1 || out_height < 1 || out_width > in.width || out_height > in.height) {
        throw Error("Cannot shrink the frame to that size");
    }
    // At unchanged width the horizontal tables are neither built nor used, and may still describe
    // an earlier size.
    const bool scaled = out_width != in.width;
    if (scaled && (horizontal_.in_size != in.width || horizontal_.out_size != out_width)) {
        build(horizontal_, in.width, out_width, detail::HORIZONTAL_BITS);
        prepare_horizontal();
    }
    build(vertical_, in.height, out_height, detail::VERTICAL_BITS);

    const int before = scaled ? horizontal_.before : 0;
    const int after = scaled ? horizontal_.after : 0;
    const int padded = before + in.width + after;
    mid_.resize(static_cast<std::size_t>(padded) * 4);
    rows_.resize(vertical_.taps);
    upcoming_.reserve(vertical_.taps);
    const int values = in.width * 4;
    // One slot per tap of the largest phase is enough, as an output row never needs more input
    // rows at once.
    const int slots = *std::max_element(vertical_.count.begin(), vertical_.count.end());
    ring_.resize(static_cast<std::size_t>(slots) * values);
    // Row numbers repeat from image to image, so without this reset a slot filled by the previous
    // call would pass for the current row.
    ring_rows_.assign(slots, -1);
    out.resize(out_width, out_height);

    void (*widen)(const std::uint8_t*, int, std::int16_t*) = detail::widen_scalar;
    void (*vertical)(const detail::VerticalRow&, std::int16_t*) = detail::vertical_scalar;
    void (*horizontal)(const detail::HorizontalRow&, int, int, std::uint8_t*) =
        detail::horizontal_scalar;
#if defined(VVD_FRAME_X86_KERNELS)
    if (path_ == SimdPath::avx2) {
        widen = detail::widen_avx2;
        vertical = detail::vertical_avx2;
        horizontal = detail::horizontal_avx2;
    } else if (path_ == SimdPath::sse41) {
        widen = detail::widen_sse41;
        vertical = detail::vertical_sse41;
        horizontal = detail::horizontal_sse41;
    }
#endif

    const Plan& h = horizontal_;
    const detail::HorizontalRow general{mid_.data(),    start_.data(), h.coefs.data(),
                                        spread_.data(), h.taps,        h.q};
    // Outputs covered by the polyphase kernel, in groups rounded down to a multiple of 4.
    // Shrinking 2002 to 1001 has q = 1, so it covers 1000 outputs and leaves one to the general
    // kernel.
    const int blocks = polyphase_ ? (out_width / h.q) / 4 * 4 : 0;
    const detail::PolyphaseRow poly{
        h.p,    h.q,    h.taps,         plane_offset_.data(), spread16_.data(), h.count.data(),
        padded, blocks, planes_.data(), plane_stride_};
    // The vertical pass writes behind the left padding, which is filled in afterwards.
    std::int16_t* row_start = mid_.data() + static_cast<std::ptrdiff_t>(before) * 4;
    const Plan& v = vertical_;
    for (int y = 0; y < out_height; ++y) {
        const int r = y % v.q;
        const int first = v.p * (y / v.q) + v.first[r];
        for (int k = 0; k < v.count[r]; ++k) {
            // The rows of one output row's taps are consecutive, so they never share a slot.
            const int row = std::clamp(first + k, 0, in.height - 1);  // repeat the edge rows
            const int slot = row % slots;
            std::int16_t* widened = ring_.data() + static_cast<std::size_t>(slot) * values;
            // Most rows are usually still there from the output row before: halving the height
            // uses 12 taps but moves on by 2 rows, so only 2 are widened each time.
            if (ring_rows_[slot] != row) {
                widen(in.row(row), values, widened);
                ring_rows_[slot] = row;
            }
            rows_[k] = widened;
        }
        // Collects the input rows that the next output row will have to widen, so that the
        // vertical kernel can prefetch them while it works on this one.
        upcoming_.clear();
        if (y + 1 < out_height) {
            const int next_r = (y + 1) % v.q;
            const int next_first = v.p * ((y + 1) / v.q) + v.first[next_r];
            for (int k = 0; k < v.count[next_r]; ++k) {
                const int row = std::clamp(next_first + k, 0, in.height - 1);
                if (ring_rows_[row % slots] != row) upcoming_.push_back(in.row(row));
            }
        }
        vertical({rows_.data(), v.coefs.data() + static_cast<std::size_t>(r) * v.taps, v.count[r],
                  values, upcoming_.data(), static_cast<int>(upcoming_.size())},
                 row_start);
        if (!scaled) {
            detail::unscaled_scalar(row_start, in.width, out.row(y));
            continue;
        }
        // Eight bytes are one pixel of four int16. The copies let the horizontal kernels read past
        // the border without a check on each tap.
        for (int i = 0; i < before; ++i) std::memcpy(mid_.data() + i * 4, row_start, 8);
        for (int i = 0; i < after; ++i) {
            std::memcpy(row_start + (in.width + i) * 4, row_start + (in.width - 1) * 4, 8);
        }
#if defined(VVD_FRAME_X86_KERNELS)
        if (polyphase_) detail::polyphase_avx2(poly, mid_.data(), out.row(y));
#endif
        // Takes the outputs that the polyphase kernel left, or the whole row when `blocks` is 0.
        horizontal(general, blocks * h.q, out_width, out.row(y));
    }
}

}  // namespace vvd::frame
