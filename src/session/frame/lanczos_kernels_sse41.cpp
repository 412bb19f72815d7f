// Compiled with -msse4.1; called only after a CPU check.
#include <immintrin.h>

#include <cstring>

#include "session/frame/lanczos_kernels.h"

namespace vvd::frame::detail {

namespace {

inline __m128i load(const std::int16_t* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

inline void store(std::int16_t* p, __m128i v) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
}

}  // namespace

void widen_sse41(const std::uint8_t* in, int values, std::int16_t* out) {
    int i = 0;
    // Eight bytes fill one register of int16 once zero-extended; the last values % 8 go one by
    // one, so nothing is read or written past the row.
    for (; i + 8 <= values; i += 8) {
        const __m128i v = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(in + i));
        store(out + i, _mm_slli_epi16(_mm_cvtepu8_epi16(v), 7));
    }
    for (; i < values; ++i) out[i] = static_cast<std::int16_t>(in[i] << 7);
}

// Sums all taps for one strip of columns before moving on, so the running sums stay in registers
// and `mid` is written once per strip.
void vertical_sse41(const VerticalRow& row, std::int16_t* mid) {
    int i = 0;
    for (; i + 32 <= row.values; i += 32) {
        // The upcoming rows are still bytes, so 64 values are 64 bytes, one cache line: one
        // prefetch for every second strip of 32 covers them.
        if (i % 64 == 0) {
            for (int k = 0; k < row.upcoming_count; ++k) {
                _mm_prefetch(row.upcoming[k] + i, _MM_HINT_T0);
            }
        }
        __m128i a0 = _mm_setzero_si128(), a1 = a0, a2 = a0, a3 = a0;
        for (int k = 0; k < row.taps; ++k) {
            const __m128i c = _mm_set1_epi16(row.coefs[k]);
            const std::int16_t* p = row.rows[k] + i;
            a0 = _mm_add_epi16(a0, _mm_mulhrs_epi16(load(p), c));
            a1 = _mm_add_epi16(a1, _mm_mulhrs_epi16(load(p + 8), c));
            a2 = _mm_add_epi16(a2, _mm_mulhrs_epi16(load(p + 16), c));
            a3 = _mm_add_epi16(a3, _mm_mulhrs_epi16(load(p + 24), c));
        }
        store(mid + i, a0);
        store(mid + i + 8, a1);
        store(mid + i + 16, a2);
        store(mid + i + 24, a3);
    }
    // `values` must be a multiple of 4 here: each step loads and stores four int16, and a partial
    // pixel would run past the row.
    for (; i < row.values; i += 4) {  // whole pixels, in the low half
        __m128i a = _mm_setzero_si128();
        for (int k = 0; k < row.taps; ++k) {
            const __m128i v = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(row.rows[k] + i));
            a = _mm_add_epi16(a, _mm_mulhrs_epi16(v, _mm_set1_epi16(row.coefs[k])));
        }
        _mm_storel_epi64(reinterpret_cast<__m128i*>(mid + i), a);
    }
}

// Needs `taps` to be a multiple of 4 and each weight stored four times in `spread`, so that one
// load of weights lines up with the channels of two pixels.
void horizontal_sse41(const HorizontalRow& row, int x0, int x1, std::uint8_t* out) {
    const __m128i round = _mm_set1_epi16(1 << (MID_BITS - 1));
    auto pixel = [&](int x) {  // the sums in the low 64 bits
        const std::int16_t* m = row.mid + static_cast<std::ptrdiff_t>(row.start[x]) * 4;
        const std::int16_t* s =
            row.spread + static_cast<std::ptrdiff_t>(x % row.phases) * row.taps * 4;
        __m128i acc = _mm_setzero_si128();
        // Four taps are 16 values, two registers. The low half of `acc` collects the even taps and
        // the high half the odd ones.
        for (int k = 0; k < row.taps; k += 4, m += 16, s += 16) {
            acc = _mm_add_epi16(acc, _mm_mulhrs_epi16(load(m), load(s)));
            acc = _mm_add_epi16(acc, _mm_mulhrs_epi16(load(m + 8), load(s + 8)));
        }
        // Folds the odd taps onto the even ones. The high half of the result is left over and must
        // be ignored by the caller.
        return _mm_add_epi16(acc, _mm_unpackhi_epi64(acc, acc));
    };
    int x = x0;
    for (; x + 4 <= x1; x += 4) {
        // unpacklo joins the valid halves of two pixels. The saturation of packus then does the
        // clamping to 0..255, so no explicit clamp is needed.
        const __m128i lo = _mm_add_epi16(_mm_unpacklo_epi64(pixel(x), pixel(x + 1)), round);
        const __m128i hi = _mm_add_epi16(_mm_unpacklo_epi64(pixel(x + 2), pixel(x + 3)), round);
        _mm_storeu_si128(
            reinterpret_cast<__m128i*>(out + x * 4),
            _mm_packus_epi16(_mm_srai_epi16(lo, MID_BITS), _mm_srai_epi16(hi, MID_BITS)));
    }
    for (; x < x1; ++x) {
        const __m128i p = _mm_srai_epi16(_mm_add_epi16(pixel(x), round), MID_BITS);
        const int bytes = _mm_cvtsi128_si32(_mm_packus_epi16(p, p));
        // Copies exactly one pixel; a full register store would overwrite what follows the row.
        std::memcpy(out + x * 4, &bytes, 4);
    }
}

}  // namespace vvd::frame::detail
