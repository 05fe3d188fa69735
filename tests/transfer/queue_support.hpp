/*
 * Collects the snapshots a queue reports, so that a test can check their number, their order and
 * the newest state of an id, and builds SFTP jobs with fixed connection data. One mutex guards
 * both the full history and the per-id map, because on_change may run on several threads; readers
 * get copies.
 */
#pragma once

// Shared by the transfer queue tests: an observer that records every snapshot, and job builders.

#include <mutex>
#include <unordered_map>
#include <vector>

#include "core/transfer/queue.hpp"

namespace olvex::transfer::testing {

class RecordingObserver : public TransferObserver {
public:
    void on_change(const ItemSnapshot& s) override {
        std::lock_guard lock(mutex_);
        all_.push_back(s);
        auto& kept = latest_[s.item.id];
        // A new id starts from a default snapshot; after that, a copy delivered late with a lower
        // seq cannot replace a newer one.
        if (s.seq > kept.seq) kept = s;
    }
    std::size_t count() const {
        std::lock_guard lock(mutex_);
        return all_.size();
    }
    ItemSnapshot last() const {
        std::lock_guard lock(mutex_);
        return all_.empty() ? ItemSnapshot{} : all_.back();
    }
    std::vector<ItemSnapshot> all() const {
        std::lock_guard lock(mutex_);
        return all_;
    }
    // The newest snapshot per id, by sequence number.
    std::unordered_map<ItemId, ItemSnapshot> latest() const {
        std::lock_guard lock(mutex_);
        return latest_;
    }
    // Empties the history but leaves latest_ as it was.
    void clear() {
        std::lock_guard lock(mutex_);
        all_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::vector<ItemSnapshot> all_;
    std::unordered_map<ItemId, ItemSnapshot> latest_;
};

inline Job make_job(std::string remote, std::filesystem::path local, TransferDirection direction,
                    Collision collision) {
    Job j;
    j.site_id = "0123456789abcdef";
    j.options = ConnectOptions::make(Protocol::Sftp, "127.0.0.1", "tester", Auth::password("not-a-secret"));
    j.remote = std::move(remote);
    j.local = std::move(local);
    j.direction = direction;
    j.collision = collision;
    return j;
}

}  // namespace olvex::transfer::testing
