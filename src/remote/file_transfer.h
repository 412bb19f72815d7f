#pragma once

#include <boost/json/object.hpp>

namespace vvd {

// File browsing, download and upload for one session. Session worker only.
// This build has no file transfer yet: every action fails with a text that says so, which the
// dispatcher answers with "transfer_error" while the session goes on.
class FileTransfer {
public:
    void handle(const boost::json::object& command);
    // Drops an unfinished upload.
    void close();
};

}  // namespace vvd
