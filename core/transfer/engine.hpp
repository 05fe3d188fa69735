#pragma once

// The transfer engine on top of the queue: the workers that take items, the job that runs one item
// (sessions, collision policies, numbered renames, resume, the data move, the modification time),
// and the folder walks that queue one child per file.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/options.hpp"
#include "core/runtime/async.hpp"
#include "core/runtime/runtime.hpp"
#include "core/session/session.hpp"
#include "core/transfer/queue.hpp"

namespace olvex::transfer {

// The one session a worker keeps between items, with what it was opened for.
struct CachedSession {
    std::string site_id;
    ConnectOptions options;
    SessionPtr session;
};

// How the engine connects and waits; tests give a fake connector and short or recorded waits.
struct EngineConfig {
    Connector connector;
    // The blocking pool: every local file step runs there.
    asio::any_io_executor blocking;
    // A worker without work for this long closes its session.
    Clock::duration idle_close = std::chrono::seconds(30);
    // A lost connection is retried after 1, 2 and 4 times this.
    Clock::duration retry_base = std::chrono::seconds(1);
    // The back-off wait; empty: a timer on the worker's executor.
    std::function<Task<void>(Clock::duration)> sleep;
    // What the folders that a download walk has found and not yet listed may take (tests lower it).
    std::size_t waiting_folder_bytes = max_waiting_folder_bytes;
    // The runtime's lanes: worker i runs on lane i modulo their count, so each worker's connection
    // has a thread of its own. Empty: every worker on the queue's executor.
    std::vector<asio::any_io_executor> lanes;
};

inline constexpr int default_worker_count = 3;
// Runs of one item after its first run failed with a lost connection.
inline constexpr int max_retries = 3;

// Starts `count` workers on the queue's executor. They also remove the partial file of a download
// that is cancelled while it waits.
void start_workers(const TransferQueue& queue, EngineConfig config, int count = default_worker_count);

// One worker: takes items until the runtime stops. It survives anything one item does.
[[nodiscard]] Task<void> run_worker(TransferQueue queue, std::shared_ptr<const EngineConfig> config);

// The cached session when it was opened for this site with identical options (it is not checked
// for life), otherwise a new one in its place (the old one is closed first).
[[nodiscard]] Task<Result<Session*>> ensure_session(const EngineConfig& config, std::optional<CachedSession>& cache,
                                                    const Job& job);

// Everything one run of one item works with. `job` is the worker's copy: a rename changes its
// target here and in the queue.
struct RunContext {
    TransferQueue queue;
    const EngineConfig& config;
    std::optional<CachedSession>& cache;
    Job& job;
    CancelFlag cancel;
    ItemId id = 0;
    // Continue an existing target (its size decides the offset) instead of applying the policy.
    bool resumed = false;
    // Where a download leaves its claim on its local target when the run ends, so the worker can
    // keep the path claimed until a cancelled download's file is gone. Null: released at once.
    std::optional<PathClaim>* held_claim = nullptr;
};

// One run of one item: a file transfer, or the walk of a folder.
[[nodiscard]] Task<RunResult> run_item(RunContext ctx);

// The folder walks; `session` is the run's session.
[[nodiscard]] Task<RunResult> walk_download(RunContext& ctx, Session& session);
[[nodiscard]] Task<RunResult> walk_upload(RunContext& ctx, Session& session);

// A path that cannot be sent as it is (check_sendable_path) is refused before any command; so is,
// since FTP sends paths inside command lines, an FTP path holding CR or LF.
[[nodiscard]] Status check_remote_path(const ConnectOptions& options, std::string_view path);

// Runs `fn` (giving a Result) on the blocking pool; an exception there becomes an io error
// "{context}: background task failed".
template <class F>
Task<std::invoke_result_t<F>> on_pool(asio::any_io_executor pool, std::string context, F fn);

}  // namespace olvex::transfer

namespace olvex::transfer {

template <class F>
Task<std::invoke_result_t<F>> on_pool(asio::any_io_executor pool, std::string context, F fn) {
    using R = std::invoke_result_t<F>;
    std::optional<R> r;
    try {
        r.emplace(co_await Runtime::run_blocking(std::move(pool), std::move(fn)));
    } catch (...) {
        r.reset();
    }
    if (!r) co_return R(fail(ErrorKind::Io, context + ": background task failed"));
    co_return std::move(*r);
}

}  // namespace olvex::transfer
