#pragma once

#include <atomic>
#include <functional>
#include <future>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "core/runtime/async.hpp"

namespace olvex {

// The async runtime of one core: `threads` lanes, each an io_context run by one named thread, and
// a shared io_context run by `blocking_threads` more for blocking local file work. Calls that block
// on it must come from other threads.
//
// A connection lives on the one lane that made it: its libssh pump, its SFTP framing and the
// transfer that drives it then hand work to each other on one thread, without waking another
// (a shared io_context run by several threads cost about ten thread wake-ups per 32 KiB reply).
class Runtime {
public:
    explicit Runtime(int threads = 4, int blocking_threads = 4, std::string name = "olvex-core");
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // The next lane, round robin: each call may give another thread.
    [[nodiscard]] asio::any_io_executor executor() { return io().get_executor(); }
    [[nodiscard]] asio::any_io_executor blocking_executor() { return blocking_.get_executor(); }
    [[nodiscard]] asio::io_context& io() {
        return *lanes_[next_lane_.fetch_add(1, std::memory_order_relaxed) % lanes_.size()];
    }
    // One executor per lane, in order.
    [[nodiscard]] std::vector<asio::any_io_executor> lane_executors() const;
    // True once shutdown has begun: nothing runs on the runtime any more.
    [[nodiscard]] bool stopped() const { return down_.load(); }

    // True on a thread of any Runtime (work there must never block on a Runtime).
    [[nodiscard]] static bool on_runtime_thread();

    // Runs `task` on a strand of the runtime and blocks the calling thread until it ends. The
    // caller must not be a runtime thread. An exception escaping the task is rethrown here. The
    // strand keeps the waits that one task races against each other (an operation and its
    // deadline) from running their handlers on two threads at once.
    template <class T>
    T block_on(Task<T> task) {
        return block_on(asio::make_strand(io()), std::move(task));
    }
    // The same on `ex` (a strand of one lane): what a caller keeps for the tasks of one connection,
    // so that they all run on the thread that owns its sockets.
    template <class T>
    T block_on(asio::any_io_executor ex, Task<T> task) {
        return asio::co_spawn(std::move(ex), std::move(task), asio::use_future).get();
    }
    // A strand on the next lane, round robin.
    [[nodiscard]] asio::any_io_executor lane_strand() { return asio::make_strand(io()); }

    // Runs `fn` on the blocking pool and resumes the awaiting coroutine on its own executor with
    // the result; an exception thrown by `fn` is rethrown there. One hand-off each way: co_spawn
    // would post once more on the pool when the function never suspends, and that second post
    // woke a second pool thread on every call.
    template <class F>
    static Task<std::invoke_result_t<F>> run_blocking(asio::any_io_executor pool, F fn) {
        using R = std::invoke_result_t<F>;
        static_assert(!std::is_void_v<R>, "run_blocking needs a function that gives a value");
        auto token = asio::as_tuple(asio::use_awaitable);
        auto [error, value] = co_await asio::async_initiate<decltype(token), void(std::exception_ptr, std::optional<R>)>(
            [](auto handler, asio::any_io_executor on, F work_fn) {
                auto home = asio::make_work_guard(asio::get_associated_executor(handler));
                asio::post(on, [handler = std::move(handler), home = std::move(home), work_fn = std::move(work_fn)]() mutable {
                    std::exception_ptr thrown;
                    std::optional<R> got;
                    try {
                        got.emplace(work_fn());
                    } catch (...) {
                        thrown = std::current_exception();
                    }
                    auto ex = home.get_executor();
                    asio::post(ex, [handler = std::move(handler), thrown, got = std::move(got)]() mutable {
                        std::move(handler)(thrown, std::move(got));
                    });
                    home.reset();
                });
            },
            token, std::move(pool), std::move(fn));
        if (error) std::rethrow_exception(error);
        co_return std::move(*value);
    }

    // Stops the threads and destroys every pending handler and coroutine frame while the
    // io_contexts still exist. Idempotent; the destructor calls it.
    void shutdown();

private:
    // execution_context::shutdown() is protected; it destroys every pending handler, and with them
    // suspended coroutine frames, while the services still exist.
    struct Context : asio::io_context {
        void drop_handlers() { shutdown(); }
    };

    std::vector<std::unique_ptr<Context>> lanes_;
    Context blocking_;
    std::atomic<std::size_t> next_lane_{0};
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
    std::vector<std::thread> threads_;
    std::atomic<bool> down_{false};
};

}  // namespace olvex
