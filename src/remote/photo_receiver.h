#pragma once

#include <boost/json/object.hpp>

namespace vvd {

// Photo upload with optional paste or opening, for one session. Session worker only.
// This build has no photo receiving yet: every action fails with a text that says so, which
// the dispatcher answers with "photo_error" while the session goes on.
class PhotoReceiver {
public:
    void handle(const boost::json::object& command);
};

}  // namespace vvd
