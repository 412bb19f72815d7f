#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <functional>

namespace vvd {

// Sends one session message to the viewer; fails when it cannot be sent.
using Reply = std::function<boost::asio::awaitable<void>(const boost::json::object&)>;

}  // namespace vvd
