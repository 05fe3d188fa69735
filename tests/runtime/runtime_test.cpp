/*
 * Checks where coroutines run, how blocking work is handed to a pool and back, and what becomes of
 * tasks that time out or are still waiting when the Runtime goes. Most tests use a real Runtime;
 * the hand-off test polls two bare contexts by hand, so that it can count handlers.
 */
#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>

#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/runtime/runtime.hpp"

namespace olvex {
namespace {

Task<int> answer() { co_return 42; }

TEST(RuntimeTest, BlockOnRunsOnNamedThreads) {
    Runtime rt;
    EXPECT_FALSE(Runtime::on_runtime_thread());
    EXPECT_EQ(rt.block_on(answer()), 42);
    auto name = rt.block_on([]() -> Task<std::string> {
        // Sixteen bytes, the closing zero included, is the most a thread name takes on Linux.
        char buf[16] = {};
        pthread_getname_np(pthread_self(), buf, sizeof buf);
        EXPECT_TRUE(Runtime::on_runtime_thread());
        co_return std::string(buf);
    }());
    EXPECT_EQ(name, "olvex-core");
}

TEST(RuntimeTest, RunBlockingComesBackToTheCallersExecutor) {
    Runtime rt;
    // The lambda lives until the end of the full expression, and block_on returns only when the
    // task is done, so the captured reference stays valid.
    int v = rt.block_on([&]() -> Task<int> {
        co_return co_await Runtime::run_blocking(rt.blocking_executor(), [] { return 7; });
    }());
    EXPECT_EQ(v, 7);
}

// One handler on the pool per call, and one back: each more would wake another thread. An
// exception on the pool reaches the caller.
TEST(RuntimeTest, RunBlockingHandsOffOnceEachWay) {
    asio::io_context home;
    asio::io_context pool;
    std::optional<int> got;
    std::string thrown;
    asio::co_spawn(home, [&]() -> Task<void> {
        got = co_await Runtime::run_blocking(pool.get_executor(), [] { return 7; });
        try {
            (void)co_await Runtime::run_blocking(pool.get_executor(), []() -> int { throw std::runtime_error("disk"); });
        } catch (const std::runtime_error& e) {
            thrown = e.what();
        }
    }, asio::detached);
    // Each round starts or resumes the caller up to its next hand-off, then runs that call on the
    // pool. The poll after the loop delivers the exception. A context that runs out of work stops,
    // and needs restart() before it polls again.
    for (int call = 0; call < 2; ++call) {
        SCOPED_TRACE(call);
        EXPECT_EQ(home.poll(), 1u);
        home.restart();
        EXPECT_EQ(pool.poll(), 1u);
        pool.restart();
    }
    EXPECT_EQ(home.poll(), 1u);
    EXPECT_EQ(got, 7);
    EXPECT_EQ(thrown, "disk");
}

TEST(RuntimeTest, TimeoutCancelsAndWaitsForTheLoser) {
    Runtime rt;
    bool finished = rt.block_on([]() -> Task<bool> {
        auto ex = co_await asio::this_coro::executor;
        asio::steady_timer slow(ex, std::chrono::hours(1));
        // False means the time ran out. The inner task uses slow from the outer frame, so it must
        // have ended before with_timeout returns.
        co_return co_await with_timeout(
            [&]() -> Task<void> { co_await slow.async_wait(use_nothrow); }(), std::chrono::milliseconds(20));
    }());
    EXPECT_FALSE(finished);
    // For a task that returns a Result, the error passed in takes the place of the missing answer.
    auto r = rt.block_on([]() -> Task<Result<int>> {
        co_return co_await with_timeout(
            []() -> Task<Result<int>> {
                asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
                co_await t.async_wait(use_nothrow);
                co_return 1;
            }(),
            std::chrono::milliseconds(10), Error(ErrorKind::Timeout, "the server did not answer in time"));
    }());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::Timeout);
}

TEST(RuntimeTest, ShutdownDropsSuspendedTasks) {
    auto rt = std::make_unique<Runtime>();
    auto alive = std::make_shared<int>(1);
    asio::co_spawn(rt->executor(), [alive]() -> Task<void> {
        asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
        co_await t.async_wait(use_nothrow);
    }, asio::detached);
    // Gives the task time to reach its timer. Its frame holds a copy of alive, so a count of 1
    // shows that the frame was destroyed.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    rt.reset();
    EXPECT_EQ(alive.use_count(), 1);
}

}  // namespace
}  // namespace olvex
