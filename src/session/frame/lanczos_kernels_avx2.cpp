// Compiled with -mavx2; called only after a CPU check.
#include <immintrin.h>

#include <cstring>

#include "session/frame/lanczos_kernels.h"

namespace vvd::frame::detail {

namespace {

inline __m256i load(const std::int16_t* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

inline void store(std::int16_t* p, __m256i v) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
}

}  // namespace

// The shift by 7 is the largest that fits: 255 << 7 is 32640, below the int16 limit of 32767. The
// scalar loop takes the last values when fewer than 16 remain.
void widen_avx2(const std::uint8_t* in, int values, std::int16_t* out) {
    int i = 0;
    for (; i + 16 <= values; i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
        store(out + i, _mm256_slli_epi16(_mm256_cvtepu8_epi16(v), 7));
    }
    for (; i < values; ++i) out[i] = static_cast<std::int16_t>(in[i] << 7);
}

// Works in steps of 64, 16 and finally 4 values, so no load or store passes the row's end. With a
// single coefficient of 1.0 (16384 in Q14), a byte of 255 is widened to 32640 and comes out as
// 16320, which is 255 * 64.
void vertical_avx2(const VerticalRow& row, std::int16_t* mid) {
    int i = 0;
    for (; i + 64 <= row.values; i += 64) {
        // One step covers 64 values, which are 64 bytes in the unwidened rows: one cache line of
        // each upcoming row per step.
        for (int k = 0; k < row.upcoming_count; ++k) _mm_prefetch(row.upcoming[k] + i, _MM_HINT_T0);
        __m256i a0 = _mm256_setzero_si256(), a1 = a0, a2 = a0, a3 = a0;
        for (int k = 0; k < row.taps; ++k) {
            const __m256i c = _mm256_set1_epi16(row.coefs[k]);
            const std::int16_t* p = row.rows[k] + i;
            a0 = _mm256_add_epi16(a0, _mm256_mulhrs_epi16(load(p), c));
            a1 = _mm256_add_epi16(a1, _mm256_mulhrs_epi16(load(p + 16), c));
            a2 = _mm256_add_epi16(a2, _mm256_mulhrs_epi16(load(p + 32), c));
            a3 = _mm256_add_epi16(a3, _mm256_mulhrs_epi16(load(p + 48), c));
        }
        store(mid + i, a0);
        store(mid + i + 16, a1);
        store(mid + i + 32, a2);
        store(mid + i + 48, a3);
    }
    for (; i + 16 <= row.values; i += 16) {
        __m256i a = _mm256_setzero_si256();
        for (int k = 0; k < row.taps; ++k) {
            a = _mm256_add_epi16(
                a, _mm256_mulhrs_epi16(load(row.rows[k] + i), _mm256_set1_epi16(row.coefs[k])));
        }
        store(mid + i, a);
    }
    for (; i < row.values; i += 4) {  // whole pixels, in the low half
        __m128i a = _mm_setzero_si128();
        for (int k = 0; k < row.taps; ++k) {
            // Loads exactly 8 bytes, one pixel of four int16; a full register would read past the
            // end of the row.
            const __m128i v = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(row.rows[k] + i));
            a = _mm_add_epi16(a, _mm_mulhrs_epi16(v, _mm_set1_epi16(row.coefs[k])));
        }
        _mm_storel_epi64(reinterpret_cast<__m128i*>(mid + i), a);
    }
}

// Computes output pixels x0 up to but not including x1. out is the start of the whole row, as x
// indexes it directly.
void horizontal_avx2(const HorizontalRow& row, int x0, int x1, std::uint8_t* out) {
    const __m128i round = _mm_set1_epi16(1 << (MID_BITS - 1));
    auto pixel = [&](int x) {  // the sums in the low 64 bits
        const std::int16_t* m = row.mid + static_cast<std::ptrdiff_t>(row.start[x]) * 4;
        const std::int16_t* s =
            row.spread + static_cast<std::ptrdiff_t>(x % row.phases) * row.taps * 4;
        __m256i acc = _mm256_setzero_si256();
        // One register holds four taps of four channels each, which is why taps must be a multiple
        // of 4.
        for (int k = 0; k < row.taps; k += 4, m += 16, s += 16) {
            acc = _mm256_add_epi16(acc, _mm256_mulhrs_epi16(load(m), load(s)));
        }
        // The register still holds four partial sums per channel. Adding its 128-bit halves leaves
        // two, and adding the 64-bit halves of that leaves one; the upper 64 bits of the result
        // are leftovers that callers ignore.
        const __m128i half =
            _mm_add_epi16(_mm256_castsi256_si128(acc), _mm256_extracti128_si256(acc, 1));
        return _mm_add_epi16(half, _mm_unpackhi_epi64(half, half));
    };
    int x = x0;
    for (; x + 4 <= x1; x += 4) {
        const __m128i lo = _mm_add_epi16(_mm_unpacklo_epi64(pixel(x), pixel(x + 1)), round);
        const __m128i hi = _mm_add_epi16(_mm_unpacklo_epi64(pixel(x + 2), pixel(x + 3)), round);
        // The pack clamps to 0..255, which catches sums pushed below black or above white by the
        // filter. A mid value of 16320 gives (16320 + 32) >> 6 = 255.
        _mm_storeu_si128(
            reinterpret_cast<__m128i*>(out + x * 4),
            _mm_packus_epi16(_mm_srai_epi16(lo, MID_BITS), _mm_srai_epi16(hi, MID_BITS)));
    }
    for (; x < x1; ++x) {
        const __m128i p = _mm_srai_epi16(_mm_add_epi16(pixel(x), round), MID_BITS);
        // Only the low 4 bytes are wanted; the pack merely repeats the pixel in the rest.
        const int bytes = _mm_cvtsi128_si32(_mm_packus_epi16(p, p));
        std::memcpy(out + x * 4, &bytes, 4);
    }
}

void polyphase_avx2(const PolyphaseRow& row, const std::int16_t* mid, std::uint8_t* out) {
    // Split the row into its p planes.
    const std::int16_t* planes = mid;
    if (row.p == 2) {
        std::int16_t* even = row.planes;
        std::int16_t* odd = row.planes + row.plane_stride;
        int u = 0;
        for (; u + 4 <= row.padded_width; u += 4) {
            const __m256i v = _mm256_permute4x64_epi64(load(mid + u * 4), 0xd8);  // p0 p2 p1 p3
            // Pixel u lands at index u / 2 of its plane, 4 int16 each, hence u * 2. For u = 4,
            // pixels 4 and 6 go to int16 offsets 8 and 12 of the even plane.
            _mm_storeu_si128(reinterpret_cast<__m128i*>(even + u * 2), _mm256_castsi256_si128(v));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(odd + u * 2),
                             _mm256_extracti128_si256(v, 1));
        }
        for (; u < row.padded_width; ++u) {
            std::memcpy((u % 2 ? odd : even) + (u / 2) * 4, mid + u * 4, 8);
        }
        planes = row.planes;
    } else if (row.p > 2) {
        // Locals, so that the stores need not reload them.
        const int p = row.p, width = row.padded_width;
        for (int j = 0; j < p; ++j) {
            std::int16_t* plane = row.planes + j * row.plane_stride;
            // The number of pixels j, j + p, j + 2p ... below width, rounded up. Width 10 with p =
            // 3 gives planes of 4, 3 and 3 pixels.
            const int n = (width - j + p - 1) / p;
            const std::int16_t* from = mid + j * 4;
            for (int a = 0; a < n; ++a) {
                _mm_storel_epi64(
                    reinterpret_cast<__m128i*>(plane + a * 4),
                    _mm_loadl_epi64(reinterpret_cast<const __m128i*>(from + a * p * 4)));
            }
        }
        planes = row.planes;
    }

    const __m256i round = _mm256_set1_epi16(1 << (MID_BITS - 1));
    // Each pass fills every q-th output pixel, so the row is complete only after all of them. With
    // q = 2, the pass for r = 1 writes pixels 1, 3, 5 and so on.
    for (int r = 0; r < row.q; ++r) {
        const std::int32_t* offset = row.offset + r * row.taps;
        const std::int16_t* spread = row.spread16 + r * row.taps * 16;
        // Stopping early changes nothing, as a zero coefficient contributes (0 + 16384) >> 15 = 0.
        // The tables are still spaced by the full row.taps.
        const int taps = row.count[r];
        // Four blocks of outputs m .. m + 3 share each coefficient load and address.
        auto finish = [&](int m, __m256i sum) {
            // Packs the two 128-bit halves against each other because the 256-bit pack works
            // within each half and would leave the pixels out of order.
            const __m256i v = _mm256_srai_epi16(_mm256_add_epi16(sum, round), MID_BITS);
            const __m128i bytes =
                _mm_packus_epi16(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
            // With one phase the four pixels are neighbours and go out in one store; otherwise
            // they lie q pixels apart and are written singly.
            if (row.q == 1) {
                _mm_storeu_si128(reinterpret_cast<__m128i*>(out + m * 4), bytes);
                return;
            }
            alignas(16) std::uint32_t pixels[4];
            _mm_store_si128(reinterpret_cast<__m128i*>(pixels), bytes);
            for (int k = 0; k < 4; ++k) std::memcpy(out + ((m + k) * row.q + r) * 4, &pixels[k], 4);
        };
        int m = 0;
        for (; m + 16 <= row.blocks; m += 16) {
            __m256i a0 = _mm256_setzero_si256(), a1 = a0, a2 = a0, a3 = a0;
            for (int t = 0; t < taps; ++t) {
                // Raising m by one moves the source by p padded pixels, which is one pixel within
                // a plane, so consecutive outputs come from one contiguous load.
                const std::int16_t* src = planes + offset[t] + m * 4;
                const __m256i c = load(spread + t * 16);
                a0 = _mm256_add_epi16(a0, _mm256_mulhrs_epi16(load(src), c));
                a1 = _mm256_add_epi16(a1, _mm256_mulhrs_epi16(load(src + 16), c));
                a2 = _mm256_add_epi16(a2, _mm256_mulhrs_epi16(load(src + 32), c));
                a3 = _mm256_add_epi16(a3, _mm256_mulhrs_epi16(load(src + 48), c));
            }
            finish(m, a0);
            finish(m + 4, a1);
            finish(m + 8, a2);
            finish(m + 12, a3);
        }
        // Takes what is left in fours, ending exactly at blocks since that is a multiple of 4.
        // Outputs from q * blocks onwards are not written here.
        for (; m < row.blocks; m += 4) {
            __m256i a = _mm256_setzero_si256();
            for (int t = 0; t < taps; ++t) {
                a = _mm256_add_epi16(a, _mm256_mulhrs_epi16(load(planes + offset[t] + m * 4),
                                                            load(spread + t * 16)));
            }
            finish(m, a);
        }
    }
}

}  // namespace vvd::frame::detail
