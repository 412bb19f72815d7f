/*
 * Reduces a frame's pixels to 128 bits using eight 64-bit accumulators. One row walker decides
 * when a stripe is added and when the accumulators are scrambled; the scalar and SSE2 versions
 * each give it their own form of those two steps. Both then pass their eight lanes to the same
 * final mix, so the results agree as long as the two forms match lane for lane.
 */
#include "session/frame/frame_fingerprint.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// The accumulation follows the XXH3 long-input loop: per 64-bit lane, the key-mixed word's halves
// multiplied together plus the neighbouring lane's raw word, and a scramble every 512 bytes and at
// the end of each row, so that moving content between rows changes the result.
namespace vvd::frame {

namespace {

constexpr int LANES = 8;
constexpr int STRIPE = 64;            // bytes per accumulation step
constexpr int STRIPES_PER_BLOCK = 8;  // scramble after this many
constexpr std::uint64_t PRIME32_1 = 0x9E3779B1u;
constexpr std::uint64_t PRIME64_1 = 0x9E3779B185EBCA87ull;
constexpr std::uint64_t PRIME64_2 = 0xC2B2AE3D27D4EB4Full;

// Stripe s of a block is mixed with KEYS[s .. s + 7].
constexpr std::uint64_t KEYS[LANES + STRIPES_PER_BLOCK] = {
    0xbe4ba423396cfeb8, 0x1cad21f72c81017c, 0xdb979083e96dd4de, 0x1f67b3b7a4a44072,
    0x78e5c0cc4ee679cb, 0x2172ffcc7dd05a82, 0x8e2443f7744608b8, 0x4c263a81e69035e0,
    0xcb00c391bb52283c, 0xa32e531b8b65d088, 0x4ef90da297486471, 0xd8acdea946ef1938,
    0x3f349ce33f76faa8, 0x1d4f0bc7c7bbdcf9, 0x3159b4cd4be0518a, 0x647378d9c97e9fc8,
};
constexpr std::uint64_t SCRAMBLE[LANES] = {
    0xc3ebd33483acc5ea, 0xeb6313faffa081c5, 0x49daf0b751dd0d17, 0x9e68d429265516d3,
    0xfca1477d58be162b, 0xce31d07ad1b8f88f, 0x280416958f3acb45, 0x7e404bbbcafbd7af,
};
constexpr std::uint64_t START[LANES] = {PRIME32_1,
                                        PRIME64_1,
                                        PRIME64_2,
                                        0x165667B19E3779F9ull,
                                        0x85EBCA77C2B2AE63ull,
                                        0x27D4EB2F165667C5ull,
                                        PRIME64_1 ^ PRIME64_2,
                                        0x61C8864E7A143579ull};

// Forms the full 128-bit product and xors its halves, so that overflowing bits still count: 2^63
// times 2 is 2^64, whose halves 0 and 1 give 1.
std::uint64_t fold_multiply(std::uint64_t a, std::uint64_t b) {
#if defined(__SIZEOF_INT128__)
    const unsigned __int128 product = static_cast<unsigned __int128>(a) * b;
    return static_cast<std::uint64_t>(product) ^ static_cast<std::uint64_t>(product >> 64);
#else
    const std::uint64_t a_lo = a & 0xffffffffu, a_hi = a >> 32;
    const std::uint64_t b_lo = b & 0xffffffffu, b_hi = b >> 32;
    const std::uint64_t lo_lo = a_lo * b_lo, hi_lo = a_hi * b_lo, lo_hi = a_lo * b_hi;
    // Cannot overflow: the largest possible sum, (2^32 - 1)^2 + 2 * (2^32 - 1), is exactly 2^64 -
    // 1.
    const std::uint64_t cross = (lo_lo >> 32) + (hi_lo & 0xffffffffu) + lo_hi;
    const std::uint64_t high = a_hi * b_hi + (hi_lo >> 32) + (cross >> 32);
    return ((cross << 32) | (lo_lo & 0xffffffffu)) ^ high;
#endif
}

// Each step can be undone (xor with a right shift, multiplication by an odd number), so different
// inputs keep different outputs.
std::uint64_t avalanche(std::uint64_t h) {
    h ^= h >> 37;
    h *= 0x165667919E3779F9ull;
    return h ^ (h >> 32);
}

Fingerprint finish(const std::uint64_t* acc, const BgrxView& frame) {
    const std::uint64_t length = static_cast<std::uint64_t>(frame.width) * frame.height * 4;
    // Only the pixel count enters here, so 2 x 8 and 4 x 4 frames start alike; encode_or_repeat
    // compares width and height separately.
    std::uint64_t low = length * PRIME64_1, high = ~length * PRIME64_2;
    for (int i = 0; i < LANES; i += 2) {
        // Both halves read the same lane pairs but mix them with different constants, which keeps
        // low and high from being copies of each other.
        low += fold_multiply(acc[i] ^ KEYS[i + 3], acc[i + 1] ^ KEYS[i + 4]);
        high += fold_multiply(acc[i] ^ SCRAMBLE[i + 1], acc[i + 1] ^ KEYS[i + 8]);
    }
    return {avalanche(low), avalanche(high)};
}

void stripe_scalar(std::uint64_t* acc, const std::uint8_t* p, int s) {
    for (int i = 0; i < LANES; ++i) {
        std::uint64_t word;
        // Copied rather than read through a cast pointer, as p is a byte pointer with no promised
        // alignment.
        std::memcpy(&word, p + i * 8, 8);
        const std::uint64_t keyed = word ^ KEYS[s + i];
        // The raw word goes to the other lane of the pair (0 with 1, 2 with 3) because the product
        // below loses input when one half of keyed is zero; this way the word still counts.
        acc[i ^ 1] += word;
        acc[i] += (keyed & 0xffffffffu) * (keyed >> 32);
    }
}

void scramble_scalar(std::uint64_t* acc) {
    for (int i = 0; i < LANES; ++i) {
        // The shift brings high bits down first, since a multiplication carries changes only
        // upwards.
        acc[i] = (acc[i] ^ (acc[i] >> 47) ^ SCRAMBLE[i]) * PRIME32_1;
    }
}

// Runs `stripe` over each row's whole stripes, then over its zero-padded tail.
template <class Stripe, class Scramble>
void each_row(const BgrxView& frame, Stripe stripe, Scramble scramble) {
    // A 100-pixel row has 400 bytes: 6 whole stripes and a tail of 16. A 1920-pixel row has 7680:
    // 120 stripes, no tail, 15 block scrambles and one more at the row's end.
    const int bytes = frame.width * 4;
    const int whole = bytes / STRIPE;
    const int tail = bytes % STRIPE;
    // Zeroed once for the whole frame: every row has the same tail length, so the bytes beyond it
    // are never written.
    alignas(16) std::uint8_t last[STRIPE] = {};
    for (int y = 0; y < frame.height; ++y) {
        const std::uint8_t* p = frame.row(y);
        int s = 0;
        for (int n = 0; n < whole; ++n, p += STRIPE) {
            stripe(p, s);
            if (++s == STRIPES_PER_BLOCK) {
                scramble();
                s = 0;
            }
        }
        if (tail > 0) {
            std::memcpy(last, p, tail);
            // s is at most 7 here because the loop resets it at 8, so the highest key index is 7 +
            // 7 = 14, inside the 16 keys.
            stripe(last, s);
        }
        scramble();
    }
}

}  // namespace

namespace detail {

Fingerprint fingerprint_scalar(const BgrxView& frame) {
    std::uint64_t acc[LANES];
    std::memcpy(acc, START, sizeof acc);
    each_row(
        frame, [&](const std::uint8_t* p, int s) { stripe_scalar(acc, p, s); },
        [&] { scramble_scalar(acc); });
    return finish(acc, frame);
}

}  // namespace detail

Fingerprint fingerprint(const BgrxView& frame) {
#if defined(__SSE2__)
    // Two lanes to a register: acc[i] holds lanes 2i and 2i + 1.
    __m128i acc[LANES / 2];
    for (int i = 0; i < LANES / 2; ++i) {
        acc[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(START + i * 2));
    }
    const __m128i prime = _mm_set1_epi32(static_cast<int>(PRIME32_1));
    auto stripe = [&](const std::uint8_t* p, int s) {
        for (int i = 0; i < LANES / 2; ++i) {
            const __m128i word = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p) + i);
            const __m128i key = _mm_loadu_si128(reinterpret_cast<const __m128i*>(KEYS + s + i * 2));
            const __m128i keyed = _mm_xor_si128(word, key);
            // The multiply reads just the low 32 bits of each 64-bit lane; the shift brings the
            // high half there, giving low times high as in the scalar step.
            const __m128i product = _mm_mul_epu32(keyed, _mm_srli_epi64(keyed, 32));
            // Swaps the two 64-bit words, the counterpart of the scalar acc[i ^ 1].
            const __m128i swapped = _mm_shuffle_epi32(word, _MM_SHUFFLE(1, 0, 3, 2));
            acc[i] = _mm_add_epi64(acc[i], _mm_add_epi64(product, swapped));
        }
    };
    auto scramble = [&] {
        for (int i = 0; i < LANES / 2; ++i) {
            const __m128i key = _mm_loadu_si128(reinterpret_cast<const __m128i*>(SCRAMBLE + i * 2));
            const __m128i a = _mm_xor_si128(_mm_xor_si128(acc[i], _mm_srli_epi64(acc[i], 47)), key);
            // SSE2 has no 64-bit multiply, so the product is built from two 32-bit ones: low *
            // prime plus (high * prime) << 32. Bits lost above 64 are also lost in the scalar
            // multiplication.
            const __m128i low = _mm_mul_epu32(a, prime);
            const __m128i high = _mm_mul_epu32(_mm_srli_epi64(a, 32), prime);
            acc[i] = _mm_add_epi64(low, _mm_slli_epi64(high, 32));
        }
    };
    each_row(frame, stripe, scramble);
    // The aligned store below needs this 16-byte alignment.
    alignas(16) std::uint64_t lanes[LANES];
    for (int i = 0; i < LANES / 2; ++i) {
        _mm_store_si128(reinterpret_cast<__m128i*>(lanes + i * 2), acc[i]);
    }
    return finish(lanes, frame);
#else
    return detail::fingerprint_scalar(frame);
#endif
}

}  // namespace vvd::frame
