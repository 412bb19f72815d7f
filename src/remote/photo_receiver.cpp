/*
 * Collects a photo's chunks in memory and writes the picture as a new PNG once exactly the
 * announced number of bytes has arrived. Both entry points pass each command through take, which
 * keeps the one pending transfer and hands its bytes over at "photo_end". They differ in where
 * save then runs: event calls it on the calling thread, event_async posts it to the decoder pool
 * as a SaveJob and resumes on the coroutine's own executor. A transfer must come as begin, chunks
 * and end under one id, and a valid new begin replaces what was pending.
 */
#include "remote/photo_receiver.h"

#include <atomic>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <system_error>

#include "core/error.h"
#include "core/utf8.h"
#include "crypto/base64.h"
#include "platform/file_access/file_access.h"
#include "remote/delivery.h"
#include "remote/photo_image.h"

namespace vvd {

namespace asio = boost::asio;
namespace json = boost::json;
namespace fs = std::filesystem;

namespace {

// Accepts 1 to 8,388,608 in either integer form; a floating-point 5.0 or a text is refused. take
// relies on this bound when it casts the size.
bool is_photo_size(const json::value* size) {
    if (size == nullptr) return false;
    if (size->is_int64()) {
        return size->get_int64() > 0 &&
               static_cast<std::uint64_t>(size->get_int64()) <= PhotoReceiver::MAX_BYTES;
    }
    if (size->is_uint64()) {
        return size->get_uint64() > 0 && size->get_uint64() <= PhotoReceiver::MAX_BYTES;
    }
    return false;
}

fs::path save(const fs::path& to, std::span<const std::uint8_t> bytes,
              const std::atomic<bool>* stop) {
    // Judged by its header before anything is created.
    photo::CheckedPhoto photo(bytes, stop);
    std::error_code ec;
    fs::create_directories(to, ec);
    if (ec) throw std::system_error(ec);
    auto folder = files::open_folder(to);
    const std::string name = "Photo-" + name_stamp() + "-" + random_hex8() + ".png";
    std::unique_ptr<files::File> file = folder->create(name);
    try {
        photo.write_png(*file, stop);
        // Closed inside the try, so that an error which shows only on closing removes the file
        // too.
        file->close();
    } catch (...) {
        // A half-written picture is worse than none.
        file.reset();
        try {
            folder->remove(name);
        } catch (const std::exception&) {
            // The first failure is the one to report.
        }
        // The inner handler is over by now, so this rethrows the failure of the write, not that of
        // the removal.
        throw;
    }
    return to / utf8::to_path(name);
}

// Shared by the coroutine and the decoder thread. Only `stop` is touched by both at once and so is
// atomic; `saved` and `failure` are written before the completion is posted and read after it.
struct SaveJob {
    fs::path folder;
    std::vector<std::uint8_t> bytes;
    std::atomic<bool> stop{false};
    fs::path saved;
    std::exception_ptr failure;
};

// Completes on the awaiting coroutine's executor once the job is over; a cancellation only
// asks the job to stop, so the job never outlives what it was given.
auto run_on(PhotoReceiver::Decoders decoders, std::shared_ptr<SaveJob> job) {
    // The completion carries no arguments: a failure travels in the job, and event_async rethrows
    // it.
    return asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [decoders, job](auto handler) {
            auto slot = asio::get_associated_cancellation_slot(handler);
            if (slot.is_connected()) {
                slot.assign([job](asio::cancellation_type) { job->stop = true; });
            }
            // Keeps the coroutine's executor from running out of work while only the decoder
            // thread is busy.
            auto work = asio::make_work_guard(asio::get_associated_executor(handler));
            asio::post(decoders,
                       [job, handler = std::move(handler), work = std::move(work)]() mutable {
                           // An exception that left this function would end the process, so each
                           // one is stored.
                           try {
                               job->saved = save(job->folder, job->bytes, &job->stop);
                           } catch (...) {
                               job->failure = std::current_exception();
                           }
                           auto home = work.get_executor();
                           // The slot is cleared and the coroutine resumed on its own executor,
                           // because a cancellation slot may not be used from two threads at once.
                           asio::post(home, [handler = std::move(handler)]() mutable {
                               asio::get_associated_cancellation_slot(handler).clear();
                               std::move(handler)();
                           });
                           // Released only after the post, so the executor has work without a gap.
                           work.reset();
                       });
        },
        asio::use_awaitable);
}

}  // namespace

PhotoReceiver::PhotoReceiver(Decoders decoders, std::optional<fs::path> folder, PhotoTiming timing)
    : folder_(std::move(folder)), timing_(std::move(timing)), decoders_(decoders) {}

PhotoReceiver::~PhotoReceiver() = default;

const fs::path& PhotoReceiver::folder() {
    if (!folder_) folder_ = delivery_folder(user_folders());
    return *folder_;
}

std::optional<fs::path> PhotoReceiver::event(const json::object& data) {
    std::optional<std::vector<std::uint8_t>> bytes = take(data);
    if (!bytes) return std::nullopt;
    return save(folder(), *bytes, nullptr);
}

asio::awaitable<std::optional<fs::path>> PhotoReceiver::event_async(const json::object& data) {
    std::optional<std::vector<std::uint8_t>> bytes = take(data);
    if (!bytes) co_return std::nullopt;
    auto job = std::make_shared<SaveJob>();
    // Resolved here and not in the job, because folder() may write folder_.
    job->folder = folder();
    job->bytes = std::move(*bytes);
    co_await run_on(decoders_, job);
    if (job->failure) std::rethrow_exception(job->failure);
    co_return job->saved;
}

std::optional<std::vector<std::uint8_t>> PhotoReceiver::take(const json::object& data) {
    const std::string action(data.at("action").as_string());
    const json::value* id = data.if_contains("id");

    if (action == "photo_begin") {
        if (!is_photo_size(data.if_contains("size")) || id == nullptr || !id->is_string() ||
            utf8::length(id->get_string()) > 64) {
            throw Error("Invalid photo size or ID");
        }
        const json::value& size = data.at("size");
        pending_ = Pending{std::string(id->get_string()),
                           size.is_int64() ? static_cast<std::size_t>(size.get_int64())
                                           : static_cast<std::size_t>(size.get_uint64()),
                           {},
                           timing_.now()};
        return std::nullopt;
    }

    if (!pending_ || id == nullptr || !id->is_string() || id->get_string() != pending_->id) {
        throw Error("Photo transfer is not active");
    }
    // Counted from the begin, not from the last chunk: with a limit of 180 seconds a chunk at 181
    // fails even if another came at 179.
    if (timing_.now() - pending_->time > timing_.limit) {
        pending_.reset();
        throw Error("Photo transfer timed out");
    }

    if (action == "photo_chunk") {
        const json::value* text = data.if_contains("data");
        if (text != nullptr && !text->is_string()) throw Error("Invalid Base64");
        crypto::Bytes chunk = crypto::decode(text ? std::string_view(text->get_string()) : "");
        // Checked before anything is appended. With 5,000 announced and two chunks of 2,048
        // received, 904 bytes still fit and 905 drop the transfer.
        if (chunk.size() > MAX_CHUNK || pending_->bytes.size() + chunk.size() > pending_->size) {
            pending_.reset();
            throw Error("Photo exceeds announced size");
        }
        pending_->bytes.insert(pending_->bytes.end(), chunk.begin(), chunk.end());
        return std::nullopt;
    }

    if (action != "photo_end") throw Error("Unknown photo command");

    // Moved out and cleared before the size check, so an incomplete photo does not stay pending.
    Pending photo = std::move(*pending_);
    pending_.reset();
    if (photo.bytes.size() != photo.size) throw Error("Incomplete photo");
    return std::move(photo.bytes);
}

}  // namespace vvd
