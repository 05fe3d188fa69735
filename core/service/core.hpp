#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "core/service/connect.hpp"
#include "core/service/site.hpp"
#include "core/runtime/runtime.hpp"
#include "core/service/connection.hpp"
#include "core/service/site_store.hpp"
#include "core/session/session.hpp"
#include "core/transfer/queue.hpp"

namespace olvex::service {

// The change feed: the newest state of every transfer that changed since the last fetch.
class Changes {
public:
    void offer(const transfer::ItemSnapshot& snapshot);
    // The pending items in ascending id order, waiting up to `timeout` for one; none when the feed
    // is closed.
    [[nodiscard]] std::optional<std::vector<transfer::TransferItem>> wait(std::chrono::milliseconds timeout);
    void close();

private:
    std::mutex mutex_;
    std::condition_variable signal_;
    transfer::LatestSnapshots latest_;
    bool closed_ = false;
};

// The queue's observer: files every change in the feed.
class Relay : public transfer::TransferObserver {
public:
    explicit Relay(std::shared_ptr<Changes> feed) : feed_(std::move(feed)) {}
    void on_change(const transfer::ItemSnapshot& snapshot) override { feed_->offer(snapshot); }

private:
    std::shared_ptr<Changes> feed_;
};

// What the engine of a core is made of; tests replace the parts.
struct CoreSettings {
    // Empty: the real connect (connect_session) on this core's blocking pool.
    Connector connector;
    int runtime_threads = 4;
    int blocking_threads = 4;
    int transfer_workers = 3;
    transfer::QueueTimings queue_timings;
    // A worker without work closes its session after this long.
    Clock::duration idle_close = std::chrono::seconds(30);
    // A lost connection is retried after 1, 2 and 4 times this.
    Clock::duration retry_base = std::chrono::seconds(1);
};

struct EnqueueRequest {
    std::string site_id;
    SiteSecrets secrets;
    std::string remote;
    std::string local;
    transfer::Collision collision = transfer::Collision::Rename;
    std::optional<std::string> name;
    transfer::TransferDirection direction = transfer::TransferDirection::Download;
};

// One opened data folder: its saved sites, its runtime, its transfer queue and its change feed.
class Core {
public:
    [[nodiscard]] static Result<std::shared_ptr<Core>> open(const std::filesystem::path& data_dir,
                                                            CoreSettings settings = {});
    ~Core();
    Core(const Core&) = delete;
    Core& operator=(const Core&) = delete;

    [[nodiscard]] SiteStore& store() { return store_; }
    [[nodiscard]] Runtime& runtime() { return *runtime_; }

    // Closes the feed: waiting and later "changes" calls fail. Everything else runs on.
    void close();
    [[nodiscard]] std::optional<std::vector<transfer::TransferItem>> changes(std::chrono::milliseconds timeout);

    [[nodiscard]] Result<transfer::ItemId> enqueue(EnqueueRequest request);
    [[nodiscard]] std::vector<transfer::TransferItem> transfers() const { return queue_->items(); }
    void pause_transfer(transfer::ItemId id) { queue_->pause(id); }
    void resume_transfer(transfer::ItemId id) { queue_->resume(id); }
    void cancel_transfer(transfer::ItemId id) { queue_->cancel(id); }
    void clear_finished_transfers() { queue_->clear_finished(); }

    // Connects to a saved site with the secrets of this call.
    [[nodiscard]] Result<std::shared_ptr<Connection>> connect(const std::string& site_id, const SiteSecrets& secrets);

    friend std::ostream& operator<<(std::ostream& os, const Core& c);

private:
    Core(SiteStore store, CoreSettings settings);

    CoreSettings settings_;
    SiteStore store_;
    std::shared_ptr<Changes> feed_;
    std::unique_ptr<Runtime> runtime_;
    std::optional<transfer::TransferQueue> queue_;
};

}  // namespace olvex::service
