#include "remote/file_transfer.h"

#include "core/error.h"

namespace vvd {

void FileTransfer::handle(const boost::json::object&) {
    throw Error("File transfer is not available in this build yet.");
}

void FileTransfer::close() {}

}  // namespace vvd
