#pragma once

// The transfer queue of one core: every upload and download with its state and progress, the ids
// waiting for a worker, the user's commands (pause, cancel, resume, clear), the roll-up of a folder
// item over its children, the progress meter, and the naming helpers of the transfer engine.
//
// Locking: the queue has a few small locks (id counter, slot list, waiting ids, paths being
// written, and one per meter). None is ever held together with another, and the observer is
// called only after all of them are released, so an observer may call back into the queue.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "core/base/error.hpp"
#include "core/base/options.hpp"
#include "core/runtime/async.hpp"

namespace olvex::transfer {

using ItemId = std::uint64_t;

enum class TransferDirection : std::uint8_t { Upload = 0, Download = 1 };
// What a run does when its target already exists.
enum class Collision : std::uint8_t { Overwrite = 0, Resume = 1, Skip = 2, Rename = 3 };
// The wire names, at the index of each choice's number.
inline constexpr std::array<std::string_view, 4> collision_names = {"overwrite", "resume", "skip", "rename"};

[[nodiscard]] std::string_view direction_name(TransferDirection d);  // "upload", "download"
[[nodiscard]] std::string_view collision_name(Collision c);
[[nodiscard]] std::optional<Collision> collision_from_name(std::string_view name);
std::ostream& operator<<(std::ostream& os, TransferDirection d);
std::ostream& operator<<(std::ostream& os, Collision c);

struct TransferState {
    // Numbered as on the wire; never reorder.
    enum class Kind : std::uint8_t { Queued = 0, Running, Paused, Done, Skipped, Cancelled, Failed };

    Kind kind = Kind::Queued;
    std::string code;     // Failed only: an error code, or "partial" for a folder
    std::string message;  // Failed only

    [[nodiscard]] static TransferState queued() { return {Kind::Queued, {}, {}}; }
    [[nodiscard]] static TransferState running() { return {Kind::Running, {}, {}}; }
    [[nodiscard]] static TransferState paused() { return {Kind::Paused, {}, {}}; }
    [[nodiscard]] static TransferState done() { return {Kind::Done, {}, {}}; }
    [[nodiscard]] static TransferState skipped() { return {Kind::Skipped, {}, {}}; }
    [[nodiscard]] static TransferState cancelled() { return {Kind::Cancelled, {}, {}}; }
    [[nodiscard]] static TransferState failed(std::string code, std::string message) {
        return {Kind::Failed, std::move(code), std::move(message)};
    }

    // Done, skipped, cancelled and failed; the others (queued, running, paused) are active.
    [[nodiscard]] bool is_finished() const { return kind >= Kind::Done; }
    [[nodiscard]] bool is_active() const { return !is_finished(); }
    // "queued", "running", "paused", "done", "skipped", "cancelled", "failed"
    [[nodiscard]] std::string_view type_name() const;

    friend bool operator==(const TransferState&, const TransferState&) = default;
};

std::ostream& operator<<(std::ostream& os, const TransferState& s);

// The public record of one transfer; exactly the fields of its wire form.
struct TransferItem {
    ItemId id = 0;
    std::string site_id;
    TransferDirection direction = TransferDirection::Download;
    std::string remote;
    std::string local;  // the local path as text, invalid UTF-8 replaced by U+FFFD
    std::string name;
    bool is_folder = false;
    std::optional<std::uint64_t> total_bytes;
    std::uint64_t done_bytes = 0;  // the start offset of the current run included
    std::uint64_t bytes_per_second = 0;
    TransferState state;
    std::optional<ItemId> parent_id;

    friend bool operator==(const TransferItem&, const TransferItem&) = default;
};

std::ostream& operator<<(std::ostream& os, const TransferItem& i);

// A copy of an item as it was at one change. `seq` is taken under the queue's slot lock, so of two
// snapshots of one item the higher `seq` is always the newer state, whatever order they arrive
// in. It never leaves the core.
struct ItemSnapshot {
    TransferItem item;
    std::uint64_t seq = 0;
};

// What a run needs, fixed when the item is added (a rename later replaces its target path).
// It holds the item's own connect options, secrets included.
// Download: the source as the folder's listing showed it (a file, with its size, and its time
// when `exact_time`). Upload: the walk made the remote folder itself, so nothing was there yet.
struct WalkHint {
    std::optional<Entry> listed;
    bool exact_time = false;
    bool target_absent = false;
};

struct Job {
    std::string site_id;
    ConnectOptions options;
    std::string remote;
    std::filesystem::path local;
    std::optional<std::string> name;
    TransferDirection direction = TransferDirection::Download;
    Collision collision = Collision::Rename;
    // What the folder walk that queued this item already knows, so its first run need not ask the
    // server again. A retry or a resume asks afresh.
    WalkHint hint;
};

// Shows the paths and the policy; the connect options appear in their own redacted form.
std::ostream& operator<<(std::ostream& os, const Job& j);

// Raised by pause and cancel; read by the running transfer without a lock.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;

class TransferObserver {
public:
    virtual ~TransferObserver() = default;
    // Told about every change of an item. Called with no lock of the queue held.
    virtual void on_change(const ItemSnapshot& snapshot) = 0;
};

// The observer side's guard against a stale copy that lost the race to the observer: it keeps
// the newest pending snapshot per id and remembers the newest one handed out per id, so a copy
// older than either is dropped, also after a drain. Not locked: its owner locks it.
class LatestSnapshots {
public:
    // True when `s` is newer than what is pending or was drained for its id (it is then kept).
    bool offer(const ItemSnapshot& s);
    // The pending snapshots, oldest change first; they count as delivered from now on.
    [[nodiscard]] std::vector<ItemSnapshot> drain();
    [[nodiscard]] bool empty() const { return pending_.empty(); }

private:
    std::unordered_map<ItemId, ItemSnapshot> pending_;
    std::unordered_map<ItemId, std::uint64_t> delivered_;
};

// Timings of the queue, injectable so tests ask for what they check instead of waiting.
struct QueueTimings {
    std::chrono::milliseconds report_interval{100};  // at most one unforced report per item
    std::chrono::milliseconds speed_window{3000};    // the speed is averaged over about this long
    std::function<Clock::time_point()> clock;         // empty: the steady clock
};

// What `take` hands to a worker.
struct Taken {
    Job job;
    CancelFlag cancel;
    ItemId id = 0;
    bool resumed = false;  // continue an existing target by the resume rule
};

std::ostream& operator<<(std::ostream& os, const Taken& t);

// How a run of an item ended, when it did not end with an error.
enum class RunOutcome : std::uint8_t { Finished, Skipped, FolderWalked };
using RunResult = Result<RunOutcome>;

class TransferQueue;
class PathSet;

// While held, a local path counts as being written by a transfer; dropping it frees the path.
class PathClaim {
public:
    PathClaim(PathClaim&& o) noexcept;
    PathClaim& operator=(PathClaim&& o) noexcept;
    PathClaim(const PathClaim&) = delete;
    PathClaim& operator=(const PathClaim&) = delete;
    ~PathClaim();

    [[nodiscard]] const std::filesystem::path& path() const { return path_; }
    void release();

private:
    friend class TransferQueue;
    PathClaim(std::shared_ptr<PathSet> set, std::filesystem::path path);
    std::shared_ptr<PathSet> set_;
    std::filesystem::path path_;
};

// A shared handle to one queue: the core and every worker hold one.
class TransferQueue {
public:
    struct Inner;

    // An empty queue whose workers will run on `executor`. A null observer is told nothing.
    [[nodiscard]] static TransferQueue create(asio::any_io_executor executor,
                                              std::shared_ptr<TransferObserver> observer,
                                              QueueTimings timings = {});

    // Starts `count` (at least one) worker tasks, each given a handle to this queue. They are never
    // joined; they end with the runtime. A detached task that throws ends silently, so `body`
    // must catch everything itself. Worker i runs on a strand of `lanes[i % lanes.size()]`, or of
    // the queue's executor when `lanes` is empty.
    void spawn_workers(int count, std::function<Task<void>(TransferQueue)> body,
                       const std::vector<asio::any_io_executor>& lanes = {}) const;

    // ---- the user's side ----

    ItemId enqueue(Job job) const { return add(std::move(job), std::nullopt, std::nullopt); }
    // Queues an item and wakes one worker. A child (`parent` set) whose remote and local paths
    // were already added under the same parent is not added again: its existing id is returned,
    // so walking a folder a second time queues only what the first walk missed. A child found while
    // its folder's run is being paused or cancelled is added paused or cancelled, not queued.
    ItemId add(Job job, std::optional<ItemId> parent, std::optional<std::uint64_t> total_bytes) const;

    [[nodiscard]] std::vector<TransferItem> items() const;
    // The same with each item's latest `seq`.
    [[nodiscard]] std::vector<ItemSnapshot> snapshots() const;
    [[nodiscard]] std::vector<ItemId> children(ItemId id) const;

    void pause(ItemId id) const;
    void cancel(ItemId id) const;
    // A file item (or a folder whose walk did not end) is queued again; its next run continues
    // the target only when the policy is resume or an earlier run opened that target itself. A
    // walked folder resumes its children and takes their state.
    void resume(ItemId id) const;
    // Removes finished items, except the finished children of a folder that is still active (they
    // go with it, so the folder's roll-up still counts them) and a finished item with active
    // children. The observer is not told.
    void clear_finished() const;

    // ---- the workers' side ----

    // The next queued item, now running and reported; nothing when none is waiting.
    [[nodiscard]] std::optional<Taken> take() const;
    // Waits until `add` or `resume` signals work (true) or `idle` passes (false). A signal sent
    // while nobody waits is kept (one at most) and ends the next wait at once.
    [[nodiscard]] Task<bool> wait_for_work(Clock::duration idle) const;
    void wake_one() const;

    // The item update of a run: `change` edits the item and its job under the slot lock (it must
    // not call into the queue); the parent is rolled up; then the observer is told about the item
    // and the parent. False when the item is gone.
    bool update(ItemId id, const std::function<void(TransferItem&, Job&)>& change) const;
    // Records how a run ended and gives the state recorded (nothing when the item is gone).
    // A cancelled run becomes paused only when a pause, and no cancel, was asked for; this is
    // decided under the same lock hold that records it. A walked folder takes its state from its
    // children.
    std::optional<TransferState> finish(ItemId id, const RunResult& result) const;
    [[nodiscard]] bool pause_requested(ItemId id) const;
    // Marks that a run of this item opened its target for writing: from now on a retry or resume
    // continues that target instead of applying the collision policy again.
    void claim_target(ItemId id) const;
    [[nodiscard]] bool target_claimed(ItemId id) const;
    // Records that a run created this local file itself (an exclusive create), so it holds nothing
    // but this item's bytes and may be removed when the item is cancelled.
    void note_created(ItemId id, std::filesystem::path path) const;
    // Gives the file recorded by `note_created` and forgets it; the item's target then no longer
    // counts as written by it.
    [[nodiscard]] std::optional<std::filesystem::path> forget_created(ItemId id) const;
    // Who removes a created file when its item is cancelled while queued or paused (no run is
    // there to do it). Called with no lock held.
    void set_file_remover(std::function<void(std::filesystem::path)> remover) const;

    // Claims a local path for writing, queue-wide; nothing when another transfer holds it. A run
    // treats a path held by another transfer as existing: rename picks the next free name, skip
    // skips, overwrite and resume fail with `path_busy`. A cancelled download keeps its claim
    // until its partial file is removed, so a quick resume cannot lose the file it just opened.
    [[nodiscard]] std::optional<PathClaim> claim_path(const std::filesystem::path& path) const;
    [[nodiscard]] bool path_in_use(const std::filesystem::path& path) const;

    [[nodiscard]] const QueueTimings& timings() const;
    [[nodiscard]] Clock::time_point now() const;

    friend std::ostream& operator<<(std::ostream& os, const TransferQueue&) { return os << "TransferQueue { .. }"; }

private:
    friend class Meter;
    explicit TransferQueue(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}
    std::shared_ptr<Inner> inner_;
};

// The progress meter of one run of one item: throttles reports and measures the speed.
class Meter {
public:
    Meter(TransferQueue queue, ItemId id, std::uint64_t base);

    // `done`: bytes moved by this run so far (the base not counted). Unforced reports closer than
    // the report interval to the last one are dropped.
    void report(std::uint64_t done, bool force);

private:
    TransferQueue queue_;
    ItemId id_;
    std::uint64_t base_;
    std::mutex mutex_;
    Clock::time_point last_report_;
    Clock::time_point window_start_;
    std::uint64_t window_bytes_ = 0;
};

// Kind already_exists, "another transfer is writing {path}".
[[nodiscard]] Error path_busy(const std::filesystem::path& path);

// A remote name made safe as one local path component: '/', ':', '\' and NUL become '_';
// "", "." and ".." become "_".
[[nodiscard]] std::string safe_local_name(std::string_view name);
// "report.pdf", 2 -> "report (2).pdf"; "README", 1 -> "README (1)"; ".profile", 2 -> ".profile (2)".
[[nodiscard]] std::string numbered(std::string_view name, std::uint32_t n);
// The last component of a path text, '/' or '\' separated, trailing '/' ignored; "/" gives "".
[[nodiscard]] std::string file_name(std::string_view path);

}  // namespace olvex::transfer
