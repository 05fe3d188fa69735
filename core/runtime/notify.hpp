#pragma once

// A notification with one stored wake-up, awaitable from a coroutine: `notify` wakes one waiter
// (the longest waiting), or, when nobody waits, makes the next wait return at once; a second
// notify while one is stored changes nothing.
//
// Each wait is a timer, owned by the waiting coroutine, that expires at its limit and that
// `notify` cancels. The Notify itself holds no I/O object (only weak references to the waits), so
// a runtime that shuts down destroys waiting coroutines with everything they hold, and a Notify
// may outlive its runtime.

#include <deque>
#include <memory>
#include <mutex>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/runtime/async.hpp"

namespace olvex {

class Notify {
public:
    explicit Notify(asio::any_io_executor executor) : executor_(std::move(executor)) {}
    Notify(const Notify&) = delete;
    Notify& operator=(const Notify&) = delete;

    void notify();
    // True when notified (or a stored wake-up was there), false when `limit` passed first. The
    // Notify must outlive the wait.
    Task<bool> wait_for(Clock::duration limit);

private:
    struct Waiter {
        explicit Waiter(const asio::any_io_executor& ex) : timer(ex) {}
        asio::steady_timer timer;
        bool woken = false;  // behind the Notify's mutex
    };

    asio::any_io_executor executor_;
    std::mutex mutex_;
    bool stored_ = false;
    std::deque<std::weak_ptr<Waiter>> waiters_;
};

}  // namespace olvex
