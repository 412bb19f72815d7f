#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <chrono>

#include "remote/file_roots.h"
#include "remote/reply.h"

namespace vvd {

// The download task of one "file_get" command: "file_start", "file_data" per chunk with
// `pause` after each, "file_done"; any failure as "transfer_error". Works on its own copies,
// so it may outlive the FileTransfer that started it. Cancelled, it stops where it is and sends
// nothing more. Runs on the awaiting coroutine's executor.
boost::asio::awaitable<void> send_download(FileRoots roots, std::chrono::milliseconds pause,
                                           boost::json::object data, Reply reply);

}  // namespace vvd
