// The queue under real concurrency: fake workers on the runtime take and run items while other
// threads pause, cancel, resume and clear at random. Afterwards the invariants must hold.

#include <gtest/gtest.h>

#include <array>
#include <random>
#include <set>
#include <thread>

#include "core/runtime/notify.hpp"
#include "core/runtime/runtime.hpp"
#include "core/transfer/queue.hpp"
#include "tests/transfer/queue_support.hpp"

namespace olvex::transfer {
namespace {

using Kind = TransferState::Kind;
using testing::RecordingObserver;
using testing::make_job;

using namespace std::chrono_literals;

// A wait that should succeed gets 30 s and one that should fail gets 1 ms, so the limits do not
// blur the result. The second notify finds a wake-up already stored and adds nothing, so the wait
// after the successful one runs into its limit.
TEST(NotifyTest, StoresOneWakeUpAndWakesEachWaiterOnce) {
    Runtime rt(2, 1);
    Notify n(rt.executor());
    EXPECT_FALSE(rt.block_on(n.wait_for(1ms)));
    n.notify();
    n.notify();  // one is stored, not two
    EXPECT_TRUE(rt.block_on(n.wait_for(30s)));
    EXPECT_FALSE(rt.block_on(n.wait_for(1ms)));

    // Three waiters with a long limit: notifications wake every one of them.
    std::atomic<int> woken{0};
    for (int i = 0; i < 3; ++i)
        asio::co_spawn(rt.executor(), [&]() -> Task<void> {
            if (co_await n.wait_for(30s)) ++woken;
        }, asio::detached);
    // One notify may come before a waiter is waiting, and two in a row may merge, so the loop
    // keeps notifying until all three have woken. It gives up after some 3 s, well before the
    // waiters' own limit, and a timed-out wait is not counted.
    for (int i = 0; i < 3000 && woken.load() < 3; ++i) {
        n.notify();
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(woken.load(), 3);
}

TEST(NotifyTest, ShutdownReleasesAWaiter) {
    auto rt = std::make_unique<Runtime>(1, 1);
    auto q = TransferQueue::create(rt->executor(), nullptr);
    auto alive = std::make_shared<int>(1);
    asio::co_spawn(rt->executor(), [q, alive]() -> Task<void> { (void)co_await q.wait_for_work(1h); },
                   asio::detached);
    // Gives the coroutine time to reach its wait. The test still holds the queue when the runtime
    // goes, so shutdown has to free the suspended coroutine; a count of 1 shows that its copy of
    // alive is gone.
    std::this_thread::sleep_for(20ms);
    rt.reset();
    EXPECT_EQ(alive.use_count(), 1);
}

constexpr int kFiles = 40;
constexpr int kFolders = 4;
constexpr int kChildren = 6;
constexpr std::uint64_t kSize = 80;
// Ids are mapped to slots modulo this number, so it has to stay above the highest id: two running
// items in one slot would count as an overlap. The test queues about a hundred items.
constexpr int kMaxIds = 4096;

// Shared by the fake workers and the test body.
struct Bench {
    std::array<std::atomic<int>, kMaxIds> running{};
    std::atomic<int> overlaps{0};
    std::atomic<int> runs{0};
    std::atomic<bool> stop{false};
};

// True for /dir2 and /dir-late200; false for /dir2/f0, which contains "/f", and for /file7, which
// does not start with /dir.
bool is_folder_job(const Job& j) { return j.remote.rfind("/dir", 0) == 0 && j.remote.find("/f") == std::string::npos; }

// One run of one item: a file moves kSize bytes in steps and stops at its cancel flag; a folder
// walks kChildren files and stops at its cancel flag too.
Task<RunResult> fake_run(TransferQueue q, Taken t) {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer pause_a_little(ex);
    const RunResult cancelled = tl::unexpected(Error(ErrorKind::Cancelled, "the transfer was cancelled"));
    if (is_folder_job(t.job)) {
        q.update(t.id, [](TransferItem& i, Job&) { i.is_folder = true; });
        for (int c = 0; c < kChildren; ++c) {
            if (t.cancel->load()) co_return cancelled;
            auto child = t.job;
            child.remote += "/f" + std::to_string(c);
            child.local /= "f" + std::to_string(c);
            // A cancelled walk starts over at child 0 when it is resumed, so adding a child the
            // folder already has must not queue it twice.
            q.add(child, t.id, kSize);
            pause_a_little.expires_after(100us);
            co_await pause_a_little.async_wait(use_nothrow);
        }
        co_return RunOutcome::FolderWalked;
    }
    Meter meter(q, t.id, 0);
    for (std::uint64_t done = 0; done < kSize; done += 10) {
        if (t.cancel->load()) co_return cancelled;
        meter.report(done, false);
        pause_a_little.expires_after(300us);
        co_await pause_a_little.async_wait(use_nothrow);
    }
    // The last report in the loop is 70, so the full 80 has to be reported here.
    meter.report(kSize, true);
    co_return RunOutcome::Finished;
}

Task<void> fake_worker(TransferQueue q, std::shared_ptr<Bench> bench) {
    for (int round = 0; round < 1'000'000 && !bench->stop.load(); ++round) {
        auto t = q.take();
        if (!t) {
            (void)co_await q.wait_for_work(5ms);
            continue;
        }
        auto& slot = bench->running[t->id % kMaxIds];
        // fetch_add gives the count before the addition, so anything but 0 means another worker is
        // inside a run of the same item.
        if (slot.fetch_add(1) != 0) ++bench->overlaps;
        ++bench->runs;
        auto id = t->id;
        auto result = co_await fake_run(q, std::move(*t));
        // The run is over once it is recorded; nothing can take the item before that.
        slot.fetch_sub(1);
        // From here another worker may take the item if it was resumed. Had the slot not been
        // released first, that would count as an overlap.
        q.finish(id, result);
    }
}

TEST(TransferQueueStressTest, HammeredCommandsKeepTheQueueConsistent) {
    Runtime rt(4, 1);
    auto observer = std::make_shared<RecordingObserver>();
    auto bench = std::make_shared<Bench>();
    auto q = TransferQueue::create(rt.executor(), observer);
    q.spawn_workers(3, [bench](TransferQueue q) { return fake_worker(std::move(q), bench); });

    auto enqueue = [&q](const std::string& stem, int n) {
        auto remote = stem + std::to_string(n);
        q.enqueue(make_job(remote, "/tmp/olvex-stress" + remote, TransferDirection::Download, Collision::Rename));
    };
    for (int i = 0; i < kFiles + kFolders; ++i) enqueue(i < kFolders ? "/dir" : "/file", i);

    std::vector<std::thread> hammers;
    for (int h = 0; h < 3; ++h)
        hammers.emplace_back([&q, &enqueue, h] {
            std::mt19937 rng(1234 + h);
            for (int op = 0; op < 600; ++op) {
                auto items = q.items();
                auto pick = rng() % 16;
                if (h == 0 && op == 100) {
                    q.clear_finished();
                } else if (h > 0 && op % (h == 1 ? 50 : 200) == 0) {
                    enqueue(h == 1 ? "/file-late" : "/dir-late", op);
                } else if (!items.empty()) {
                    // The listing may be stale by now: the item can have finished or been cleared,
                    // and the commands have to cope with that.
                    auto id = items[rng() % items.size()].id;
                    if (pick <= 5)
                        q.pause(id);
                    else if (pick <= 9)
                        q.cancel(id);
                    else
                        q.resume(id);
                }
                std::this_thread::sleep_for(std::chrono::microseconds(rng() % 200));
            }
        });
    for (auto& t : hammers) t.join();

    // Resume whatever was left paused or cancelled until everything is done.
    bool all_done = false;
    for (int round = 0; round < 3000 && !all_done; ++round) {
        auto items = q.items();
        all_done = std::all_of(items.begin(), items.end(),
                               [](const TransferItem& i) { return i.state.kind == Kind::Done; });
        if (!all_done && round % 10 == 0)
            for (const auto& i : items)
                if (i.state.kind != Kind::Done) q.resume(i.id);
        std::this_thread::sleep_for(2ms);
    }
    // Set before the assertion, which leaves the test on failure, so the workers are told to stop
    // either way.
    bench->stop = true;
    ASSERT_TRUE(all_done);

    EXPECT_EQ(bench->overlaps.load(), 0) << "an item ran on two workers at once";

    auto snaps = q.snapshots();
    // More runs than items: pauses and cancels really interrupted runs that then ran again.
    EXPECT_GT(bench->runs.load(), int(snaps.size()));
    ASSERT_FALSE(snaps.empty());
    std::map<ItemId, TransferItem> by_id;
    for (const auto& s : snaps) by_id[s.item.id] = s.item;
    std::map<ItemId, std::set<std::string>> children;
    for (const auto& [id, item] : by_id) {
        SCOPED_TRACE(item.remote);
        if (item.parent_id) {
            ASSERT_TRUE(by_id.count(*item.parent_id)) << "a child outlived its folder";
            EXPECT_TRUE(children[*item.parent_id].insert(item.remote).second) << "queued twice";
        }
        if (!item.is_folder) {
            // An interrupted file starts again from 0, so bytes of earlier runs must not be added
            // on top of the 80.
            EXPECT_EQ(item.done_bytes, kSize);
        }
    }
    // This needs a second pass because the child sets are complete only after the first. Six
    // children of 80 bytes must give 480, however often the walk and the files were repeated.
    for (const auto& [id, item] : by_id) {
        if (!item.is_folder) continue;
        SCOPED_TRACE(item.remote);
        EXPECT_EQ(children[id].size(), std::size_t(kChildren));
        EXPECT_EQ(item.total_bytes, kChildren * kSize);
        EXPECT_EQ(item.done_bytes, kChildren * kSize);
    }

    // What the observer holds as newest is what a fresh listing shows.
    auto latest = observer->latest();
    for (const auto& s : snaps) {
        SCOPED_TRACE(s.item.id);
        ASSERT_TRUE(latest.count(s.item.id));
        // Equal seq numbers show that the newest snapshot itself was delivered, not an older one
        // that happens to hold the same values.
        EXPECT_EQ(latest.at(s.item.id).seq, s.seq);
        EXPECT_EQ(latest.at(s.item.id).item, s.item);
    }
}

}  // namespace
}  // namespace olvex::transfer
