#pragma once

#include <cstdint>
#include <vector>

#include "session/frame/bgrx_image.h"

namespace vvd::frame {

enum class SimdPath { scalar, sse41, avx2 };

// The fastest path this CPU runs.
SimdPath best_simd_path();

// Separable Lanczos-3 downscaling of BGRX images in fixed point: a vertical pass into one int16
// row, then a horizontal pass into the output row. Edge pixels are repeated beyond the border.
// Input rows are widened to int16 once, into a ring that holds the rows of one output row's taps.
// Keeps its tables and row buffers between calls; one thread at a time.
class LanczosShrinker {
  public:
    // A path the CPU lacks falls back to the best one it has.
    explicit LanczosShrinker(SimdPath path = best_simd_path());

    // Resamples `in` to out_width x out_height, each between 1 and the input's own size.
    void shrink(const BgrxView& in, int out_width, int out_height, BgrxImage& out);

    SimdPath path() const { return path_; }

    // The weights of one dimension. The ratio in : out is p : q in lowest terms, so output
    // q * m + r uses the weights of phase r from input p * m + first[r] on.
    struct Plan {
        int in_size = 0;
        int out_size = 0;
        int bits = 0;  // coefficients are Q`bits`
        int p = 1;
        int q = 1;
        int taps = 0;                     // per phase, a multiple of 4 (zero coefficients last)
        std::vector<std::int32_t> first;  // per phase, may lie before the input
        std::vector<std::int32_t> count;  // per phase, taps up to the last non-zero coefficient
        std::vector<std::int16_t> coefs;  // per phase, `taps` values summing to 1 << bits
        int before = 0;                   // most pixels any output reads before the input
        int after = 0;                    // and after it
    };

  private:
    static void build(Plan& plan, int in_size, int out_size, int bits);
    void prepare_horizontal();

    SimdPath path_;
    Plan horizontal_;
    Plan vertical_;
    // Derived from horizontal_ for the row kernels.
    std::vector<std::int32_t> start_;
    std::vector<std::int16_t> spread_;
    std::vector<std::int32_t> plane_offset_;
    std::vector<std::int16_t> spread16_;
    std::vector<std::int16_t> planes_;
    int plane_stride_ = 0;
    bool polyphase_ = false;

    std::vector<std::int16_t> ring_;
    std::vector<int> ring_rows_;  // which input row each slot holds, -1 for none
    std::vector<std::int16_t> mid_;
    std::vector<const std::int16_t*> rows_;
    std::vector<const std::uint8_t*> upcoming_;
};

}  // namespace vvd::frame
