#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <system_error>
#include <type_traits>
#include <variant>

#include "core/error.h"

namespace vvd {

// Turns an operation without a result into one with an empty result.
inline boost::asio::awaitable<std::monostate> as_value(boost::asio::awaitable<void> operation) {
    co_await std::move(operation);
    co_return std::monostate{};
}

// Runs `operation` against a timer; whichever finishes first cancels the other and both are
// awaited. The operation's own failure comes out as it is; the timer winning throws Timeout.
// (The `||` operator waits for a success, which would hide an early failure behind the timer.)
template <typename T>
boost::asio::awaitable<T> within(boost::asio::awaitable<T> operation,
                                 std::chrono::steady_clock::duration limit) {
    namespace asio = boost::asio;
    if constexpr (std::is_void_v<T>) {
        co_await within(as_value(std::move(operation)), limit);
    } else {
        auto executor = co_await asio::this_coro::executor;
        asio::steady_timer timer(executor, limit);
        auto [order, failure, result, timer_error] =
            co_await asio::experimental::make_parallel_group(
                asio::co_spawn(executor, std::move(operation), asio::deferred),
                timer.async_wait(asio::deferred))
                .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
        if (order[0] == 1 && !timer_error) throw Timeout();
        if (failure) std::rethrow_exception(failure);
        if (order[0] == 1) throw std::system_error(timer_error);
        co_return std::move(result);
    }
}

// Runs one task on a private event loop until it ends: a blocking call for background threads.
// A library failure comes out as Error with the library's own text, without the source location
// Boost appends to what(). Hidden: a module file exports none of the networking stack's names.
template <typename T>
[[gnu::visibility("hidden")]] T run_blocking(boost::asio::awaitable<T> task) {
    boost::asio::io_context io;
    std::exception_ptr failure;
    T result{};
    boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
        failure = e;
        result = std::move(value);
    });
    io.run();
    if (failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const boost::system::system_error& error) {
            throw Error(error.code().message());
        }
    }
    return result;
}

// The text a failure shows to the user: system errors without their source location.
inline std::string failure_text(const std::exception& failure) {
    if (auto* system = dynamic_cast<const std::system_error*>(&failure)) {
        return system->code().message();
    }
    return failure.what();
}

}  // namespace vvd
