#include "core/error.h"
#include "core/local_time.h"

namespace vvd {

std::tm local_time(std::time_t when) {
    std::tm local{};
    if (::localtime_s(&local, &when) != 0) throw Error("The time cannot be shown as local time");
    return local;
}

}  // namespace vvd
