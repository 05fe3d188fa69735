#pragma once

// The pieces every network module shares on Boost.Asio: the awaitable result types and the one
// helper through which any wait races a deadline.

#include <chrono>
#include <optional>
#include <utility>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/base/error.hpp"

namespace olvex {

namespace asio = boost::asio;

template <class T>
using Task = asio::awaitable<T>;

// `co_await op(..., use_nothrow)` gives a tuple (error_code, results...) instead of throwing.
inline constexpr auto use_nothrow = asio::as_tuple(asio::use_awaitable);

using Clock = std::chrono::steady_clock;

// Races `op` against a deadline. When the deadline comes first, `op` is cancelled and awaited to
// its completion before this returns (so its buffers and sockets are no longer in use), and the
// result is empty. An exception from `op` propagates.
template <class T>
Task<std::optional<T>> with_timeout(Task<T> op, Clock::duration limit) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto r = co_await (std::move(op) || timer.async_wait(use_nothrow));
    if (r.index() == 0) co_return std::optional<T>(std::move(std::get<0>(r)));
    co_return std::nullopt;
}

// The same for an operation without a result: true when it finished in time.
inline Task<bool> with_timeout(Task<void> op, Clock::duration limit) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto r = co_await (std::move(op) || timer.async_wait(use_nothrow));
    co_return r.index() == 0;
}

// Races a Result-returning operation against a deadline; a time-out becomes the error `on_timeout`.
template <class T>
Task<Result<T>> with_timeout(Task<Result<T>> op, Clock::duration limit, Error on_timeout) {
    auto r = co_await with_timeout<Result<T>>(std::move(op), limit);
    if (!r) co_return fail(std::move(on_timeout));
    co_return std::move(*r);
}

}  // namespace olvex
