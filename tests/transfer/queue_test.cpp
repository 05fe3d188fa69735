/*
 * Drives the transfer queue through its public calls: jobs are added, handed out by take and
 * settled by finish, with pause, cancel and resume in between. The shared fixture records the
 * queue's reports and gives it a clock that moves when a test stores a new value, so speeds come
 * out exact. Its helpers draw a chosen id from the queue and build a folder with children, since a
 * folder's state and byte counts are rolled up from them. Tests without the fixture cover file
 * naming, job printing and snapshot merging.
 */
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <thread>

#include "core/runtime/runtime.hpp"
#include "core/transfer/queue.hpp"
#include "tests/transfer/queue_support.hpp"

namespace olvex::transfer {
namespace {

using Kind = TransferState::Kind;
using testing::RecordingObserver;
using testing::make_job;

// GoogleTest builds a new fixture for each test, so ids start again at 1, the clock at 0 and the
// queue empty.
class TransferQueueTest : public ::testing::Test {
protected:
    TransferQueueTest() {
        QueueTimings t;
        // The lambda holds its own shared_ptr to the counter, so the clock stays valid for as long
        // as the queue keeps the function. The stored number is read as milliseconds.
        t.clock = [c = clock_] { return Clock::time_point(std::chrono::milliseconds(c->load())); };
        q_ = TransferQueue::create(rt_.executor(), observer_, t);
    }

    ItemId add_file(const std::string& remote, std::optional<ItemId> parent = std::nullopt,
                    std::optional<std::uint64_t> total = std::nullopt, Collision c = Collision::Rename) {
        return q_->add(make_job(remote, "/tmp/olvex-queue-test" + remote, TransferDirection::Download, c), parent,
                       total);
    }
    // Takes queued ids until `id` comes out (others taken on the way stay running).
    Taken take_id(ItemId id) {
        // An earlier call may already have drawn this id while looking for another one. The queue
        // will not hand it out a second time for the same run, so the parked copy is used up
        // first.
        if (auto it = taken_.find(id); it != taken_.end()) {
            auto t = it->second;
            taken_.erase(it);
            return t;
        }
        // Stops at the first empty take. The bound keeps a queue that never runs dry from hanging
        // the test.
        for (int i = 0; i < 1000; ++i) {
            auto t = q_->take();
            if (!t) break;
            if (t->id == id) return *t;
            taken_[t->id] = *t;
        }
        // ADD_FAILURE does not end the test, so the caller goes on with a default Taken.
        ADD_FAILURE() << "item " << id << " was not handed out";
        return {};
    }
    TransferItem item(ItemId id) const {
        for (auto& i : q_->items())
            if (i.id == id) return i;
        ADD_FAILURE() << "no item " << id;
        return {};
    }
    Kind kind(ItemId id) const { return item(id).state.kind; }
    // A running folder item whose walk queued children of the given sizes.
    std::pair<ItemId, std::vector<ItemId>> folder(std::vector<std::optional<std::uint64_t>> sizes, bool walked) {
        // The folder is taken before its children exist, so it is running while they are still
        // queued. It starts as a plain file item and becomes a folder through update, as a walk
        // would find out on its first listing.
        auto f = add_file("/d");
        take_id(f);
        q_->update(f, [](TransferItem& i, Job&) { i.is_folder = true; });
        std::vector<ItemId> kids;
        for (std::size_t n = 0; n < sizes.size(); ++n) kids.push_back(add_file("/d/f" + std::to_string(n), f, sizes[n]));
        // With children present, this leaves the folder running until they settle; with none, it
        // is done at once. Passing walked as false keeps the walk open.
        if (walked) q_->finish(f, RunOutcome::FolderWalked);
        return {f, kids};
    }
    // Goes through take first, so the item is running when its result is recorded. A parked item
    // works too, because take_id looks there.
    void run_to(ItemId id, const RunResult& r) {
        take_id(id);
        q_->finish(id, r);
    }

    std::shared_ptr<std::atomic<std::int64_t>> clock_ = std::make_shared<std::atomic<std::int64_t>>(0);
    Runtime rt_{1, 1};
    std::shared_ptr<RecordingObserver> observer_ = std::make_shared<RecordingObserver>();
    // Optional because the queue is created in the constructor body, once the clock, runtime and
    // observer exist. Members are destroyed in reverse order, so the queue member goes before
    // those three.
    std::optional<TransferQueue> q_;
    std::map<ItemId, Taken> taken_;  // taken on the way to another id
};

// A paused run and a cancelled run both end with this same error. Which state follows depends on
// the request the queue recorded, not on the result.
const RunResult cancelled_run = tl::unexpected(Error(ErrorKind::Cancelled, "the transfer was cancelled"));
const RunResult network_run = tl::unexpected(Error(ErrorKind::Network, "reading: connection reset"));

TEST(TransferNamesTest, Table) {
    struct Case {
        std::string_view name, input, want;
        std::string (*fn)(std::string_view);
    };
    // Fixes the number so that numbered fits the one-argument fn column. The unary plus in the
    // table turns these captureless lambdas into plain function pointers.
    auto num1 = [](std::string_view s) { return numbered(s, 1); };
    auto num2 = [](std::string_view s) { return numbered(s, 2); };
    // The number goes before the last dot, so a.tar.gz with 2 becomes a.tar (2).gz, while a
    // leading dot as in .profile does not start an extension. The input with a NUL byte needs its
    // explicit length of 5, since a string_view built from the bare literal would end at the NUL.
    const Case cases[] = {
        {"numbered with extension", "report.pdf", "report (1).pdf", +num1},
        {"numbered without extension", "README", "README (1)", +num1},
        {"numbered last dot splits", "a.tar.gz", "a.tar (2).gz", +num2},
        {"numbered hidden file", ".profile", ".profile (2)", +num2},
        {"safe separators", "x/y:z", "x_y_z", safe_local_name},
        {"safe backslash and nul", std::string_view("a\\b\0c", 5), "a_b_c", safe_local_name},
        {"safe dotdot", "..", "_", safe_local_name},
        {"safe dot", ".", "_", safe_local_name},
        {"safe empty", "", "_", safe_local_name},
        {"safe keeps dots inside", "..a..", "..a..", safe_local_name},
        {"file name trailing slash", "/a/b/", "b", file_name},
        {"file name backslash", "a\\b", "b", file_name},
        {"file name root", "/", "", file_name},
        {"file name bare", "plain", "plain", file_name},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.fn(c.input), c.want);
    }
}

TEST_F(TransferQueueTest, AddNumbersNamesAndReportsItems) {
    auto a = add_file("/a/b/");
    // An upload is named after its local file, so the name is y.txt and not x from the remote
    // path. A download takes the last part of the remote path, and a name set on the job wins over
    // both.
    auto up = q_->add(make_job("/r/x", "/home/u/y.txt", TransferDirection::Upload, Collision::Overwrite), {}, 12);
    auto job = make_job("/r/z", "/tmp/z", TransferDirection::Download, Collision::Resume);
    job.name = "shown";
    auto named = q_->enqueue(job);
    EXPECT_EQ(a, 1u);
    EXPECT_EQ(up, 2u);
    EXPECT_EQ(item(a).name, "b");
    EXPECT_EQ(item(up).name, "y.txt");
    EXPECT_EQ(item(up).total_bytes, 12u);
    EXPECT_EQ(item(named).name, "shown");
    EXPECT_EQ(kind(a), Kind::Queued);
    EXPECT_EQ(observer_->count(), 3u);

    // The resume policy continues an existing target from the first run on.
    EXPECT_FALSE(take_id(a).resumed);
    EXPECT_TRUE(take_id(named).resumed);

    q_->finish(a, RunOutcome::Finished);
    q_->clear_finished();
    // Item 1 is gone by now, but its id is not given out again: the next one is 4, after the three
    // added above.
    EXPECT_EQ(add_file("/again"), 4u);
}

TEST_F(TransferQueueTest, LocalPathIsValidText) {
    auto id = q_->enqueue(make_job("/r", std::string("/tmp/bad\xff.bin"), TransferDirection::Download,
                                   Collision::Overwrite));
    // The byte 0xFF can never occur in UTF-8. It is shown as U+FFFD, whose UTF-8 form is EF BF BD,
    // so the item's text stays valid.
    EXPECT_EQ(item(id).local, "/tmp/bad\xEF\xBF\xBD.bin");
}

enum class Start { Queued, Running, Paused, Done, Failed, Cancelled };
enum class Command { Pause, Cancel, Resume };

// Pause and cancel act at once on a waiting item. On a running one they leave the state alone and
// only set the cancel flag; the state changes when the run is finished. The told column says
// whether the command itself must produce a report, so a command without effect has to stay
// silent.
TEST_F(TransferQueueTest, StateTable) {
    struct Case {
        std::string_view name;
        Start start;
        Command command;
        Kind want;
        bool told;
    };
    const Case cases[] = {
        {"queued pause", Start::Queued, Command::Pause, Kind::Paused, true},
        {"queued cancel", Start::Queued, Command::Cancel, Kind::Cancelled, true},
        {"queued resume", Start::Queued, Command::Resume, Kind::Queued, false},
        {"running pause", Start::Running, Command::Pause, Kind::Running, false},
        {"running cancel", Start::Running, Command::Cancel, Kind::Running, false},
        {"running resume", Start::Running, Command::Resume, Kind::Running, false},
        {"paused pause", Start::Paused, Command::Pause, Kind::Paused, false},
        {"paused cancel", Start::Paused, Command::Cancel, Kind::Cancelled, true},
        {"paused resume", Start::Paused, Command::Resume, Kind::Queued, true},
        {"done pause", Start::Done, Command::Pause, Kind::Done, false},
        {"done cancel", Start::Done, Command::Cancel, Kind::Done, false},
        {"done resume", Start::Done, Command::Resume, Kind::Done, false},
        {"failed cancel", Start::Failed, Command::Cancel, Kind::Failed, false},
        {"failed resume", Start::Failed, Command::Resume, Kind::Queued, true},
        {"cancelled pause", Start::Cancelled, Command::Pause, Kind::Cancelled, false},
        {"cancelled resume", Start::Cancelled, Command::Resume, Kind::Queued, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto id = add_file("/f");
        CancelFlag flag;
        switch (c.start) {
        case Start::Queued: break;
        case Start::Running: flag = take_id(id).cancel; break;
        case Start::Paused: q_->pause(id); break;
        case Start::Done: run_to(id, RunOutcome::Finished); break;
        case Start::Failed: run_to(id, network_run); break;
        case Start::Cancelled: q_->cancel(id); break;
        }
        // Counted after the start state is reached, so the reports from getting there do not mix
        // with those of the command.
        auto before = observer_->count();
        switch (c.command) {
        case Command::Pause: q_->pause(id); break;
        case Command::Cancel: q_->cancel(id); break;
        case Command::Resume: q_->resume(id); break;
        }
        EXPECT_EQ(kind(id), c.want);
        EXPECT_EQ(observer_->count() > before, c.told);
        // Covers the items a resume put back in the queue. The error code of a failed run must be
        // gone, and the new run needs a clear cancel flag, or it would stop as soon as it checked
        // it. The "queued resume" item is not finished here; a later take_id parks it if it comes
        // out first.
        if (c.want == Kind::Queued && c.told) {
            EXPECT_TRUE(item(id).state.code.empty());
            auto again = take_id(id);  // queued again
            EXPECT_FALSE(again.cancel->load());
            q_->finish(id, RunOutcome::Finished);
        }
        if (c.start == Start::Running) {
            // Pause and cancel both raise the flag taken with the run, and resume leaves it down.
            // Finishing afterwards keeps a running item from being left behind.
            EXPECT_EQ(flag->load(), c.command != Command::Resume);
            q_->finish(id, RunOutcome::Finished);
        }
    }
}

// The result of the run outranks the request: a run that finished or was skipped keeps that state
// even if a pause or cancel came in before its end. When the run does end as cancelled, a cancel
// request beats a pause, whichever came first.
TEST_F(TransferQueueTest, HowACancelledRunEnds) {
    struct Case {
        std::string_view name;
        std::vector<Command> during;
        RunResult result;
        TransferState want;
    };
    const Case cases[] = {
        {"pause", {Command::Pause}, cancelled_run, TransferState::paused()},
        {"cancel", {Command::Cancel}, cancelled_run, TransferState::cancelled()},
        {"pause then cancel", {Command::Pause, Command::Cancel}, cancelled_run, TransferState::cancelled()},
        // A cancel that arrives while the run ends is not lost to a pause that follows it.
        {"cancel then pause", {Command::Cancel, Command::Pause}, cancelled_run, TransferState::cancelled()},
        {"pause but the run finished", {Command::Pause}, RunOutcome::Finished, TransferState::done()},
        {"cancel but the run was skipped", {Command::Cancel}, RunOutcome::Skipped, TransferState::skipped()},
        {"failure", {}, network_run, TransferState::failed("network", "reading: connection reset")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto id = add_file("/f");
        take_id(id);
        for (auto cmd : c.during) cmd == Command::Pause ? q_->pause(id) : q_->cancel(id);
        // The requests alone must not move the item out of running; finish does that and returns
        // the state it stored.
        EXPECT_EQ(kind(id), Kind::Running);
        EXPECT_EQ(q_->finish(id, c.result), c.want);
        EXPECT_EQ(item(id).state, c.want);
        EXPECT_EQ(item(id).bytes_per_second, 0u);
    }
    // An id the queue does not know gives no state and no error.
    EXPECT_EQ(q_->finish(999, RunOutcome::Finished), std::nullopt);
}

TEST_F(TransferQueueTest, TakeSkipsPausedItemsAndResumeQueuesAgainWithOneWake) {
    auto a = add_file("/a");
    auto b = add_file("/b");
    q_->pause(a);
    auto t = q_->take();
    ASSERT_TRUE(t);
    // Item a was added first, but it is paused, so take passes over it and hands out b.
    EXPECT_EQ(t->id, b);
    EXPECT_FALSE(q_->take());
    // Drain the wake-ups stored by the adds: without a signal the wait runs out.
    rt_.block_on(q_->wait_for_work(std::chrono::milliseconds(0)));
    EXPECT_FALSE(rt_.block_on(q_->wait_for_work(std::chrono::milliseconds(1))));

    q_->resume(a);
    // The 30 seconds are only a ceiling: the resume's signal ends the wait, and true tells it
    // apart from a timeout.
    EXPECT_TRUE(rt_.block_on(q_->wait_for_work(std::chrono::seconds(30))));
    t = q_->take();
    ASSERT_TRUE(t);
    EXPECT_EQ(t->id, a);
    EXPECT_FALSE(t->resumed);  // it never wrote anything, so the collision policy still decides
}

// Both items take the same path of run, failure and resume. The single difference is claim_target,
// which marks that a has begun writing its target, so a continues it while b starts over under its
// collision policy.
TEST_F(TransferQueueTest, ResumeContinuesOnlyATargetTheItemWrote) {
    auto a = add_file("/a");
    auto b = add_file("/b");
    for (auto id : {a, b}) take_id(id);
    q_->claim_target(a);
    for (auto id : {a, b}) q_->finish(id, network_run);
    for (auto id : {a, b}) q_->resume(id);
    EXPECT_TRUE(take_id(a).resumed);
    EXPECT_FALSE(take_id(b).resumed);
}

// The callback reads from the queue that is reporting to it. If reports were sent while holding a
// non-recursive lock that items or children also needs, this test would hang.
TEST_F(TransferQueueTest, ObserverMayCallBackIntoTheQueue) {
    struct Reentrant : TransferObserver {
        TransferQueue* q = nullptr;
        std::size_t seen = 0;
        void on_change(const ItemSnapshot&) override { seen += q->items().size() + q->children(1).size(); }
    };
    auto obs = std::make_shared<Reentrant>();
    auto q = TransferQueue::create(rt_.executor(), obs);
    // Set before the first job is added, because on_change uses the pointer without a check.
    obs->q = &q;
    auto id = q.enqueue(make_job("/x", "/tmp/x", TransferDirection::Download, Collision::Skip));
    q.pause(id);
    q.cancel(id);
    // Adding, pausing and cancelling give three reports. Each adds 1 for the single item and 0 for
    // its missing children, so the sum is 3.
    EXPECT_EQ(obs->seen, 3u);
}

// One failed child makes the folder failed with the code partial. Without failures, a finished or
// skipped child makes it done, and it is cancelled when all its children are. Unknown sizes add
// nothing to the total: 1 and unknown give 1.
TEST_F(TransferQueueTest, RollUpTable) {
    struct Case {
        std::string_view name;
        std::vector<RunResult> children;
        std::vector<std::optional<std::uint64_t>> sizes;
        TransferState want;
        std::uint64_t total;
    };
    const Case cases[] = {
        {"done and failed", {RunOutcome::Finished, network_run}, {100, 200},
         TransferState::failed("partial", "1 of 2 files failed"), 300},
        {"both skipped", {RunOutcome::Skipped, RunOutcome::Skipped}, {1, std::nullopt}, TransferState::done(), 1},
        {"both cancelled", {cancelled_run, cancelled_run}, {std::nullopt, std::nullopt}, TransferState::cancelled(), 0},
        {"done and cancelled", {RunOutcome::Finished, cancelled_run}, {std::nullopt, std::nullopt},
         TransferState::done(), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto [f, kids] = folder(c.sizes, true);
        EXPECT_EQ(kind(f), Kind::Running);
        // Once the walk has ended, the folder has a total even if no child's size is known; it is
        // then 0.
        EXPECT_TRUE(item(f).total_bytes.has_value());
        for (std::size_t i = 0; i < kids.size(); ++i) run_to(kids[i], c.children[i]);
        EXPECT_EQ(item(f).state, c.want);
        EXPECT_EQ(item(f).total_bytes, c.total);
        EXPECT_EQ(item(f).bytes_per_second, 0u);
        // The folder's last report comes after its last child's.
        EXPECT_EQ(observer_->last().item.id, f);
    }
}

TEST_F(TransferQueueTest, FolderEndOfWalk) {
    // No child at all: done.
    auto [empty, none] = folder({}, true);
    EXPECT_EQ(kind(empty), Kind::Done);

    // Every child finished during the walk: the walk's end settles the folder, and until then the
    // folder stays running, so a pause still reaches the walk.
    auto f = add_file("/w");
    auto walk = take_id(f);
    auto k = add_file("/w/1", f, 5);
    run_to(k, RunOutcome::Finished);
    EXPECT_EQ(kind(f), Kind::Running);
    q_->pause(f);
    EXPECT_TRUE(walk.cancel->load());
    // The pause does not win here: the walk ended with its own result, and the one child is
    // already finished, so the folder settles as done.
    EXPECT_EQ(q_->finish(f, RunOutcome::FolderWalked), TransferState::done());
}

TEST_F(TransferQueueTest, CancellingAFolderCancelsEveryChildAndThenTheFolder) {
    auto [f, kids] = folder({1, 2, 3}, true);
    // Drops the reports of the setup, so what follows holds just those caused by the cancel.
    observer_->clear();
    q_->cancel(f);
    for (auto k : kids) EXPECT_EQ(kind(k), Kind::Cancelled);
    EXPECT_EQ(kind(f), Kind::Cancelled);
    auto seen = observer_->all();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().item.id, f);
    EXPECT_EQ(seen.back().item.state, TransferState::cancelled());
    // The folder's closing report comes directly after that of its last child, so an observer that
    // sees the folder cancelled has already heard about the children.
    EXPECT_EQ(seen[seen.size() - 2].item.id, kids.back());
}

TEST_F(TransferQueueTest, PausedWalkIsWalkedAgainWithoutDuplicateChildren) {
    auto f = add_file("/d");
    auto walk = take_id(f);
    auto first = add_file("/d/a", f, 1);
    // Pausing a running folder does two things: it pauses the queued children and raises the
    // walk's cancel flag. The folder itself becomes paused when the walk ends, at the finish
    // below.
    q_->pause(f);
    EXPECT_EQ(kind(first), Kind::Paused);
    ASSERT_TRUE(walk.cancel->load());
    // A file the walk finds before it notices the pause does not start.
    auto late = add_file("/d/late", f, 1);
    EXPECT_EQ(kind(late), Kind::Paused);
    EXPECT_FALSE(q_->take());
    EXPECT_EQ(q_->finish(f, cancelled_run), TransferState::paused());

    q_->resume(f);
    EXPECT_EQ(kind(f), Kind::Queued);
    EXPECT_EQ(kind(first), Kind::Queued);
    auto again = take_id(f);
    EXPECT_FALSE(again.cancel->load());
    // The second walk finds the same remote path under the same parent, so add returns the
    // existing id instead of making a second child.
    EXPECT_EQ(add_file("/d/a", f, 1), first);
    auto second = add_file("/d/b", f, 2);
    EXPECT_EQ(add_file("/d/late", f, 1), late);
    // Children keep the order in which they were first added; finding late again after second does
    // not move it.
    EXPECT_EQ(q_->children(f), (std::vector<ItemId>{first, late, second}));
    EXPECT_EQ(q_->finish(f, RunOutcome::FolderWalked), TransferState::running());
    for (auto k : {first, late, second}) run_to(k, RunOutcome::Finished);
    EXPECT_EQ(kind(f), Kind::Done);
    // 1 + 1 + 2 bytes. A child counted twice by the second walk would make this larger.
    EXPECT_EQ(item(f).total_bytes, 4u);
}

// A failed child has to stay while its folder is still running. If it were cleared, the folder
// would settle from the one finished child and end as done, hiding the failure.
TEST_F(TransferQueueTest, ClearingFinishedChildrenNeverTurnsAFailedFolderDone) {
    auto [f, kids] = folder({1, 1}, true);
    auto lone = add_file("/lone");
    auto waiting = add_file("/waiting");
    run_to(lone, RunOutcome::Finished);
    run_to(kids[0], network_run);
    take_id(kids[1]);
    auto before = observer_->count();
    q_->clear_finished();
    // Clearing sends no report, so an observer does not learn from on_change that items are gone.
    EXPECT_EQ(observer_->count(), before);
    std::vector<ItemId> ids;
    for (auto& i : q_->items()) ids.push_back(i.id);
    // Just the finished item without a parent was removed; the failed child remains because its
    // folder has not settled.
    EXPECT_EQ(ids, (std::vector<ItemId>{f, kids[0], kids[1], waiting}));

    q_->finish(kids[1], RunOutcome::Finished);
    EXPECT_EQ(item(f).state, TransferState::failed("partial", "1 of 2 files failed"));
    // The folder has settled now, so it goes together with its children, and the queued item is
    // left.
    q_->clear_finished();
    ASSERT_EQ(q_->items().size(), 1u);
    EXPECT_EQ(q_->items()[0].id, waiting);
}

TEST_F(TransferQueueTest, ResumingASettledFolder) {
    // All children done or skipped: the folder keeps its settled state instead of hanging running.
    auto [f, kids] = folder({1, 1}, true);
    run_to(kids[0], RunOutcome::Finished);
    run_to(kids[1], RunOutcome::Skipped);
    // Neither child is to run again, so no later finish would settle the folder if this put it
    // back to running.
    q_->resume(f);
    EXPECT_EQ(kind(f), Kind::Done);

    // A failed child runs again with the folder, which settles when it ends.
    auto [g, gk] = folder({1, 1}, true);
    run_to(gk[0], RunOutcome::Finished);
    run_to(gk[1], network_run);
    // Puts the failed child back in the queue and leaves the finished one alone, so a single
    // further run settles the folder.
    q_->resume(g);
    EXPECT_EQ(item(g).state, TransferState::running());
    run_to(gk[1], RunOutcome::Finished);
    EXPECT_EQ(kind(g), Kind::Done);

    // Resuming only the failed child brings the folder back to following it.
    auto [h, hk] = folder({1}, true);
    run_to(hk[0], network_run);
    EXPECT_EQ(kind(h), Kind::Failed);
    q_->resume(hk[0]);
    EXPECT_EQ(kind(h), Kind::Running);
    run_to(hk[0], RunOutcome::Finished);
    EXPECT_EQ(kind(h), Kind::Done);
}

TEST_F(TransferQueueTest, MeterThrottlesAndMeasures) {
    auto [f, kids] = folder({1000, std::nullopt}, true);
    auto id = kids[0];
    take_id(id);
    // The 400 is the offset of a resumed file: it is added to the done bytes but left out of the
    // speed.
    Meter m(*q_, id, 400);
    auto at = [&](std::int64_t ms, std::uint64_t done, bool force = false) {
        clock_->store(ms);
        m.report(done, force);
    };
    auto before = observer_->count();
    at(50, 100);  // under 100 ms since the meter started: dropped
    EXPECT_EQ(observer_->count(), before);
    EXPECT_EQ(item(id).done_bytes, 0u);
    at(125, 125);
    EXPECT_EQ(item(id).done_bytes, 525u);
    // 125 bytes in 125 ms are 1000 bytes per second, while the done bytes are 400 + 125 = 525.
    EXPECT_EQ(item(id).bytes_per_second, 1000u);
    EXPECT_EQ(item(f).done_bytes, 525u);  // rolled up into the folder
    EXPECT_EQ(observer_->last().item.id, f);
    at(175, 200);  // 50 ms later: dropped
    EXPECT_EQ(item(id).done_bytes, 525u);
    at(175, 200, true);  // forced: always goes through
    EXPECT_EQ(item(id).done_bytes, 600u);
    // 200 bytes in 175 ms give 1142.86, cut to 1142. The window still starts at 0, since neither
    // the dropped report nor the one at 125 ms restarted it.
    EXPECT_EQ(item(id).bytes_per_second, 1142u);
    at(4000, 4000);  // 4000 bytes over 4 s; the window is over and starts again here
    EXPECT_EQ(item(id).bytes_per_second, 1000u);
    at(4100, 4000);  // nothing moved since the window began: the last speed stays
    EXPECT_EQ(item(id).bytes_per_second, 1000u);
    EXPECT_EQ(item(id).done_bytes, 4400u);
    at(4250, 4400);
    // Measured from the window that began at 4000 ms with 4000 bytes: 400 bytes in 250 ms are 1600
    // per second.
    EXPECT_EQ(item(id).bytes_per_second, 1600u);

    q_->finish(id, RunOutcome::Finished);
    before = observer_->count();
    // Even a forced report is ignored once the item has finished. Otherwise a late one would bring
    // back a speed on an item that no longer moves.
    at(9000, 9999, true);  // after the run was recorded
    EXPECT_EQ(observer_->count(), before);
    EXPECT_EQ(item(id).bytes_per_second, 0u);
}

TEST_F(TransferQueueTest, LocalPathsBeingWrittenAreClaimedOnce) {
    auto claim = q_->claim_path("/tmp/olvex-q/a.bin");
    ASSERT_TRUE(claim);
    // Paths are compared in normalized form, so ./a.bin and x/../a.bin both meet the claim on
    // a.bin.
    EXPECT_TRUE(q_->path_in_use("/tmp/olvex-q/./a.bin"));
    EXPECT_FALSE(q_->claim_path("/tmp/olvex-q/x/../a.bin"));
    EXPECT_TRUE(q_->claim_path("/tmp/olvex-q/b.bin"));  // dropped at once, so it is free again
    EXPECT_FALSE(q_->path_in_use("/tmp/olvex-q/b.bin"));
    auto moved = std::move(*claim);
    // Destroying the moved-from claim must not free the path, as the claim now belongs to moved.
    claim.reset();
    EXPECT_TRUE(q_->path_in_use("/tmp/olvex-q/a.bin"));
    // Frees the path before moved goes out of scope, which lets the same path be claimed again
    // below.
    moved.release();
    EXPECT_FALSE(q_->path_in_use("/tmp/olvex-q/a.bin"));
    EXPECT_TRUE(q_->claim_path("/tmp/olvex-q/a.bin"));
    EXPECT_EQ(path_busy("/tmp/olvex-q/a.bin"), Error(ErrorKind::AlreadyExists, "another transfer is writing /tmp/olvex-q/a.bin"));
}

TEST(TransferJobTest, DebugFormHidesTheSecret) {
    std::ostringstream text;
    text << Taken{make_job("/r/a", "/tmp/a", TransferDirection::Upload, Collision::Skip), nullptr, 7, true};
    EXPECT_TRUE(text.str().find("not-a-secret") == std::string::npos);
    // Finding the remote path shows that the job really was printed; an empty text would pass the
    // check above as well.
    EXPECT_TRUE(text.str().find("/r/a") != std::string::npos);
}

TEST(LatestSnapshotsTest, KeepsTheNewestAndDropsStaleCopiesAfterADrain) {
    LatestSnapshots latest;
    auto snap = [](ItemId id, std::uint64_t seq, TransferState s) {
        ItemSnapshot out;
        out.item.id = id;
        out.item.state = std::move(s);
        out.seq = seq;
        return out;
    };
    EXPECT_TRUE(latest.offer(snap(1, 5, TransferState::done())));
    // For id 1, sequence 4 is older than the 5 already held, so the copy is refused. Sequence
    // numbers are compared per id, which is why 3 is still accepted for id 2.
    EXPECT_FALSE(latest.offer(snap(1, 4, TransferState::running())));
    EXPECT_TRUE(latest.offer(snap(2, 3, TransferState::queued())));
    auto out = latest.drain();
    ASSERT_EQ(out.size(), 2u);
    // Ordered by sequence number and not by the order of the offers: id 2 has 3, id 1 has 5.
    EXPECT_EQ(out[0].item.id, 2u);  // oldest change first
    EXPECT_EQ(out[1].item.state, TransferState::done());
    EXPECT_TRUE(latest.empty());
    // The drain empties the pending copies but the newest number per id is remembered, so 4 is
    // still stale for id 1 and 6 is new.
    EXPECT_FALSE(latest.offer(snap(1, 4, TransferState::running())));
    EXPECT_TRUE(latest.offer(snap(1, 6, TransferState::paused())));
}

// Many threads finish the children of one folder at once. Their copies reach the observer in any
// order, but the newest one per id is always the state a fresh listing shows.
TEST_F(TransferQueueTest, NewestStateWinsUnderConcurrentFinishes) {
    constexpr int kids = 200;
    std::vector<std::optional<std::uint64_t>> sizes(kids, 10);
    auto made = folder(sizes, true);
    // Copied into named variables because a lambda could not capture structured bindings before
    // C++20.
    const ItemId f = made.first;
    const std::vector<ItemId> ids = made.second;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            // Each thread takes every fourth index from its own start, so the four share the 200
            // children without overlap. The children are finished without being taken first.
            for (int i = t; i < kids; i += 4) {
                q_->update(ids[i], [](TransferItem& it, Job&) { it.done_bytes = 10; });
                q_->finish(ids[i], RunOutcome::Finished);
            }
        });
    // All threads must be done before the checks, so that the last reports have arrived and the
    // listing no longer changes.
    for (auto& t : threads) t.join();
    EXPECT_EQ(kind(f), Kind::Done);
    EXPECT_EQ(item(f).done_bytes, 10u * kids);
    auto latest = observer_->latest();
    // Comparing both item and seq shows that the highest numbered copy the observer got is the
    // queue's current state, for the folder as well as for the children.
    for (const auto& s : q_->snapshots()) {
        SCOPED_TRACE(s.item.id);
        ASSERT_TRUE(latest.count(s.item.id));
        EXPECT_EQ(latest.at(s.item.id).item, s.item);
        EXPECT_EQ(latest.at(s.item.id).seq, s.seq);
    }
}

}  // namespace
}  // namespace olvex::transfer
