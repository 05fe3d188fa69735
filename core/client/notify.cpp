#include "core/client/notify.hpp"

#include <algorithm>

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>

namespace olvex {

void Notify::notify() {
    std::shared_ptr<Waiter> w;
    {
        std::lock_guard lock(mutex_);
        if (waiters_.empty()) {
            stored_ = true;
            return;
        }
        w = std::move(waiters_.front());
        waiters_.pop_front();
        w->woken = true;
    }
    // The timer is not thread-safe: cancel it on the runtime, never on the caller's thread. If it
    // expires first, the waiter still sees `woken`.
    asio::post(w->timer.get_executor(), [w] { w->timer.cancel(); });
}

Task<bool> Notify::wait_for(Clock::duration limit) {
    auto w = std::make_shared<Waiter>(executor_);
    w->timer.expires_after(limit);
    // The waiter becomes visible to `notify` only once its wait has started, so a cancel can
    // never come before the wait it is meant to end.
    auto start = [this, w](auto handler) {
        w->timer.async_wait(std::move(handler));
        std::lock_guard lock(mutex_);
        if (stored_) {
            stored_ = false;
            w->woken = true;
            w->timer.cancel();
        } else {
            waiters_.push_back(w);
        }
    };
    co_await asio::async_initiate<decltype(use_nothrow), void(boost::system::error_code)>(start, use_nothrow);
    std::lock_guard lock(mutex_);
    if (!w->woken) std::erase(waiters_, w);
    co_return w->woken;
}

}  // namespace olvex
