#include "core/runtime/notify.hpp"

#include <algorithm>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>

namespace olvex {

void Notify::notify() {
    std::shared_ptr<Waiter> w;
    {
        std::lock_guard lock(mutex_);
        // A waiter whose coroutine was destroyed with its runtime is gone; skip it.
        while (!w && !waiters_.empty()) {
            w = waiters_.front().lock();
            waiters_.pop_front();
        }
        if (!w) {
            stored_ = true;
            return;
        }
        w->woken = true;
    }
    // The timer is not thread-safe: cancel it on the runtime, never on the caller's thread. If it
    // expires first, the waiter still sees `woken`.
    asio::post(w->timer.get_executor(), [w] { w->timer.cancel(); });
}

Task<bool> Notify::wait_for(Clock::duration limit) {
    auto w = std::make_shared<Waiter>(executor_);
    w->timer.expires_after(limit);
    // The waiter becomes visible to `notify` only once its wait has started (both under the
    // lock), so a cancel can never come before the wait it is meant to end. Once the wait has
    // started the coroutine may resume on another thread and destroy this function object, so
    // only copies on this thread's stack are used after that.
    auto start = [this, w](auto handler) {
        Notify* self = this;
        std::shared_ptr<Waiter> waiter = w;
        std::lock_guard lock(self->mutex_);
        if (self->stored_) {
            self->stored_ = false;
            waiter->woken = true;
            auto ex = asio::get_associated_executor(handler, self->executor_);
            asio::post(ex, [h = std::move(handler)]() mutable { std::move(h)(boost::system::error_code{}); });
            return;
        }
        waiter->timer.async_wait(std::move(handler));
        self->waiters_.push_back(waiter);
    };
    co_await asio::async_initiate<decltype(use_nothrow), void(boost::system::error_code)>(start, use_nothrow);
    std::lock_guard lock(mutex_);
    if (!w->woken)
        std::erase_if(waiters_, [&](const std::weak_ptr<Waiter>& x) { return !x.owner_before(w) && !w.owner_before(x); });
    co_return w->woken;
}

}  // namespace olvex
