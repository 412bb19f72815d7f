#include "remote/photo_receiver.h"

#include "core/error.h"

namespace vvd {

void PhotoReceiver::handle(const boost::json::object&) {
    throw Error("Photo transfer is not available in this build yet.");
}

}  // namespace vvd
