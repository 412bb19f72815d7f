#include "remote/delivery.h"

#include <cstdlib>
#include <ctime>

#include "core/error.h"
#include "core/local_time.h"
#include "crypto/primitives.h"

namespace vvd {

std::filesystem::path home_folder() {
    for (const char* name : {"HOME", "USERPROFILE"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && *value != '\0') return value;
    }
    throw Error("The home folder is unknown");
}

std::filesystem::path delivery_folder(const std::filesystem::path& home) {
    return home / "Downloads" / "Vivavivodo";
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
