/*
 * Reads a lossless WebP bitstream only as far as needed to count the prefix-code groups a decoder
 * would build for it. webp_prefix_groups runs a Reader over the bytes: groups walks the header and
 * the transforms, decodes their sub-images merely to get past them, and ends at the meta image,
 * whose pixels name the groups. All reads share one position in Bits, so each must happen in
 * stream order even where its value is dropped. Damage is thrown as an error, and the stop flag is
 * looked at while sub-images are decoded.
 */
#include "remote/photo_webp_lossless.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <vector>

#include "core/error.h"
#include "remote/photo_image.h"

// The lossless bitstream as libwebp 1.2 reads it (src/dec/vp8l_dec.c): the same checks in the
// same order, so that what libwebp takes is counted and what it refuses is refused here too.
namespace vvd::photo {

namespace {

[[noreturn]] void damaged() {
    throw Error("WEBP: damaged data");
}

// Least significant bit first. Reading past the end gives zeros and marks the end, as libwebp's.
class Bits {
  public:
    explicit Bits(std::span<const std::uint8_t> data) : data_(data) {}

    std::uint32_t read(int count) {
        std::uint32_t value = peek(count);
        skip(count);
        return value;
    }
    // The next bit of the stream becomes bit 0 of the result. From the byte 0b110, read(2) gives 2
    // and the following read(1) gives 1. The position stays where it is, so peeking past the end
    // does not count as reading past it.
    std::uint32_t peek(int count) const {
        std::uint32_t value = 0;
        for (int i = 0; i < count; ++i) {
            const std::size_t at = position_ + static_cast<std::size_t>(i);
            if (at / 8 < data_.size()) value |= ((data_[at / 8] >> (at % 8)) & 1u) << i;
        }
        return value;
    }
    void skip(int count) { position_ += static_cast<std::size_t>(count); }
    // Stopping exactly on the last bit is not past the end. Since missing bits read as zeros and
    // raise nothing, callers must ask this before they trust what they have read.
    bool ended() const { return position_ > data_.size() * 8; }

  private:
    std::span<const std::uint8_t> data_;
    std::size_t position_ = 0;
};

constexpr int MAX_CODE_LENGTH = 15;

// A canonical prefix code, decoded through one table indexed by the next `bits_` bits.
class PrefixCode {
  public:
    // False where libwebp's table builder refuses: no symbol, a length over 15, or a code that
    // is not complete (a single symbol of any length is allowed, and costs no bit).
    bool build(const std::vector<int>& lengths) {
        std::array<int, MAX_CODE_LENGTH + 1> count{};
        int used = 0;
        int only = 0;
        for (std::size_t symbol = 0; symbol < lengths.size(); ++symbol) {
            if (lengths[symbol] > MAX_CODE_LENGTH) return false;
            // Unused symbols are counted under length 0, which the loops below leave out by
            // starting at 1.
            ++count[static_cast<std::size_t>(lengths[symbol])];
            if (lengths[symbol] > 0) {
                ++used;
                only = static_cast<int>(symbol);
            }
        }
        if (used == 0) return false;
        // One entry and no index bits: read then peeks 0 bits, finds entry 0 and skips nothing.
        if (used == 1) {
            bits_ = 0;
            table_.assign(1, {static_cast<std::uint16_t>(only), 0});
            return true;
        }
        // `open` is the number of codes of the current length still free. Lengths 1, 2, 2 give 1,
        // then 0: complete. Lengths 1, 1, 1 give -1, more codes than there is room for; 1, 2
        // leaves some free at the end and is refused as well. `bits_` ends as the longest length
        // in use.
        long open = 1;
        for (int length = 1; length <= MAX_CODE_LENGTH; ++length) {
            open = open * 2 - count[static_cast<std::size_t>(length)];
            if (open < 0) return false;
            if (count[static_cast<std::size_t>(length)] > 0) bits_ = length;
        }
        if (open != 0) return false;

        table_.assign(std::size_t{1} << bits_, {});
        // Codes are handed out by length, then by symbol. For lengths 1, 2, 2 symbol 0 gets 0,
        // symbol 1 gets 10 and symbol 2 gets 11; the shift after each length makes room for the
        // next bit.
        std::uint32_t code = 0;
        for (int length = 1; length <= bits_; ++length) {
            for (std::size_t symbol = 0; symbol < lengths.size(); ++symbol) {
                if (lengths[symbol] != length) continue;
                // The stream holds a code's first bit first: the table is indexed by it reversed.
                std::uint32_t reversed = 0;
                for (int i = 0; i < length; ++i) reversed |= ((code >> i) & 1u) << (length - 1 - i);
                // A code shorter than the index fills every entry whose low bits match it. In a
                // table of four, the code 0 takes entries 0 and 2, and 10, reversed to 01, takes
                // entry 1.
                for (std::uint32_t at = reversed; at < table_.size(); at += 1u << length) {
                    table_[at] = {static_cast<std::uint16_t>(symbol),
                                  static_cast<std::uint8_t>(length)};
                }
                ++code;
            }
            code <<= 1;
        }
        return true;
    }

    // Looks at as many bits as the longest code has but uses up only those of the symbol found. A
    // short code at the very end of the data therefore does not mark the end as passed.
    int read(Bits& bits) const {
        const Entry entry = table_[bits.peek(bits_)];
        bits.skip(entry.length);
        return entry.symbol;
    }

  private:
    struct Entry {
        std::uint16_t symbol = 0;
        std::uint8_t length = 0;
    };
    int bits_ = 0;
    std::vector<Entry> table_;
};

constexpr int LITERALS = 256;
constexpr int LENGTH_CODES = 24;
constexpr int DISTANCE_CODES = 40;
constexpr int MAX_CACHE_BITS = 11;
constexpr int CODE_LENGTH_CODES = 19;
// The order in which the stream gives the lengths of the code-length code. A stream may stop
// early, and the symbols at the back of this list then keep length 0.
constexpr std::array<int, CODE_LENGTH_CODES> CODE_LENGTH_ORDER = {
    17, 18, 0, 1, 2, 3, 4, 5, 16, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

// Distance codes 1 to 120 name nearby pixels: high nibble rows up, low nibble 8 minus columns.
constexpr std::array<std::uint8_t, 120> CODE_TO_PLANE = {
    0x18, 0x07, 0x17, 0x19, 0x28, 0x06, 0x27, 0x29, 0x16, 0x1a, 0x26, 0x2a, 0x38, 0x05, 0x37,
    0x39, 0x15, 0x1b, 0x36, 0x3a, 0x25, 0x2b, 0x48, 0x04, 0x47, 0x49, 0x14, 0x1c, 0x35, 0x3b,
    0x46, 0x4a, 0x24, 0x2c, 0x58, 0x45, 0x4b, 0x34, 0x3c, 0x03, 0x57, 0x59, 0x13, 0x1d, 0x56,
    0x5a, 0x23, 0x2d, 0x44, 0x4c, 0x55, 0x5b, 0x33, 0x3d, 0x68, 0x02, 0x67, 0x69, 0x12, 0x1e,
    0x66, 0x6a, 0x22, 0x2e, 0x54, 0x5c, 0x43, 0x4d, 0x65, 0x6b, 0x32, 0x3e, 0x78, 0x01, 0x77,
    0x79, 0x53, 0x5d, 0x11, 0x1f, 0x64, 0x6c, 0x42, 0x4e, 0x76, 0x7a, 0x21, 0x2f, 0x75, 0x7b,
    0x31, 0x3f, 0x63, 0x6d, 0x52, 0x5e, 0x00, 0x74, 0x7c, 0x41, 0x4f, 0x10, 0x20, 0x62, 0x6e,
    0x30, 0x73, 0x7d, 0x51, 0x5f, 0x40, 0x72, 0x7e, 0x61, 0x6f, 0x50, 0x71, 0x7f, 0x60, 0x70};

// Blocks of 2^bits pixels needed to cover `size`, rounded up: 17 pixels in blocks of 4 make (17 +
// 3) >> 2 = 5.
int sub_sample(int size, int bits) {
    return (size + (1 << bits) - 1) >> bits;
}

class Reader {
  public:
    Reader(std::span<const std::uint8_t> data, const std::atomic<bool>* stop)
        : bits_(data), stop_(stop) {}

    std::uint32_t groups() {
        if (bits_.read(8) != 0x2f) damaged();
        // Both sides are stored less one, so they range from 1 to 16,384.
        int width = static_cast<int>(bits_.read(14)) + 1;
        const int height = static_cast<int>(bits_.read(14)) + 1;
        bits_.read(1);  // alpha is used
        if (bits_.read(3) != 0) damaged();

        unsigned seen = 0;
        while (bits_.read(1) != 0) {
            const unsigned type = bits_.read(2);
            // Each transform may appear once. Type 2 has no branch below because no data follows
            // it in the stream.
            if ((seen & (1u << type)) != 0) damaged();
            seen |= 1u << type;
            if (type == 0 || type == 1) {  // predictor, cross-colour
                const int bits = static_cast<int>(bits_.read(3)) + 2;
                // The pixels are not needed, but their length is known only by decoding them.
                image(sub_sample(width, bits), sub_sample(height, bits));
            } else if (type == 3) {  // colour indexing: the palette, then packed pixels
                const int colours = static_cast<int>(bits_.read(8)) + 1;
                image(colours, 1);
                // Small palettes pack 2, 4 or 8 pixels into one. A width of 100 with 4 colours
                // becomes 25, and everything read later, the meta image included, is measured by
                // this reduced width.
                width = sub_sample(width, colours > 16 ? 0 : colours > 4 ? 1 : colours > 2 ? 2 : 3);
            }
        }
        // The main image's cache size has no bearing on the count, but its bits stand before the
        // meta image flag and must be used up.
        cache_bits();
        if (bits_.read(1) == 0) return 1;  // no meta image: one group

        const int precision = static_cast<int>(bits_.read(3)) + 2;
        const std::vector<std::uint32_t> meta =
            image(sub_sample(width, precision), sub_sample(height, precision));
        std::uint32_t highest = 0;
        // A group's number sits in the red and green bytes: the pixel 0x00012c00 names group 300,
        // which makes at least 301 groups.
        for (std::uint32_t pixel : meta) highest = std::max(highest, (pixel >> 8) & 0xffff);
        const std::uint64_t named = std::uint64_t{highest} + 1;
        // Above these, libwebp builds only the groups the meta image uses.
        if (named > 1000 || named > std::uint64_t{static_cast<std::uint32_t>(width)} * height) {
            // Sized by the highest number, so each index below fits. A meta image that names only
            // 0 and 5,000 counts as 2 groups here, not 5,001.
            std::vector<bool> used(named, false);
            std::uint32_t distinct = 0;
            for (std::uint32_t pixel : meta) {
                if (!used[(pixel >> 8) & 0xffff]) {
                    used[(pixel >> 8) & 0xffff] = true;
                    ++distinct;
                }
            }
            return distinct;
        }
        return static_cast<std::uint32_t>(named);
    }

  private:
    // Returns 0 for no cache. A stream that announces one must give it 1 to 11 bits.
    int cache_bits() {
        if (bits_.read(1) == 0) return 0;
        const int bits = static_cast<int>(bits_.read(4));
        if (bits < 1 || bits > MAX_CACHE_BITS) damaged();
        return bits;
    }

    // Reads one code in either of its two forms, as code lengths per symbol, and builds it.
    // Symbols the stream does not mention keep length 0 and get no code.
    PrefixCode code(int alphabet) {
        std::vector<int> lengths(static_cast<std::size_t>(alphabet), 0);
        if (bits_.read(1) != 0) {  // one or two symbols, given directly
            const bool two = bits_.read(1) != 0;
            const int first = static_cast<int>(bits_.read(bits_.read(1) != 0 ? 8 : 1));
            // A symbol outside the alphabet is passed over. If that leaves no symbol at all, build
            // refuses the code below.
            if (first < alphabet) lengths[static_cast<std::size_t>(first)] = 1;
            if (two) {
                const int second = static_cast<int>(bits_.read(8));
                if (second < alphabet) lengths[static_cast<std::size_t>(second)] = 1;
            }
        } else {
            std::vector<int> length_lengths(CODE_LENGTH_CODES, 0);
            // 4 to 19 lengths, so the index never runs past CODE_LENGTH_ORDER.
            const int given = static_cast<int>(bits_.read(4)) + 4;
            for (int i = 0; i < given; ++i) {
                length_lengths[static_cast<std::size_t>(
                    CODE_LENGTH_ORDER[static_cast<std::size_t>(i)])] =
                    static_cast<int>(bits_.read(3));
            }
            PrefixCode length_code;
            if (!length_code.build(length_lengths)) damaged();
            // Limits the length codes read, not the symbols covered: a repeat counts as one token
            // however many symbols it fills.
            int tokens = alphabet;
            if (bits_.read(1) != 0) {
                const int width = 2 + 2 * static_cast<int>(bits_.read(3));
                tokens = 2 + static_cast<int>(bits_.read(width));
                if (tokens > alphabet) damaged();
            }
            // What a repeat copies if no length other than zero has come before it.
            int previous = 8;
            for (int symbol = 0; symbol < alphabet && tokens-- > 0;) {
                const int length = length_code.read(bits_);
                if (length < 16) {
                    lengths[static_cast<std::size_t>(symbol++)] = length;
                    if (length != 0) previous = length;
                    continue;
                }
                // Code 16 repeats the previous length 3 to 6 times; 17 writes 3 to 10 zeros and 18
                // writes 11 to 138.
                const int extra[] = {2, 3, 7};
                const int offset[] = {3, 3, 11};
                const int repeat =
                    static_cast<int>(bits_.read(extra[length - 16])) + offset[length - 16];
                if (symbol + repeat > alphabet) damaged();
                std::fill_n(lengths.begin() + symbol, repeat, length == 16 ? previous : 0);
                symbol += repeat;
            }
        }
        PrefixCode built;
        // The end is tested as well because the zeros read past it could still form a valid code.
        if (bits_.ended() || !built.build(lengths)) damaged();
        return built;
    }

    // A sub-image (a transform's data or the meta image): one group of five codes, then its
    // pixels as literals, backward references and colour-cache entries.
    std::vector<std::uint32_t> image(int width, int height) {
        // The cache size comes first because it widens the green alphabet: 11 bits add 2,048
        // symbols to the 280 others. The five codes must then be read in this order.
        const int cache = cache_bits();
        const int cache_size = cache > 0 ? 1 << cache : 0;
        const PrefixCode green = code(LITERALS + LENGTH_CODES + cache_size);
        const PrefixCode red = code(LITERALS);
        const PrefixCode blue = code(LITERALS);
        const PrefixCode alpha = code(LITERALS);
        const PrefixCode distance = code(DISTANCE_CODES);

        const std::size_t total =
            static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
        std::vector<std::uint32_t> pixels;
        pixels.reserve(total);
        std::vector<std::uint32_t> recent(static_cast<std::size_t>(cache_size), 0);
        // The slot is the top `cache` bits of the product. Without a cache there is no slot, and
        // the shift by 32 would be undefined.
        auto remember = [&](std::uint32_t argb) {
            if (cache > 0) recent[(argb * 0x1e35a7bdu) >> (32 - cache)] = argb;
        };
        // Turns a prefix symbol into a length or distance code, reading its extra bits. Symbols 0
        // to 3 give 1 to 4 directly; symbol 6 has 2 extra bits and gives 9 to 12.
        auto prefixed = [&](int symbol) {
            if (symbol < 4) return symbol + 1;
            const int extra = (symbol - 2) >> 1;
            return ((2 + (symbol & 1)) << extra) + static_cast<int>(bits_.read(extra)) + 1;
        };
        std::size_t next_check = 0;
        while (pixels.size() < total) {
            // Looks at the stop flag about once per row of output, as one backward reference may
            // run over several rows.
            if (pixels.size() >= next_check) {
                check_stop(stop_);
                next_check = pixels.size() + static_cast<std::size_t>(width);
            }
            const int symbol = green.read(bits_);
            if (symbol < LITERALS) {
                // Separate statements keep the reads in stream order: green, red, blue, alpha.
                const std::uint32_t r = static_cast<std::uint32_t>(red.read(bits_));
                const std::uint32_t b = static_cast<std::uint32_t>(blue.read(bits_));
                const std::uint32_t a = static_cast<std::uint32_t>(alpha.read(bits_));
                pixels.push_back(a << 24 | r << 16 | static_cast<std::uint32_t>(symbol) << 8 | b);
                remember(pixels.back());
            } else if (symbol < LITERALS + LENGTH_CODES) {
                const int length = prefixed(symbol - LITERALS);
                const int code = prefixed(distance.read(bits_));
                std::size_t back = 0;
                // Codes above 120 are plain distances, so 121 means one pixel back.
                if (code > static_cast<int>(CODE_TO_PLANE.size())) {
                    back = static_cast<std::size_t>(code) - CODE_TO_PLANE.size();
                } else {
                    // Code 1 is 0x18, a whole width back and so the pixel above; code 2 is 0x07,
                    // the pixel to the left. In a narrow image the sum can fall below 1: 0x1f at
                    // width 4 gives -3 and is raised to 1.
                    const int plane = CODE_TO_PLANE[static_cast<std::size_t>(code - 1)];
                    back = static_cast<std::size_t>(
                        std::max(1, (plane >> 4) * width + 8 - (plane & 0xf)));
                }
                if (bits_.ended()) break;
                if (back > pixels.size() ||
                    static_cast<std::size_t>(length) > total - pixels.size())
                    damaged();
                // Copied pixel by pixel because source and target may overlap: a distance of 1
                // with length 5 repeats the last pixel five times.
                for (int i = 0; i < length; ++i) {
                    pixels.push_back(pixels[pixels.size() - back]);
                    remember(pixels.back());
                }
            } else {
                pixels.push_back(
                    recent[static_cast<std::size_t>(symbol - LITERALS - LENGTH_CODES)]);
                remember(pixels.back());
            }
            if (bits_.ended()) break;
        }
        if (bits_.ended()) damaged();
        return pixels;
    }

    Bits bits_;
    const std::atomic<bool>* stop_;
};

}  // namespace

// The Reader only views `vp8l`, which must stay valid until this returns.
std::uint32_t webp_prefix_groups(std::span<const std::uint8_t> vp8l,
                                 const std::atomic<bool>* stop) {
    Reader reader(vp8l, stop);
    return reader.groups();
}

}  // namespace vvd::photo
