/*
 * Ties the saved sites of a data folder to a runtime, a transfer queue and a change feed. Queue
 * changes pass through Relay into Changes and stay there until a caller of changes fetches them.
 * enqueue and connect both look up the site, check its texts and join it with the secrets of the
 * call before the queue or the connector sees anything. open builds the parts in the order they
 * need each other.
 */
#include "core/service/core.hpp"

#include <algorithm>
#include <limits>

#include "core/transfer/engine.hpp"

namespace olvex::service {

void Changes::offer(const transfer::ItemSnapshot& snapshot) {
    {
        std::lock_guard lock(mutex_);
        // A copy that lost the race to a newer one is dropped, also after a fetch.
        if (!latest_.offer(snapshot)) return;
    }
    signal_.notify_all();
}

std::optional<std::vector<transfer::TransferItem>> Changes::wait(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock lock(mutex_);
    // Each wake checks in this order: closed, pending items, deadline. A spurious wake therefore
    // waits on for the same deadline, a timeout of 0 still fetches what is pending, and a closed
    // feed gives nullopt even with items left. An empty list means the time ran out.
    for (;;) {
        if (closed_) return std::nullopt;
        if (!latest_.empty()) {
            auto snapshots = latest_.drain();
            // The drained snapshots belong to this call alone, so sorting them need not hold up
            // offer.
            lock.unlock();
            std::vector<transfer::TransferItem> items;
            items.reserve(snapshots.size());
            for (auto& s : snapshots) items.push_back(std::move(s.item));
            std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
            return items;
        }
        if (std::chrono::steady_clock::now() >= deadline) return std::vector<transfer::TransferItem>{};
        signal_.wait_until(lock, deadline);
    }
}

void Changes::close() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    signal_.notify_all();
}

Core::Core(SiteStore store, CoreSettings settings) : settings_(std::move(settings)), store_(std::move(store)) {}

Result<std::shared_ptr<Core>> Core::open(const std::filesystem::path& data_dir, CoreSettings settings) {
    auto store = SiteStore::open(data_dir);
    if (!store) return fail(std::move(store.error()));
    // make_shared cannot reach the private constructor, hence the plain new.
    std::shared_ptr<Core> core(new Core(std::move(*store), std::move(settings)));
    try {
        // Starting threads can throw. The half-built core is then destroyed with runtime_ still
        // null, which is why the destructor tests it.
        core->runtime_ = std::make_unique<Runtime>(core->settings_.runtime_threads, core->settings_.blocking_threads);
    } catch (const std::exception& e) {
        return fail(ErrorKind::Internal, std::string("starting the runtime: ") + e.what());
    }
    // Needs the runtime, whose blocking pool the default connector uses. The engine and connect
    // both take the connector from settings_, so it must be filled in before either runs.
    if (!core->settings_.connector) core->settings_.connector = standard_connector(core->runtime_->blocking_executor());
    core->feed_ = std::make_shared<Changes>();
    core->queue_ = transfer::TransferQueue::create(core->runtime_->executor(), std::make_shared<Relay>(core->feed_),
                                                   core->settings_.queue_timings);
    // With 0 workers no engine is started, though enqueue still hands jobs to the queue.
    if (core->settings_.transfer_workers > 0) {
        transfer::EngineConfig engine;
        engine.connector = core->settings_.connector;
        engine.blocking = core->runtime_->blocking_executor();
        engine.idle_close = core->settings_.idle_close;
        engine.retry_base = core->settings_.retry_base;
        engine.lanes = core->runtime_->lane_executors();
        transfer::start_workers(*core->queue_, std::move(engine), core->settings_.transfer_workers);
    }
    return core;
}

Core::~Core() {
    // Stop the threads and drop every task (workers, session loops) while the queue, the feed and
    // the io_contexts still exist; the members go after.
    if (runtime_) runtime_->shutdown();
}

void Core::close() { feed_->close(); }

std::optional<std::vector<transfer::TransferItem>> Core::changes(std::chrono::milliseconds timeout) {
    return feed_->wait(timeout);
}

Result<transfer::ItemId> Core::enqueue(EnqueueRequest request) {
    auto site = store_.find_site(request.site_id);
    if (!site) return fail(std::move(site.error()));
    // A refusal by the lookup, this check or connect_options returns before a job exists, so the
    // queue is not touched.
    if (auto texts = check_site_texts(*site); !texts) return fail(std::move(texts.error()));
    auto options = connect_options(*site, request.secrets);
    if (!options) return fail(std::move(options.error()));
    transfer::Job job;
    job.site_id = request.site_id;
    job.options = std::move(*options);
    job.remote = std::move(request.remote);
    job.local = std::move(request.local);
    // An empty name counts as no name and leaves job.name at its default.
    if (request.name && !request.name->empty()) job.name = std::move(request.name);
    job.direction = request.direction;
    job.collision = request.collision;
    return queue_->enqueue(std::move(job));
}

Result<std::shared_ptr<Connection>> Core::connect(const std::string& site_id, const SiteSecrets& secrets) {
    auto site = store_.find_site(site_id);
    if (!site) return fail(std::move(site.error()));
    // A "sites.json" written before saving refused NUL may still hold one.
    if (auto texts = check_site_texts(*site); !texts) return fail(std::move(texts.error()));
    auto options = connect_options(*site, secrets);
    if (!options) return fail(std::move(options.error()));
    Transcript transcript;
    // Done before connecting, so the store has been given the transcript even when the connect
    // below fails.
    store_.set_connect_log(site_id, transcript);
    // The connection stays on the lane where its session is made.
    auto strand = runtime_->lane_strand();
    // Options and transcript are not moved here, because the Connection takes them over below.
    auto session = runtime_->block_on(strand, settings_.connector(*options, transcript));
    if (!session) return fail(std::move(session.error()));

    using namespace std::chrono;
    // The stamp is in whole seconds and is reached only after a successful connect. A clock set
    // before 1970 gives 0 instead of a negative number, and a failure to save the stamp does not
    // cost the caller the connection.
    auto now = duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
    (void)store_.stamp_connected(site_id, std::max<std::int64_t>(0, now));
    // The Connection holds a reference to this core's runtime and uses it even in its destructor,
    // so the core must outlive it.
    return std::make_shared<Connection>(*runtime_, std::move(*options), std::move(transcript), std::move(*session),
                                        settings_.connector, std::move(strand));
}

std::ostream& operator<<(std::ostream& os, const Core& c) {
    return os << "Core { sites_file: " << c.store_.sites_file() << ", .. }";
}

}  // namespace olvex::service
