/*
 * Checks how a worker runs single transfers against a fake remote: when it retries, where a retry
 * starts in the file, how long a session is kept and which files a cancel removes. The tests
 * inject errors or cuts, queue an item, wait for its final state and then read what the fake
 * recorded: connects, closes, transfer offsets and back-off sleeps. Sleeps go through the harness,
 * which can hold them so that a test acts during the back-off. Where a test depends on two items
 * sharing a session, it sets one worker.
 */
#include <gtest/gtest.h>

#include "tests/fake/engine_harness.hpp"

namespace olvex::transfer {
namespace {

using test::EngineHarness;
using test::read_file;
using test::write_file;
namespace fs = std::filesystem;
using std::chrono::seconds;

// Builds repeatable content in which a misplaced piece shows. The letters advance by 5 (31 modulo
// 26), with one extra step every 7 bytes: bytes(8) is "afkpuzek", where the last letter would be
// "j" without i / 7. The pattern repeats after 182 bytes, and 100000, where the tests cut, is not
// a multiple of that.
std::string bytes(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 31 + i / 7) % 26);
    return s;
}

TEST(TransferWorkerTest, LostConnectionsAreRetriedAfter1_2And4Seconds) {
    EngineHarness h({.workers = 1});
    h.remote->add_file("/f", "data");
    // Four failures are exactly one first run and three retries. They are then used up, so the
    // second download below meets a working server.
    h.remote->fail("stat", ErrorKind::Network, 0, 4);
    auto item = h.wait_finished(h.download("/f", h.local() / "f", Collision::Overwrite));
    EXPECT_EQ(item.state, TransferState::failed("network", "injected network on stat"));
    // The fourth failure is final, so no sleep follows it.
    EXPECT_EQ(h.sleeps(), (std::vector<Clock::duration>{seconds(1), seconds(2), seconds(4)}));
    EXPECT_EQ(h.remote->connects(), 4) << "each retry runs on a fresh session";
    EXPECT_EQ(h.remote->closes(), 0) << "a lost session is dropped, not closed";

    // The session of the last attempt stays and serves the next item of the same site.
    auto next = h.wait_finished(h.download("/f", h.local() / "g", Collision::Overwrite));
    EXPECT_EQ(next.state.kind, TransferState::Kind::Done);
    EXPECT_EQ(h.remote->connects(), 4);
}

TEST(TransferWorkerTest, ACutTransferResumesOnAFreshSession) {
    for (auto direction : {TransferDirection::Download, TransferDirection::Upload}) {
        SCOPED_TRACE(direction_name(direction));
        EngineHarness h;
        // The length is 327803 bytes. Two cuts of 100000 bytes each leave 127803 for the third
        // run, so the file is complete only if the three pieces join without a gap or an overlap.
        const std::string source = bytes(5 * 65536 + 123);
        h.remote->cut_transfers_after(100000, 2);
        ItemId id;
        if (direction == TransferDirection::Download) {
            h.remote->add_file("/f", source);
            // With Rename, a retry finds a file already at the target, but it is the item's own
            // partial file. The run must continue it and not move to a numbered name.
            id = h.download("/f", h.local() / "f", Collision::Rename);
        } else {
            write_file(h.local() / "f", source);
            id = h.upload(h.local() / "f", "/f", Collision::Rename);
        }
        auto item = h.wait_finished(id);
        EXPECT_EQ(item.state.kind, TransferState::Kind::Done) << item.state;
        const auto got = direction == TransferDirection::Download ? read_file(h.local() / "f") : h.remote->node("/f")->data;
        EXPECT_TRUE(got == source);
        std::vector<std::uint64_t> offsets;
        for (auto& t : h.remote->transfers()) offsets.push_back(t.offset);
        EXPECT_EQ(offsets, (std::vector<std::uint64_t>{0, 100000, 200000}));
        // The first session and one for each of the two cuts, since a cut session is not used
        // again.
        EXPECT_EQ(h.remote->connects(), 3);
        EXPECT_EQ(h.sleeps(), (std::vector<Clock::duration>{seconds(1), seconds(2)}));
    }
}

// A retry after a lost connection meets a server that will not continue the file: the item's own
// partial file is started over, but a file the user asked to resume is never replaced.
TEST(TransferWorkerTest, ARetryTheServerWillNotResumeStartsOverWherePolicyAllows) {
    struct Case {
        std::string_view name;
        TransferDirection direction;
        Collision collision;
        bool done;
    };
    using D = TransferDirection;
    const Case cases[] = {
        {"download overwrite", D::Download, Collision::Overwrite, true},
        {"download rename", D::Download, Collision::Rename, true},
        {"download resume", D::Download, Collision::Resume, false},
        {"upload overwrite", D::Upload, Collision::Overwrite, true},
        {"upload skip", D::Upload, Collision::Skip, true},
        {"upload resume", D::Upload, Collision::Resume, false},
    };
    const std::string source = bytes(3 * 65536 + 5);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EngineHarness h;
        h.remote->cut_transfers_after(100000);
        // The first run starts at 0 and needs no resume, so the refusal is met only by the retry.
        h.remote->refuse_resume(true);
        ItemId id;
        if (c.direction == D::Download) {
            h.remote->add_file("/f", source);
            id = h.download("/f", h.local() / "f", c.collision);
        } else {
            write_file(h.local() / "f", source);
            id = h.upload(h.local() / "f", "/f", c.collision);
        }
        auto item = h.wait_finished(id);
        std::vector<std::uint64_t> offsets;
        for (auto& t : h.remote->transfers()) offsets.push_back(t.offset);
        const auto got = c.direction == D::Download ? read_file(h.local() / "f") : h.remote->node("/f")->data;
        EXPECT_EQ(h.sleeps().size(), 1u) << "one retry after the cut";
        if (c.done) {
            EXPECT_EQ(item.state.kind, TransferState::Kind::Done) << item.state;
            EXPECT_TRUE(got == source);
            // The count starts again along with the file. If the 100000 bytes of the first run
            // were kept, the total would be 296613 in place of 196613.
            EXPECT_EQ(item.done_bytes, source.size());
            // The retry asks for offset 100000, is refused and starts at 0 within the same run,
            // which is why only one sleep was recorded above.
            EXPECT_EQ(offsets, (std::vector<std::uint64_t>{0, 100000, 0}));
        } else {
            EXPECT_EQ(item.state, TransferState::failed("unsupported", "the server does not allow resuming: 451 "
                                                                       "Append/Restart not permitted"));
            EXPECT_TRUE(got == source.substr(0, 100000)) << "the partial file is left as it was";
            EXPECT_EQ(offsets, (std::vector<std::uint64_t>{0, 100000}));
        }
    }
}

// A run that fails before it opened its target must not turn a retry into appending to a file
// that is not its own.
TEST(TransferWorkerTest, ARetryNeverContinuesAFileTheItemDidNotWrite) {
    struct Case {
        std::string_view name;
        TransferDirection direction;
        Collision collision;
        TransferState::Kind state;
        std::string_view target_after;  // "source" or "user"
        bool numbered_copy;
    };
    using D = TransferDirection;
    const Case cases[] = {
        {"download overwrite", D::Download, Collision::Overwrite, TransferState::Kind::Done, "source", false},
        {"download skip", D::Download, Collision::Skip, TransferState::Kind::Skipped, "user", false},
        {"download rename", D::Download, Collision::Rename, TransferState::Kind::Done, "user", true},
        {"upload overwrite", D::Upload, Collision::Overwrite, TransferState::Kind::Done, "source", false},
        {"upload skip", D::Upload, Collision::Skip, TransferState::Kind::Skipped, "user", false},
        {"upload rename", D::Upload, Collision::Rename, TransferState::Kind::Done, "user", true},
    };
    // The user's content is the first 400 bytes of the source. A retry that wrongly continued at
    // 400 would produce the right file under overwrite, so comparing content is not enough and the
    // offsets are checked at the end.
    const std::string source = bytes(1000), user = bytes(400);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EngineHarness h;
        // The first run fails before it has looked at the target, so the retry has to apply the
        // collision policy as if it were the first run.
        h.remote->fail("connect", ErrorKind::Timeout);
        ItemId id;
        if (c.direction == D::Download) {
            h.remote->add_file("/r.txt", source);
            write_file(h.local() / "r.txt", user);
            id = h.download("/r.txt", h.local() / "r.txt", c.collision);
        } else {
            write_file(h.local() / "r.txt", source);
            h.remote->add_file("/r.txt", user);
            id = h.upload(h.local() / "r.txt", "/r.txt", c.collision);
        }
        auto item = h.wait_finished(id);
        EXPECT_EQ(item.state.kind, c.state) << item.state;
        // A connection attempt that fails is counted too: one timeout and one success.
        EXPECT_EQ(h.remote->connects(), 2);
        // Reads from the side that was written to. A missing remote file gives a text that equals
        // neither content, so the comparison fails instead of following a null node.
        auto read = [&](const std::string& name) {
            if (c.direction == D::Download) return read_file(h.local() / name);
            auto n = h.remote->node("/" + name);
            return n ? n->data : std::string("<absent>");
        };
        EXPECT_TRUE(read("r.txt") == (c.target_after == "source" ? source : user));
        if (c.numbered_copy) {
            EXPECT_TRUE(read("r (1).txt") == source);
        }
        for (auto& t : h.remote->transfers()) EXPECT_EQ(t.offset, 0u);
    }
}

TEST(TransferWorkerTest, OtherErrorsAreNotRetriedAndCloseTheSession) {
    EngineHarness h;
    // The folder exists, so the error is about the missing file alone.
    h.remote->add_dir("/d");
    auto item = h.wait_finished(h.download("/d/none", h.local() / "none", Collision::Overwrite));
    EXPECT_EQ(item.state.code, "not_found");
    EXPECT_TRUE(h.sleeps().empty());
    EXPECT_EQ(h.remote->connects(), 1);
    // The server answered and the connection still works, so the session is closed in the ordinary
    // way. A lost connection, by contrast, is dropped without a close.
    EXPECT_EQ(h.remote->closes(), 1);
}

TEST(TransferWorkerTest, SessionsAreReusedOnlyForTheSameSiteAndOptions) {
    EngineHarness h({.workers = 1});
    h.remote->add_file("/f", "x");
    for (int i = 0; i < 5; ++i)
        h.wait_finished(h.download("/f", h.local() / ("f" + std::to_string(i)), Collision::Overwrite));
    EXPECT_EQ(h.remote->connects(), 1);

    // Builds the job without queueing it, so that the password can be changed first. Path and site
    // stay the same, which leaves the options as the only reason to refuse the kept session.
    auto other = h.job(TransferDirection::Download, "/f", h.local() / "g", Collision::Overwrite);
    other.options.auth = Auth::password("another");
    auto item = h.wait_finished(h.queue.enqueue(other));
    EXPECT_EQ(item.state.kind, TransferState::Kind::Done);
    EXPECT_EQ(h.remote->connects(), 2);
    // The worker closes the old session when it opens one for the new options; the new session is
    // still open at this point.
    EXPECT_EQ(h.remote->closes(), 1);
}

TEST(TransferWorkerTest, ADeadCachedSessionCostsOneRetry) {
    EngineHarness h({.workers = 1});
    h.remote->add_file("/f", bytes(5000));
    h.wait_finished(h.download("/f", h.local() / "a", Collision::Overwrite));
    h.remote->fail("stat", ErrorKind::Network);  // the kept session turns out dead
    auto item = h.wait_finished(h.download("/f", h.local() / "b", Collision::Overwrite));
    EXPECT_EQ(item.state.kind, TransferState::Kind::Done);
    // The dead session counts as an ordinary lost connection: it is replaced after the first
    // back-off step of one second, and the item does not fail.
    EXPECT_EQ(h.remote->connects(), 2);
    EXPECT_EQ(h.sleeps(), (std::vector<Clock::duration>{seconds(1)}));
}

TEST(TransferWorkerTest, AnIdleWorkerClosesItsSession) {
    EngineHarness h({.workers = 1, .idle_close = std::chrono::milliseconds(20)});
    h.remote->add_file("/f", "x");
    h.wait_finished(h.download("/f", h.local() / "f", Collision::Overwrite));
    // The close comes some time after the item has finished, once the worker has been idle for 20
    // milliseconds, so it has to be waited for.
    EXPECT_TRUE(h.wait_until([&] { return h.remote->closes() == 1; }));
    EXPECT_EQ(h.remote->connects(), 1);
}

TEST(TransferWorkerTest, AWorkerSurvivesAThrowingItem) {
    EngineHarness h({.workers = 1});
    h.remote->add_file("/f", "x");
    // An exception of this kind ends the item as an internal error with the exception's text and
    // must not end the worker's thread. With a single worker, the second download could not finish
    // if it did.
    h.remote->throw_on("stat", "boom");
    auto bad = h.wait_finished(h.download("/f", h.local() / "a", Collision::Overwrite));
    EXPECT_EQ(bad.state, TransferState::failed("internal", "boom"));
    auto good = h.wait_finished(h.download("/f", h.local() / "b", Collision::Overwrite));
    EXPECT_EQ(good.state.kind, TransferState::Kind::Done);
    EXPECT_EQ(read_file(h.local() / "b"), "x");
}

TEST(TransferWorkerTest, PauseDuringTheBackOffEndsPausedWithoutAnotherRun) {
    EngineHarness h({.hold_sleeps = true});
    h.remote->add_file("/f", "x");
    h.remote->fail("stat", ErrorKind::Network);
    auto id = h.download("/f", h.local() / "f", Collision::Overwrite);
    // The recorded sleep shows that the first run has failed and the item is now held in its
    // back-off.
    ASSERT_TRUE(h.wait_until([&] { return h.sleeps().size() == 1; }));
    // The pause has to come before the release; in the other order the retry could start before it
    // is told to stop.
    h.queue.pause(id);
    h.release_sleeps();
    EXPECT_TRUE(h.wait_until([&] { return h.item(id)->state.kind == TransferState::Kind::Paused; }));
    EXPECT_EQ(h.remote->connects(), 1);
    EXPECT_EQ(h.remote->calls("download"), 0);
}

// What a cancel or a pause leaves behind: only a file that the item created goes.
TEST(TransferWorkerTest, CancelRemovesOnlyTheFileTheDownloadCreated) {
    // At 400 KiB and a pace of 4096 bytes a step, the transfer takes about a hundred steps, which
    // leaves time to act while it is running.
    const std::string source = bytes(400 * 1024);
    struct Case {
        std::string_view name;
        TransferDirection direction;
        Collision collision;
        bool existing;     // the target held the user's bytes before
        bool pause_first;  // pause, then cancel the paused item
        bool file_after;
    };
    using D = TransferDirection;
    const Case cases[] = {
        {"download of a new file", D::Download, Collision::Overwrite, false, false, false},
        {"download paused, then cancelled", D::Download, Collision::Overwrite, false, true, false},
        {"download resuming the user's file", D::Download, Collision::Resume, true, false, true},
        {"download overwriting the user's file", D::Download, Collision::Overwrite, true, false, true},
        {"upload", D::Upload, Collision::Overwrite, false, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every report counts: with the usual interval the first one could come near the end.
        test::HarnessOptions options;
        // Progress is reported without a minimum interval, so the wait for done_bytes below sees
        // the transfer early.
        options.timings.report_interval = std::chrono::milliseconds(0);
        EngineHarness h(options);
        h.remote->pace(4096, std::chrono::milliseconds(1));
        const fs::path local = h.local() / "f";
        ItemId id;
        if (c.direction == D::Download) {
            h.remote->add_file("/f", source);
            if (c.existing) write_file(local, "user");
            id = h.download("/f", local, c.collision);
        } else {
            write_file(local, source);
            id = h.upload(local, "/f", c.collision);
        }
        // More than two steps have been transferred, so the target has been opened and the cancel
        // falls in the middle of the data.
        ASSERT_TRUE(h.wait_until([&] { return h.item(id)->done_bytes > 8192; }));
        if (c.pause_first) {
            h.queue.pause(id);
            ASSERT_TRUE(h.wait_until([&] { return h.item(id)->state.kind == TransferState::Kind::Paused; }));
            EXPECT_TRUE(fs::exists(local)) << "a paused download keeps its partial file";
        }
        h.queue.cancel(id);
        EXPECT_TRUE(h.wait_until([&] { return h.item(id)->state.kind == TransferState::Kind::Cancelled; }));
        // The state can change before the file is removed, so the removal gets its own wait. For
        // an upload this path is the source, which must stay.
        EXPECT_TRUE(h.wait_until([&] { return fs::exists(local) == c.file_after; }));
        EXPECT_EQ(fs::exists(local), c.file_after);
    }
}

TEST(TransferWorkerTest, ACancelWhileConnectingRemovesNothing) {
    EngineHarness h({.hold_sleeps = true});
    h.remote->add_file("/f", "remote");
    write_file(h.local() / "f", "user");
    h.remote->fail("connect", ErrorKind::Network);
    auto id = h.download("/f", h.local() / "f", Collision::Overwrite);
    ASSERT_TRUE(h.wait_until([&] { return h.sleeps().size() == 1; }));
    // The failed connection means the download has not opened its target. The file there is still
    // the user's, and the cancel must leave its content alone as well as its name.
    h.queue.cancel(id);
    h.release_sleeps();
    auto item = h.wait_finished(id);
    EXPECT_EQ(item.state, TransferState::cancelled());
    EXPECT_EQ(read_file(h.local() / "f"), "user");
}

}  // namespace
}  // namespace olvex::transfer
