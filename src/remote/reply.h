#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <functional>
#include <string>
#include <string_view>

#include "core/utf8.h"

namespace vvd {

// Sends one session message to the viewer; fails when it cannot be sent.
using Reply = std::function<boost::asio::awaitable<void>(const boost::json::object&)>;

// A command's "id", echoed unchanged in every answer to it; null when it was missing.
inline boost::json::value id_of(const boost::json::object& command) {
    if (const boost::json::value* id = command.if_contains("id")) return *id;
    return nullptr;
}

// A family's error reply ("transfer_error", "photo_error"): the failure's first 250 characters.
inline boost::json::object error_reply(std::string_view type, const boost::json::value& id,
                                       const std::string& text) {
    return {{"type", type}, {"id", id}, {"message", utf8::prefix(text, 250)}};
}

}  // namespace vvd
