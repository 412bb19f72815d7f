#include "remote/delivery.h"

#include <ctime>

#include "core/local_time.h"
#include "crypto/primitives.h"

namespace vvd {

std::filesystem::path delivery_folder(const UserFolders& folders) {
    return folders.downloads / "Vivavivodo";
}

std::string name_stamp() {
    std::time_t now = std::time(nullptr);
    std::tm local = local_time(now);
    char text[32];
    std::size_t size = std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &local);
    return std::string(text, size);
}

std::string random_hex8() {
    return crypto::to_hex(crypto::random_bytes(4));
}

}  // namespace vvd
