#pragma once

// A transfer queue with its workers running on a Runtime over a FakeRemote, plus a temporary
// local folder, a record of every change told to the observer, and bounded waits.

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "core/runtime/runtime.hpp"
#include "core/service/connect.hpp"
#include "core/transfer/engine.hpp"
#include "tests/fake/fake_session.hpp"
#include "tests/support/temp_dir.hpp"

namespace olvex::test {

// Keeps what the observer was told: every snapshot, and the newest per id.
class RecordingObserver : public transfer::TransferObserver {
public:
    void on_change(const transfer::ItemSnapshot& s) override;
    [[nodiscard]] std::vector<transfer::ItemSnapshot> all() const;
    // Called with each change as it is told, on the thread that tells it (set before any item).
    std::function<void(const transfer::ItemSnapshot&)> tap;
    // The newest state told per id (by sequence number), oldest change first.
    [[nodiscard]] std::vector<transfer::TransferItem> latest() const;

private:
    mutable std::mutex mutex_;
    std::vector<transfer::ItemSnapshot> all_;
};

struct HarnessOptions {
    int workers = 3;
    Protocol protocol = Protocol::Sftp;
    Clock::duration idle_close = std::chrono::seconds(30);
    // Back-off waits are recorded and return at once, unless held (see release_sleeps).
    bool hold_sleeps = false;
    // Sessions from here instead of the fake.
    Connector connector = {};
    // Real sessions instead (live servers, FakeFtpSite): connect_session on the harness's pool.
    bool real = false;
    // How long the waits of the harness go on at most.
    std::chrono::seconds wait_limit{20};
    std::size_t waiting_folder_bytes = max_waiting_folder_bytes;
    transfer::QueueTimings timings = {};
};

// Options whose sessions are real ones, made by connect_session (live servers, FakeFtpSite).
[[nodiscard]] HarnessOptions real_sessions(Protocol protocol, std::chrono::seconds wait_limit);

class EngineHarness {
public:
    explicit EngineHarness(HarnessOptions options = {});
    ~EngineHarness();

    [[nodiscard]] transfer::Job job(transfer::TransferDirection direction, std::string remote,
                                    std::filesystem::path local, transfer::Collision collision) const;
    transfer::ItemId download(std::string remote, std::filesystem::path local, transfer::Collision collision);
    transfer::ItemId upload(std::filesystem::path local, std::string remote, transfer::Collision collision);

    [[nodiscard]] std::optional<transfer::TransferItem> item(transfer::ItemId id) const;
    // Waits (bounded) until the item has finished; gives its last state.
    transfer::TransferItem wait_finished(transfer::ItemId id);
    // Waits (bounded) until `pred` holds; false when it never did.
    bool wait_until(const std::function<bool()>& pred);
    // Waits until every item has finished and no transfer is under way.
    bool wait_all_finished();

    // The back-off waits the workers asked for.
    [[nodiscard]] std::vector<Clock::duration> sleeps() const;
    void release_sleeps();

    [[nodiscard]] const std::filesystem::path& local() const { return dir_.path(); }

    Runtime rt{4, 4};
    std::shared_ptr<FakeRemote> remote = std::make_shared<FakeRemote>();
    std::shared_ptr<RecordingObserver> observer = std::make_shared<RecordingObserver>();
    transfer::TransferQueue queue;
    ConnectOptions options;

    struct Sleeps;

private:
    int wait_steps_;
    std::shared_ptr<Sleeps> sleeps_;
    TempDir dir_;
};

}  // namespace olvex::test
