#pragma once

// Row kernels of the Lanczos shrink. The SIMD ones live in files compiled with -mavx2 or -msse4.1,
// so this interface is plain pointers only: an inline function of the standard library instantiated
// in such a file could be picked by the linker for every caller and run on a CPU without it.
//
// Arithmetic, the same on every path so that all of them give identical pixels:
// - mulhrs(a, b) = (a * b + (1 << 14)) >> 15, the rounding multiply of pmulhrsw;
// - input rows are widened once to int16 byte << 7 (each row feeds several output rows);
// - vertical pass, Q14 coefficients: mid = sum of mulhrs(widened, c), a byte b becoming b * 64;
// - horizontal pass, Q15 coefficients: pixel = clamp((sum of mulhrs(mid, c) + 32) >> 6, 0, 255).
// Sums are int16; the filter's gain keeps them within range, so wrapping SIMD adds and int32
// scalar sums agree.

#include <cstdint>

namespace vvd::frame::detail {

inline constexpr int VERTICAL_BITS = 14;
inline constexpr int HORIZONTAL_BITS = 15;
inline constexpr int MID_BITS = 6;

struct VerticalRow {
    const std::int16_t* const* rows;  // widened, one per tap, edge rows repeated
    const std::int16_t* coefs;
    int taps;
    int values;  // a multiple of 4
    // Input rows that the next output row will widen: fetched into the cache meanwhile, as the
    // frame is far larger than the cache.
    const std::uint8_t* const* upcoming;
    int upcoming_count;
};

// mid holds the vertically filtered row with its edge pixels repeated on both sides, 4 int16 per
// pixel. Output pixel x reads `taps` pixels from start[x] on, with coefficients
// coefs[(x % phases) * taps ...]; spread has each of those coefficients 4 times in a row, one per
// channel, for the SIMD loads. taps is a multiple of 4 (zero coefficients at the end).
struct HorizontalRow {
    const std::int16_t* mid;
    const std::int32_t* start;
    const std::int16_t* coefs;
    const std::int16_t* spread;
    int taps;
    int phases;
};

// Integer and small rational ratios (in : out = p : q with small p): output q * m + r takes its
// taps from padded pixels p * m + u. The row is split into p planes (padded pixel u goes to plane
// u % p at index u / p; with p == 1 mid is the plane) so that four consecutive m read four
// consecutive pixels of one plane: offset[r][t] is where tap t of phase r starts for m == 0, in
// int16 from the first plane. spread16 has each coefficient 16 times (one ymm).
// Computes the outputs q * m + r for m < blocks, a multiple of 4.
struct PolyphaseRow {
    int p;
    int q;
    int taps;
    const std::int32_t* offset;    // per phase r, per tap
    const std::int16_t* spread16;  // per phase r, per tap
    const std::int32_t* count;     // per phase: taps up to the last non-zero coefficient
    int padded_width;              // pixels in mid
    int blocks;
    std::int16_t* planes;  // scratch: p planes of plane_stride int16 each
    int plane_stride;
};

void widen_scalar(const std::uint8_t* in, int values, std::int16_t* out);
void widen_sse41(const std::uint8_t* in, int values, std::int16_t* out);
void widen_avx2(const std::uint8_t* in, int values, std::int16_t* out);
void vertical_scalar(const VerticalRow& row, std::int16_t* mid);
void horizontal_scalar(const HorizontalRow& row, int x0, int x1, std::uint8_t* out);
void vertical_sse41(const VerticalRow& row, std::int16_t* mid);
void horizontal_sse41(const HorizontalRow& row, int x0, int x1, std::uint8_t* out);
void vertical_avx2(const VerticalRow& row, std::int16_t* mid);
void horizontal_avx2(const HorizontalRow& row, int x0, int x1, std::uint8_t* out);
void polyphase_avx2(const PolyphaseRow& row, const std::int16_t* mid, std::uint8_t* out);

// The horizontal pass of a width kept as it is: clamp((mid + 32) >> 6, 0, 255).
void unscaled_scalar(const std::int16_t* mid, int width, std::uint8_t* out);

}  // namespace vvd::frame::detail
