#pragma once

#include <atomic>
#include <cstdint>
#include <span>

// libwebp's lossless decoder builds the prefix-code tables of every group its meta image names
// before it decodes a pixel: 12 to 20 KB each, and the format allows 65,536 groups. A file of a
// few hundred kilobytes can so ask for more than a gigabyte and many seconds that no stop flag
// reaches. This reads the bitstream's header as far as the meta image, the part that decides
// the count, without building any table of libwebp's.
namespace vvd::photo {

// libwebp's own encoder writes at most 2,600 groups.
inline constexpr std::uint32_t MAX_WEBP_PREFIX_GROUPS = 4'096;

// The groups libwebp will build for the raw lossless bitstream `vp8l` (the payload of a "VP8L"
// chunk). Throws "WEBP: damaged data" where libwebp too would refuse the header, and Cancelled
// soon after `stop` is set.
std::uint32_t webp_prefix_groups(std::span<const std::uint8_t> vp8l,
                                 const std::atomic<bool>* stop = nullptr);

}  // namespace vvd::photo
