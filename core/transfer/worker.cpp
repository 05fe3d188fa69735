// The transfer workers: each takes queued items one at a time, runs them on the one session it
// keeps, retries lost connections on a fresh session, and records how each item ended.

#include <exception>
#include <filesystem>
#include <string>
#include <system_error>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/runtime/runtime.hpp"
#include "core/transfer/engine.hpp"

namespace olvex::transfer {

namespace fs = std::filesystem;

namespace {

Task<void> timer_sleep(Clock::duration d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(use_nothrow);
}

Task<void> sleep_for(const EngineConfig& cfg, Clock::duration d) {
    if (cfg.sleep)
        co_await cfg.sleep(d);
    else
        co_await timer_sleep(d);
}

// Takes the cached session out and ends it in order (an FTP QUIT, an SSH disconnect).
Task<void> close_cached(std::optional<CachedSession>& cache) {
    if (!cache) co_return;
    auto session = std::move(cache->session);
    cache.reset();
    if (session) co_await session->close();
}

void remove_quietly(const fs::path& p) {
    std::error_code ec;
    fs::remove(p, ec);
}

Task<void> remove_on_pool(const EngineConfig& cfg, fs::path p) {
    auto work = [&p]() -> Status {
        remove_quietly(p);
        return {};
    };
    co_await on_pool(cfg.blocking, "removing", work);
}

// One run of the item and, while the connection is what failed, up to three more on a fresh
// session after 1, 2 and 4 times the base wait.
Task<RunResult> run_with_retries(const TransferQueue& queue, const EngineConfig& cfg,
                                 std::optional<CachedSession>& cache, Taken& taken, std::optional<PathClaim>& held) {
    bool resumed = taken.resumed;
    for (int attempt = 0;; ++attempt) {
        RunResult r = RunOutcome::Finished;
        std::optional<std::string> thrown;
        held.reset();  // a retry must not find its own target claimed
        try {
            // A named context: g++ 12 destroys a braced temporary inside a co_await expression twice.
            RunContext ctx{queue, cfg, cache, taken.job, taken.cancel, taken.id, resumed, &held};
            r = co_await run_item(ctx);
        } catch (const std::exception& e) {
            thrown = e.what();
        } catch (...) {
            thrown = "an unknown exception";
        }
        if (thrown) {
            // Nobody knows what state the session is in now.
            cache.reset();
            co_return fail(ErrorKind::Internal, *thrown);
        }
        if (r || !r.error().is_lost_connection() || attempt >= max_retries) co_return r;

        cache.reset();  // dropped without a goodbye: the connection is gone
        co_await sleep_for(cfg, cfg.retry_base * (1 << attempt));
        if (taken.cancel->load()) co_return fail(ErrorKind::Cancelled, "the transfer was cancelled");
        // Only a target this item itself opened and wrote is continued; a run that failed before
        // opening its target decides afresh.
        resumed = taken.job.collision == Collision::Resume || queue.target_claimed(taken.id);
    }
}

// Runs one taken item to its final state. `recorded` turns true once that state is recorded.
Task<void> run_taken(const TransferQueue& queue, const EngineConfig& cfg, std::optional<CachedSession>& cache,
                     Taken& taken, bool& recorded) {
    // The download's target stays claimed until a cancelled run's file is gone, so a quick resume
    // cannot create a file that the removal below then takes.
    std::optional<PathClaim> held;
    RunResult r = co_await run_with_retries(queue, cfg, cache, taken, held);
    if (!r && !r.error().is_lost_connection()) co_await close_cached(cache);

    const bool download = taken.job.direction == TransferDirection::Download;
    const bool cancelled = !r && r.error().kind == ErrorKind::Cancelled;
    // A cancelled download takes away the file it created, never a file of the user's that it
    // continued or overwrote. When the item is about to end cancelled, that happens before the
    // state is shown.
    if (download && cancelled && !queue.pause_requested(taken.id))
        if (auto created = queue.forget_created(taken.id)) co_await remove_on_pool(cfg, *created);
    auto state = queue.finish(taken.id, r);
    recorded = true;
    if (download && state && state->kind == TransferState::Kind::Cancelled)
        if (auto created = queue.forget_created(taken.id)) co_await remove_on_pool(cfg, *created);
}

}  // namespace

namespace {

// One turn of a worker: one item run to its end, or one wait for work.
Task<void> worker_turn(const TransferQueue& queue, const EngineConfig& cfg, std::optional<CachedSession>& cache) {
    std::optional<Taken> taken = queue.take();
    bool recorded = false;
    std::optional<std::string> thrown;
    try {
        if (taken) {
            co_await run_taken(queue, cfg, cache, *taken, recorded);
        } else {
            const bool woken = co_await queue.wait_for_work(cfg.idle_close);
            if (!woken) co_await close_cached(cache);
        }
    } catch (const std::exception& e) {
        thrown = e.what();
    } catch (...) {
        thrown = "an unknown exception";
    }
    if (!thrown) co_return;
    // A worker never dies with its item: the item fails and the worker goes on.
    cache.reset();
    if (taken && !recorded) (void)queue.finish(taken->id, fail(ErrorKind::Internal, *thrown));
}

}  // namespace

Task<void> run_worker(TransferQueue queue, std::shared_ptr<const EngineConfig> config) {
    std::optional<CachedSession> cache;
    for (;;) {
        bool failed = false;
        try {
            co_await worker_turn(queue, *config, cache);
        } catch (...) {
            failed = true;
        }
        // Something outside any item failed (even recording the failure); do not spin on it.
        if (failed) co_await timer_sleep(std::chrono::milliseconds(100));
    }
}

void start_workers(const TransferQueue& queue, EngineConfig config, int count) {
    auto shared = std::make_shared<const EngineConfig>(std::move(config));
    auto pool = shared->blocking;
    // The partial file of a download cancelled while it waits; the disk is never touched on a
    // runtime thread.
    queue.set_file_remover([pool](fs::path p) {
        if (Runtime::on_runtime_thread())
            asio::post(pool, [p] { remove_quietly(p); });
        else
            remove_quietly(p);
    });
    queue.spawn_workers(count, [shared](TransferQueue q) { return run_worker(std::move(q), shared); },
                        shared->lanes);
}

}  // namespace olvex::transfer
