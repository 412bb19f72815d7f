/*
 * Portable row kernels of a fixed-point image resampler. Bytes are widened to int16, weighted rows
 * are summed into one intermediate row, and that row is then filtered across or, at unchanged
 * width, only rounded back to bytes. Each product is rounded on its own before it is summed, as
 * the SSE instruction pmulhrsw does.
 */
#include <algorithm>

#include "session/frame/lanczos_kernels.h"

namespace vvd::frame::detail {

namespace {

int mulhrs(int a, int b) {
    return (a * b + (1 << 14)) >> 15;
}

// Adding half a unit makes the shift round to nearest. The clamp is needed because negative
// weights can push a sum below 0 or above 255.
std::uint8_t to_byte(int sum) {
    return static_cast<std::uint8_t>(std::clamp((sum + (1 << (MID_BITS - 1))) >> MID_BITS, 0, 255));
}

}  // namespace

void widen_scalar(const std::uint8_t* in, int values, std::int16_t* out) {
    for (int i = 0; i < values; ++i) out[i] = static_cast<std::int16_t>(in[i] << 7);
}

// Samples arrive with 7 fraction bits and a Qn weight leaves n - 8 of them: 255 is widened to
// 32640, and a weight of 16384 turns that into 16320.
void vertical_scalar(const VerticalRow& row, std::int16_t* mid) {
    std::fill(mid, mid + row.values, std::int16_t{0});
    for (int k = 0; k < row.taps; ++k) {
        const std::int16_t* in = row.rows[k];
        const int c = row.coefs[k];
        for (int i = 0; i < row.values; ++i) {
            mid[i] = static_cast<std::int16_t>(mid[i] + mulhrs(in[i], c));
        }
    }
}

// `out` is the start of the row, not of the range: x stays absolute because it also selects the
// phase.
void horizontal_scalar(const HorizontalRow& row, int x0, int x1, std::uint8_t* out) {
    for (int x = x0; x < x1; ++x) {
        const std::int16_t* m = row.mid + static_cast<std::ptrdiff_t>(row.start[x]) * 4;
        const std::int16_t* c = row.coefs + static_cast<std::ptrdiff_t>(x % row.phases) * row.taps;
        for (int channel = 0; channel < 4; ++channel) {
            int sum = 0;
            for (int k = 0; k < row.taps; ++k) sum += mulhrs(m[k * 4 + channel], c[k]);
            out[x * 4 + channel] = to_byte(sum);
        }
    }
}

void unscaled_scalar(const std::int16_t* mid, int width, std::uint8_t* out) {
    for (int i = 0; i < width * 4; ++i) out[i] = to_byte(mid[i]);
}

}  // namespace vvd::frame::detail
