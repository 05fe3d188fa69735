#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <map>
#include <random>
#include <stdexcept>

#include "core/runtime/runtime.hpp"
#include "core/transfer/queue.hpp"
#include "tests/transfer/queue_support.hpp"

namespace olvex::transfer {
namespace {

using Kind = TransferState::Kind;
using testing::RecordingObserver;
using testing::make_job;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return a > kMax - b ? kMax : a + b; }

// A folder's children counted afresh from a listing.
struct Recount {
    std::vector<ItemId> ids;
    std::uint64_t finished = 0, failed = 0, cancelled = 0, total = 0, done = 0, bps = 0;

    TransferState settled() const {
        if (failed > 0)
            return TransferState::failed("partial", std::to_string(failed) + " of " + std::to_string(ids.size()) +
                                                        " files failed");
        if (cancelled == ids.size()) return TransferState::cancelled();
        return TransferState::done();
    }
};

Recount recount(const std::vector<TransferItem>& items, ItemId folder) {
    Recount r;
    for (const auto& i : items) {
        if (i.parent_id != folder) continue;
        r.ids.push_back(i.id);
        r.finished += i.state.is_finished();
        r.failed += i.state.kind == Kind::Failed;
        r.cancelled += i.state.kind == Kind::Cancelled;
        r.total = sat_add(r.total, i.total_bytes.value_or(0));
        r.done = sat_add(r.done, i.done_bytes);
        r.bps = sat_add(r.bps, i.bytes_per_second);
    }
    return r;
}

std::optional<TransferItem> find_item(const std::vector<TransferItem>& items, ItemId id) {
    for (const auto& i : items)
        if (i.id == id) return i;
    return std::nullopt;
}

const RunResult cancelled_run = tl::unexpected(Error(ErrorKind::Cancelled, "the transfer was cancelled"));
const RunResult network_run = tl::unexpected(Error(ErrorKind::Network, "reading: connection reset"));

// A folder of a few hundred files with a walked subfolder inside, and some loose files, driven
// through rounds of random runs and commands, each round ending with the runs catching up so the
// folders settle. After every step each folder is rolled up and must show exactly what a recount
// of its children from the listing gives: byte sums (saturated: three big children push them past
// 2^64 and back), state, and child list.
class FolderSums : public ::testing::Test {
protected:
    FolderSums() {
        QueueTimings t;
        t.clock = [c = clock_] { return Clock::time_point(std::chrono::milliseconds(c->load())); };
        q_.emplace(TransferQueue::create(rt_.executor(), observer_, t));
    }

    std::uint64_t pick(std::uint64_t n) { return n == 0 ? 0 : rng_() % n; }
    std::uint64_t huge() { return kMax - pick(1000); }

    ItemId add_child(ItemId parent, const std::string& remote, std::optional<std::uint64_t> size) {
        const std::string local = "/tmp/olvex-sums" + remote;
        auto id = q_->add(make_job(remote, local, TransferDirection::Download, Collision::Rename), parent, size);
        origin_[id] = {remote, local};
        return id;
    }
    std::optional<ItemId> take() {
        auto t = q_->take();
        if (!t) return std::nullopt;
        running_[t->id] = *t;
        return t->id;
    }
    // Takes queued items until `id` comes out; the others taken on the way stay running.
    bool take_until(ItemId id) {
        for (int n = 0; n < 100; ++n) {
            auto t = take();
            if (!t || *t == id) return t.has_value();
        }
        return false;
    }
    std::optional<ItemId> random_running() {
        if (running_.empty()) return std::nullopt;
        auto it = running_.begin();
        std::advance(it, pick(running_.size()));
        return it->first;
    }
    // Ends a run the way a worker does: a run whose flag was raised ends cancelled.
    void finish(ItemId id, RunResult r) {
        if (running_.at(id).cancel->load()) r = cancelled_run;
        running_.erase(id);
        q_->finish(id, r);
    }
    RunResult random_outcome() {
        const RunResult outcomes[] = {RunOutcome::Finished, RunOutcome::Finished, RunOutcome::Skipped, network_run,
                                      cancelled_run};
        return outcomes[pick(5)];
    }

    void add_loose() {
        const auto n = std::to_string(loose_++);
        q_->enqueue(
            make_job("/loose" + n, "/tmp/olvex-sums/loose" + n, TransferDirection::Download, Collision::Rename));
    }

    // Loose files before and after the folder: clearing them moves the folder's items around.
    void build() {
        for (int c = 0; c < 6; ++c) add_loose();
        top_ = q_->enqueue(
            make_job("/top", "/tmp/olvex-sums/top", TransferDirection::Download, Collision::Rename));
        ASSERT_TRUE(take_until(top_));
        q_->update(top_, [](TransferItem& i, Job&) { i.is_folder = true; });
        sub_ = add_child(top_, "/top/sub", std::nullopt);
        ASSERT_TRUE(take_until(sub_));
        q_->update(sub_, [](TransferItem& i, Job&) { i.is_folder = true; });
        for (int c = 0; c < 50; ++c) add_child(sub_, "/top/sub/f" + std::to_string(c), small_size());
        running_.erase(sub_);
        q_->finish(sub_, RunOutcome::FolderWalked);
        for (int c = 0; c < 3; ++c) big_.push_back(add_child(top_, "/top/big" + std::to_string(c), huge()));
        for (int c = 0; c < 200; ++c) add_child(top_, "/top/f" + std::to_string(c), small_size());
        running_.erase(top_);
        q_->finish(top_, RunOutcome::FolderWalked);
        for (int c = 0; c < 6; ++c) add_loose();
    }
    std::optional<std::uint64_t> small_size() {
        if (pick(10) == 0) return std::nullopt;
        return pick(1'000'000);
    }

    // One random change; gives its name.
    std::string random_step(const std::vector<TransferItem>& items) {
        const auto any = items[pick(items.size())].id;
        const auto op = pick(100);
        if (op < 20) {
            (void)take();
            return "take";
        }
        if (op < 36) {
            if (auto id = random_running()) {
                const auto done = pick(1'000'000), speed = pick(5'000'000);
                q_->update(*id, [&](TransferItem& i, Job&) {
                    i.done_bytes = done;
                    i.bytes_per_second = speed;
                });
            }
            return "update";
        }
        if (op < 41) {
            // A big child grows past what the sums can show, or shrinks back, whatever its state.
            const auto id = big_[pick(big_.size())];
            const bool grow = pick(2) == 0;
            const auto total = grow ? huge() : pick(1'000'000), done = grow ? huge() : pick(1'000'000);
            q_->update(id, [&](TransferItem& i, Job&) {
                i.total_bytes = total;
                i.done_bytes = done;
            });
            return "resize";
        }
        if (op < 46) {
            if (auto id = random_running()) {
                Meter m(*q_, *id, pick(1000));
                clock_->fetch_add(std::int64_t(1 + pick(5000)));
                m.report(pick(10'000'000), true);
            }
            return "meter";
        }
        if (op < 58) {
            if (auto id = random_running()) finish(*id, random_outcome());
            return "finish";
        }
        if (op < 66) {
            q_->pause(any);
            return "pause";
        }
        if (op < 73) {
            q_->cancel(any);
            return "cancel";
        }
        if (op < 90) {
            if (any == top_ || any == sub_)
                resume_folder(any);
            else
                q_->resume(any);
            return "resume";
        }
        if (op < 94) {
            // Not while the folder is settled: that would clear it and end the run (the end of the
            // test does that once).
            const auto f = find_item(items, top_);
            if (f && f->state.is_finished()) return "clear (not now)";
            q_->clear_finished();
            return "clear";
        }
        if (op < 96) {
            add_loose();
            return "add loose";
        }
        // A walk that finds a child again gets its id back; a new child joins a running folder.
        const ItemId folder = pick(2) == 0 ? top_ : sub_;
        const auto f = find_item(items, folder);
        const auto kids = recount(items, folder).ids;
        if (!f || f->state.kind != Kind::Running || kids.empty()) return "add (none)";
        if (pick(2) == 0) {
            const auto again = kids[pick(kids.size())];
            const auto& [remote, local] = origin_.at(again);
            EXPECT_EQ(q_->add(make_job(remote, local, TransferDirection::Download, Collision::Rename), folder,
                              small_size()),
                      again);
            return "add again";
        }
        add_child(folder, std::string(folder == top_ ? "/top/new" : "/top/sub/new") + std::to_string(fresh_++),
                  small_size());
        return "add new";
    }

    // The runs catch up: queued items run to an end, paused ones are cancelled or queued again.
    // A clean drain runs every item that did not end done (or skipped) again until it does.
    std::string drain_step(const std::vector<TransferItem>& items, bool clean) {
        for (int n = 0; n < 3; ++n) {
            if (auto id = take()) {
                finish(*id, clean || pick(4) != 0 ? RunOutcome::Finished : random_outcome());
            } else if (auto r = random_running()) {
                finish(*r, RunOutcome::Finished);
            } else if (clean) {
                resume_folder(top_);
            } else {
                for (const auto& i : items)
                    if (i.state.kind == Kind::Paused) {
                        pick(3) == 0 ? q_->resume(i.id) : q_->cancel(i.id);
                        break;
                    }
            }
        }
        return clean ? "clean drain" : "drain";
    }

    // A walked folder that is resumed takes its state from its children.
    void resume_folder(ItemId folder) {
        q_->resume(folder);
        const auto items = q_->items();
        const auto f = find_item(items, folder);
        if (!f) return;
        const auto r = recount(items, folder);
        EXPECT_EQ(f->state, r.finished == r.ids.size() ? r.settled() : TransferState::running());
    }

    // Rolls each folder up (the subfolder first: it is one of the top folder's children) and
    // compares it with a recount.
    void check_folders() {
        for (const ItemId folder : {sub_, top_}) {
            SCOPED_TRACE(folder == top_ ? "top" : "sub");
            const auto before = q_->items();
            const auto f0 = find_item(before, folder);
            if (!f0) continue;
            const auto kids = recount(before, folder).ids;
            ASSERT_FALSE(kids.empty()) << "a folder lost its children but stayed";
            ASSERT_TRUE(q_->update(kids.front(), [](TransferItem&, Job&) {}));
            const auto after = q_->items();
            const auto f = *find_item(after, folder);
            const auto r = recount(after, folder);
            EXPECT_EQ(q_->children(folder), r.ids);
            EXPECT_EQ(f.total_bytes, r.total);
            EXPECT_EQ(f.done_bytes, r.done);
            const bool settled_now = f0->state.kind == Kind::Running && f.state.is_finished();
            EXPECT_EQ(f.bytes_per_second, settled_now ? 0 : r.bps);
            // A running folder settles once every child has finished; a settled one stays as it is
            // (only a resume brings it back).
            if (f0->state.kind != Kind::Running)
                EXPECT_EQ(f.state, f0->state);
            else if (r.finished == r.ids.size())
                EXPECT_EQ(f.state, r.settled());
            else
                EXPECT_EQ(f.state, TransferState::running());
            auto& last = last_state_[folder];
            if (last.kind == Kind::Running && f.state.is_finished())
                ++seen_[std::string(folder == top_ ? "top " : "sub ") + std::string(f.state.type_name())];
            last = f.state;
            if (f.total_bytes == kMax) seen_["saturated"]++;
            if (f.total_bytes != kMax && f.total_bytes > 0) seen_["not saturated"]++;
        }
    }

    std::shared_ptr<std::atomic<std::int64_t>> clock_ = std::make_shared<std::atomic<std::int64_t>>(0);
    Runtime rt_{1, 1};
    std::shared_ptr<RecordingObserver> observer_ = std::make_shared<RecordingObserver>();
    std::optional<TransferQueue> q_;
    std::mt19937_64 rng_{20240611};
    ItemId top_ = 0, sub_ = 0;
    std::vector<ItemId> big_;
    std::map<ItemId, Taken> running_;  // taken here and not yet finished
    std::map<ItemId, std::pair<std::string, std::string>> origin_;  // child -> the paths it was added with
    int fresh_ = 0, loose_ = 0;
    std::map<ItemId, TransferState> last_state_;  // each folder's at the previous check
    std::map<std::string, int> seen_;  // which folder states and sums the run went through
};

TEST_F(FolderSums, FolderFollowsARecountOfItsChildrenThroughRandomChanges) {
    build();
    for (int round = 0; round < 4; ++round)
        for (int step = 0; step < 550; ++step) {
            const auto items = q_->items();
            ASSERT_FALSE(items.empty());
            // The listing keeps the order the items were added in (ids grow with it here).
            ASSERT_TRUE(std::is_sorted(items.begin(), items.end(),
                                       [](const TransferItem& a, const TransferItem& b) { return a.id < b.id; }));
            std::string what;
            if (step == 0 && round > 0) {
                // The user retries the settled folder.
                resume_folder(top_);
                what = "resume the folder";
            } else {
                what = step < 350 ? random_step(items) : drain_step(items, round == 3);
            }
            SCOPED_TRACE("round " + std::to_string(round) + " step " + std::to_string(step) + ": " + what);
            check_folders();
            if (HasFailure()) return;
        }
    // The run went through what it is meant to check.
    for (const char* k : {"top done", "top failed", "sub done", "sub failed", "saturated", "not saturated"}) {
        SCOPED_TRACE(k);
        EXPECT_GT(seen_[k], 0);
    }

    // Everything the observer holds as newest is what the listing shows.
    auto latest = observer_->latest();
    for (const auto& s : q_->snapshots()) {
        SCOPED_TRACE(s.item.id);
        ASSERT_TRUE(latest.count(s.item.id));
        EXPECT_EQ(latest.at(s.item.id).item, s.item);
    }

    // Once a settled folder is cleared with its children, a walk of the same path under its id
    // adds the child afresh: nothing of the cleared children is left behind.
    for (int step = 0; step < 400 && !running_.empty(); ++step) drain_step(q_->items(), false);
    for (auto id : q_->children(top_)) q_->cancel(id);
    q_->cancel(top_);
    const auto settled = find_item(q_->items(), top_);
    ASSERT_TRUE(settled && settled->state.is_finished());
    q_->clear_finished();
    const auto left = q_->items();
    EXPECT_FALSE(find_item(left, top_));
    EXPECT_FALSE(find_item(left, sub_));
    EXPECT_TRUE(q_->children(top_).empty());
    const auto& [remote, local] = origin_.at(big_[0]);
    const auto again = q_->add(make_job(remote, local, TransferDirection::Download, Collision::Rename), top_, 7);
    EXPECT_GT(again, big_[0]);
    EXPECT_EQ(q_->children(top_), std::vector<ItemId>{again});
}

// A subfolder whose walk failed while its children still wait keeps them, and itself, when the
// folder above it is cleared; the cleared files are gone from the folder's child list and paths.
TEST_F(FolderSums, ClearingKeepsASubfolderWithWaitingChildren) {
    top_ = q_->enqueue(make_job("/top", "/tmp/olvex-sums/top", TransferDirection::Download, Collision::Rename));
    ASSERT_EQ(take(), top_);
    sub_ = add_child(top_, "/top/sub", std::nullopt);
    const auto file = add_child(top_, "/top/a", 3);
    ASSERT_EQ(take(), sub_);
    const auto waiting = add_child(sub_, "/top/sub/x", 5);
    finish(sub_, network_run);
    ASSERT_EQ(take(), file);
    finish(file, RunOutcome::Finished);
    EXPECT_EQ(q_->finish(top_, RunOutcome::FolderWalked),
              TransferState::failed("partial", "1 of 2 files failed"));

    q_->clear_finished();
    std::vector<ItemId> ids;
    for (const auto& i : q_->items()) ids.push_back(i.id);
    EXPECT_EQ(ids, (std::vector<ItemId>{sub_, waiting}));
    EXPECT_EQ(q_->children(top_), std::vector<ItemId>{sub_});
    EXPECT_EQ(q_->children(sub_), std::vector<ItemId>{waiting});
    auto again = [&](ItemId parent, const std::string& remote) {
        return q_->add(make_job(remote, "/tmp/olvex-sums" + remote, TransferDirection::Download, Collision::Rename),
                       parent, 1);
    };
    EXPECT_EQ(again(top_, "/top/sub"), sub_);
    EXPECT_EQ(again(sub_, "/top/sub/x"), waiting);
    const auto fresh = again(top_, "/top/a");
    EXPECT_GT(fresh, waiting);
    EXPECT_EQ(q_->children(top_), (std::vector<ItemId>{sub_, fresh}));
}

// An item change that throws half way keeps what it changed, and the folder's sums count it.
TEST_F(FolderSums, AChangeThatThrowsLeavesTheSumsRight) {
    build();
    const auto kid = q_->children(sub_).front();
    EXPECT_THROW(q_->update(kid,
                            [](TransferItem& i, Job&) {
                                i.done_bytes = 4242;
                                throw std::runtime_error("half way");
                            }),
                 std::runtime_error);
    check_folders();
    const auto items = q_->items();
    EXPECT_EQ(find_item(items, kid)->done_bytes, 4242u);
    EXPECT_EQ(find_item(items, sub_)->done_bytes, 4242u);
}

}  // namespace
}  // namespace olvex::transfer
