/*
 * Runs single-file uploads and downloads through the engine, with a fake remote on one side and
 * real local files on the other, and checks what each transfer leaves behind. A test sets up both
 * sides and the faults it wants first, since starting a transfer just returns an item id. It then
 * waits for that item to finish and compares its state, its byte counts and the files with what
 * the collision policy demands. Loops over cases build a new harness in each pass, so recorded
 * calls and transfers belong to that case alone.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "tests/fake/engine_harness.hpp"

namespace olvex::transfer {
namespace {

using test::EngineHarness;
using test::read_file;
using test::write_file;
namespace fs = std::filesystem;

// The i / 13 term makes the pattern repeat after 169 bytes instead of 26, so data resumed at a
// wrong offset is more likely to show. With seed 'a', index 1 gives 'h' and index 13 gives (91 +
// 1) % 26 = 14, which is 'o'. Another seed changes the byte at every index.
std::string bytes(std::size_t n, char seed = 'a') {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + (i * 7 + i / 13) % 26);
    return s;
}

std::string remote_data(EngineHarness& h, const std::string& path) {
    auto n = h.remote->node(path);
    return n ? n->data : "<absent>";
}

// Every collision policy in both directions, with the target absent, present, or partly there.
TEST(TransferJobTest, CollisionPoliciesInBothDirections) {
    const std::string source = bytes(1000);
    enum class Target { Absent, Unrelated, Partial, Whole };
    struct Case {
        std::string_view name;
        TransferDirection direction;
        Collision collision;
        Target target;
        TransferState::Kind state;
        std::string_view expected;  // target content afterwards: "source", "unrelated", "partial"
        std::optional<std::uint64_t> offset;  // of the one transfer; nothing: no transfer
    };
    using D = TransferDirection;
    using C = Collision;
    using K = TransferState::Kind;
    // A partial target of 400 bytes resumes at 400 and sends the other 600. One already as long as
    // the source leaves nothing to continue, so its transfer starts again at 0, not at 1000. Skip
    // holds back only when a target is there.
    const Case cases[] = {
        {"download absent, skip", D::Download, C::Skip, Target::Absent, K::Done, "source", 0},
        {"download overwrite", D::Download, C::Overwrite, Target::Unrelated, K::Done, "source", 0},
        {"download skip", D::Download, C::Skip, Target::Unrelated, K::Skipped, "unrelated", std::nullopt},
        {"download resume 400 of 1000", D::Download, C::Resume, Target::Partial, K::Done, "source", 400},
        {"download resume whole", D::Download, C::Resume, Target::Whole, K::Done, "source", 0},
        {"upload absent, skip", D::Upload, C::Skip, Target::Absent, K::Done, "source", 0},
        {"upload overwrite", D::Upload, C::Overwrite, Target::Unrelated, K::Done, "source", 0},
        {"upload skip", D::Upload, C::Skip, Target::Unrelated, K::Skipped, "unrelated", std::nullopt},
        {"upload resume 400 of 1000", D::Upload, C::Resume, Target::Partial, K::Done, "source", 400},
        {"upload resume whole", D::Upload, C::Resume, Target::Whole, K::Done, "source", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EngineHarness h;
        const fs::path local = h.local() / "file.bin";
        const std::string remote = "/data/file.bin";
        // Longer than the source, so an overwrite that did not truncate would leave 500 old bytes
        // behind and be caught.
        const std::string unrelated = bytes(1500, 'k');
        std::optional<std::string> target_content;
        if (c.target == Target::Unrelated) target_content = unrelated;
        if (c.target == Target::Partial) target_content = source.substr(0, 400);
        if (c.target == Target::Whole) target_content = source;
        ItemId id;
        if (c.direction == D::Download) {
            h.remote->add_file(remote, source, 1'600'000'000);
            if (target_content) write_file(local, *target_content);
            id = h.download(remote, local, c.collision);
        } else {
            write_file(local, source);
            h.remote->add_dir("/data");
            if (target_content) h.remote->add_file(remote, *target_content);
            id = h.upload(local, remote, c.collision);
        }
        auto item = h.wait_finished(id);
        EXPECT_EQ(item.state.kind, c.state) << item.state;
        const std::string after = c.direction == D::Download ? read_file(local) : remote_data(h, remote);
        const std::string want = c.expected == "source" ? source : c.expected == "unrelated" ? unrelated : "";
        // Compared outside EXPECT_EQ so that a mismatch prints a size and not up to 1500 bytes of
        // content.
        EXPECT_TRUE(after == want) << "target holds " << after.size() << " bytes";
        auto transfers = h.remote->transfers();
        if (c.offset) {
            ASSERT_EQ(transfers.size(), 1u);
            EXPECT_EQ(transfers[0].offset, *c.offset);
            EXPECT_EQ(item.done_bytes, source.size());
            EXPECT_EQ(item.total_bytes, source.size());
        } else {
            EXPECT_TRUE(transfers.empty());
            EXPECT_FALSE(item.total_bytes) << "a skipped item publishes no size";
        }
    }
}

TEST(TransferJobTest, ResumedDownloadShowsItsOffsetBeforeAnyProgress) {
    EngineHarness h;
    h.remote->add_file("/f", bytes(1000));
    write_file(h.local() / "f", bytes(1000).substr(0, 400));
    auto id = h.download("/f", h.local() / "f", Collision::Resume);
    h.wait_finished(id);
    // The first report after the target was opened carries the offset and the size.
    bool seen = false;
    // Reports without a size are passed over, and the loop stops at the first that has one,
    // because later ones may count past 400.
    for (const auto& s : h.observer->all())
        if (s.item.id == id && s.item.total_bytes) {
            EXPECT_EQ(s.item.done_bytes, 400u);
            EXPECT_EQ(*s.item.total_bytes, 1000u);
            seen = true;
            break;
        }
    EXPECT_TRUE(seen);
}

// Numbers are tried upward from 1 until one is free, and the finished item must carry the path
// that was really written, not the one asked for.
TEST(TransferJobTest, RenamePicksTheNextFreeNumberedName) {
    EngineHarness h;
    const std::string source = bytes(300);
    // Download: report.pdf and report (1).pdf exist locally.
    h.remote->add_file("/report.pdf", source);
    write_file(h.local() / "report.pdf", "mine");
    write_file(h.local() / "report (1).pdf", "mine too");
    auto down = h.wait_finished(h.download("/report.pdf", h.local() / "report.pdf", Collision::Rename));
    EXPECT_EQ(down.state.kind, TransferState::Kind::Done);
    EXPECT_EQ(down.local, (h.local() / "report (2).pdf").string());
    EXPECT_EQ(read_file(h.local() / "report (2).pdf"), source);
    EXPECT_EQ(read_file(h.local() / "report.pdf"), "mine");
    EXPECT_EQ(read_file(h.local() / "report (1).pdf"), "mine too");

    // Upload: /data/a.txt and /data/a (1).txt exist remotely.
    write_file(h.local() / "a.txt", source);
    h.remote->add_file("/data/a.txt", "theirs");
    h.remote->add_file("/data/a (1).txt", "theirs too");
    auto up = h.wait_finished(h.upload(h.local() / "a.txt", "/data/a.txt", Collision::Rename));
    EXPECT_EQ(up.state.kind, TransferState::Kind::Done);
    EXPECT_EQ(up.remote, "/data/a (2).txt");
    EXPECT_EQ(remote_data(h, "/data/a (2).txt"), source);
    EXPECT_EQ(remote_data(h, "/data/a.txt"), "theirs");
}

// The search for a name ends at 9999 and the loops fill every number up to it. With a higher limit
// in the engine, 10000 would be free and this test would fail.
TEST(TransferJobTest, RenameWithEveryNumberTakenFailsAndTouchesNothing) {
    EngineHarness h;
    write_file(h.local() / "a.txt", "new");
    h.remote->add_file("/d/a.txt", "old");
    for (std::uint32_t n = 1; n <= 9999; ++n) h.remote->add_file("/d/" + numbered("a.txt", n), "");
    auto up = h.wait_finished(h.upload(h.local() / "a.txt", "/d/a.txt", Collision::Rename));
    EXPECT_EQ(up.state, TransferState::failed("already_exists", "no free name next to /d/a.txt"));
    EXPECT_EQ(remote_data(h, "/d/a.txt"), "old");

    const fs::path folder = h.local() / "down";
    fs::create_directories(folder);
    write_file(folder / "b.bin", "old");
    for (std::uint32_t n = 1; n <= 9999; ++n) write_file(folder / numbered("b.bin", n), "");
    h.remote->add_file("/b.bin", "remote");
    auto down = h.wait_finished(h.download("/b.bin", folder / "b.bin", Collision::Rename));
    EXPECT_EQ(down.state,
              TransferState::failed("already_exists", "no free name next to " + (folder / "b.bin").string()));
    EXPECT_EQ(read_file(folder / "b.bin"), "old");
}

TEST(TransferJobTest, RenamedTargetIsWhatALaterResumeContinues) {
    EngineHarness h;
    const std::string source = bytes(64 * 1024);
    h.remote->add_file("/big", source);
    write_file(h.local() / "big", "user's own");
    // The item fails in two steps: the first run is cut after 10000 of 65536 bytes, then the
    // connect for the automatic retry gets an error that ends the item.
    h.remote->cut_transfers_after(10000);
    h.remote->fail("connect", ErrorKind::AuthFailed, 1, 1);  // the retry's connect fails for good
    auto id = h.download("/big", h.local() / "big", Collision::Rename);
    auto failed = h.wait_finished(id);
    ASSERT_EQ(failed.state.kind, TransferState::Kind::Failed) << failed.state;
    EXPECT_EQ(read_file(h.local() / "big (1)").size(), 10000u);
    // Resuming the same id must go on with big (1). Choosing a name anew would find big and big
    // (1) both taken and start big (2).
    h.queue.resume(id);
    auto done = h.wait_finished(id);
    EXPECT_EQ(done.state.kind, TransferState::Kind::Done) << done.state;
    EXPECT_EQ(read_file(h.local() / "big (1)"), source);
    EXPECT_EQ(read_file(h.local() / "big"), "user's own");
    EXPECT_FALSE(fs::exists(h.local() / "big (2)"));
    // The last transfer is the resumed one; offset 10000 shows that the bytes already on disk were
    // kept.
    EXPECT_EQ(h.remote->transfers().back().offset, 10000u);
}

TEST(TransferJobTest, ResumedTransferWithAWrongFinalSizeFails) {
    for (auto direction : {TransferDirection::Download, TransferDirection::Upload}) {
        SCOPED_TRACE(direction_name(direction));
        EngineHarness h;
        const std::string source = bytes(1000);
        // After the 400 bytes already there, 590 of the remaining 600 arrive and the file ends at
        // 990, so the final size is the only sign of the loss.
        h.remote->drop_tail(10);  // a server that loses the end and says nothing
        ItemId id;
        if (direction == TransferDirection::Download) {
            h.remote->add_file("/f", source);
            write_file(h.local() / "f", source.substr(0, 400));
            id = h.download("/f", h.local() / "f", Collision::Resume);
        } else {
            write_file(h.local() / "f", source);
            h.remote->add_file("/f", source.substr(0, 400));
            id = h.upload(h.local() / "f", "/f", Collision::Resume);
        }
        auto item = h.wait_finished(id);
        EXPECT_EQ(item.state.kind, TransferState::Kind::Failed);
        EXPECT_EQ(item.state.code, "protocol") << item.state;
    }
}

TEST(TransferJobTest, DownloadCreatesMissingFoldersAndCopiesTheTime) {
    EngineHarness h;
    h.remote->add_file("/f", "abc", 1'500'000'000);
    h.remote->add_file("/g", "def");
    const fs::path deep = h.local() / "x" / "y" / "f";
    auto a = h.wait_finished(h.download("/f", deep, Collision::Rename));
    auto b = h.wait_finished(h.download("/g", h.local() / "g", Collision::Rename));
    EXPECT_EQ(a.state.kind, TransferState::Kind::Done);
    EXPECT_EQ(b.state.kind, TransferState::Kind::Done);
    EXPECT_EQ(read_file(deep), "abc");
    struct stat st {};
    ASSERT_EQ(::stat(deep.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1'500'000'000);
    // The umask can only be read by setting it, so it is set to 0 and put back at once. With a
    // mask of 022 the expected mode is 0666 & ~022 = 0644.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
}

TEST(TransferJobTest, UploadSendsTheLocalTimeUnlessBefore1970) {
    EngineHarness h;
    h.remote->add_dir("/d");
    write_file(h.local() / "new", "n");
    write_file(h.local() / "old", "o");
    struct timespec times[2] = {{0, UTIME_OMIT}, {1'700'000'000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (h.local() / "new").c_str(), times, 0), 0);
    times[1].tv_sec = -86400;
    ASSERT_EQ(::utimensat(AT_FDCWD, (h.local() / "old").c_str(), times, 0), 0);
    h.wait_finished(h.upload(h.local() / "new", "/d/new", Collision::Overwrite));
    h.wait_finished(h.upload(h.local() / "old", "/d/old", Collision::Overwrite));
    auto set = h.remote->mtimes_set();
    // Both files were uploaded, so a single recorded time means the negative one was left out, not
    // sent as 0 or as a wrapped value.
    ASSERT_EQ(set.size(), 1u);
    EXPECT_EQ(set[0], std::make_pair(std::string("/d/new"), std::int64_t{1'700'000'000}));
}

TEST(TransferJobTest, AFailingTimeCopyDoesNotFailTheUpload) {
    EngineHarness h;
    h.remote->add_dir("/d");
    write_file(h.local() / "f", "x");
    // A server that cannot set times must cost only the time, never the uploaded file, so the item
    // still ends Done.
    h.remote->fail("set_mtime", ErrorKind::Unsupported);
    auto item = h.wait_finished(h.upload(h.local() / "f", "/d/f", Collision::Overwrite));
    EXPECT_EQ(item.state.kind, TransferState::Kind::Done);
}

TEST(TransferJobTest, UploadOfAMissingLocalFileFailsWithReading) {
    EngineHarness h;
    auto item = h.wait_finished(h.upload(h.local() / "none", "/none", Collision::Overwrite));
    EXPECT_EQ(item.state.code, "io");
    // Only the start is compared; the text after the last colon is the reason for the failure,
    // whose wording is not fixed here.
    EXPECT_TRUE(item.state.message.starts_with("reading " + (h.local() / "none").string() + ": "))
        << item.state.message;
    // The missing source is noticed before a connection is opened.
    EXPECT_EQ(h.remote->connects(), 0);
}

TEST(TransferJobTest, LineBreaksNeverReachAnFtpCommand) {
    for (auto protocol : {Protocol::Ftp, Protocol::Sftp}) {
        SCOPED_TRACE(protocol_name(protocol));
        EngineHarness h({.protocol = protocol});
        h.remote->add_dir("/d");
        write_file(h.local() / "f", "x");
        // FTP commands are lines ended by CR LF, so this name would end its own command and turn
        // the rest into a second one. SFTP sends names as length-prefixed strings, where the same
        // bytes are just part of the name.
        auto item = h.wait_finished(h.upload(h.local() / "f", "/d/a\r\nDELE x", Collision::Overwrite));
        if (protocol == Protocol::Ftp) {
            EXPECT_EQ(item.state.code, "invalid_path");
            EXPECT_EQ(h.remote->calls("upload") + h.remote->calls("stat"), 0);
        } else {
            EXPECT_EQ(item.state.kind, TransferState::Kind::Done);
        }
    }
}

// Two items with one local target: each gets a file of its own, both whole.
TEST(TransferJobTest, SameTargetDownloadsNeverShareAFile) {
    EngineHarness h;
    const std::string a = bytes(200 * 1024, 'a'), b = bytes(200 * 1024, 'q');
    h.remote->add_file("/one/r.bin", a);
    h.remote->add_file("/two/r.bin", b);
    // At 4096 bytes a step each 200 KiB file takes 50 steps, which gives the two downloads time to
    // overlap.
    h.remote->pace(4096, std::chrono::microseconds(200));
    auto ia = h.download("/one/r.bin", h.local() / "r.bin", Collision::Rename);
    auto ib = h.download("/two/r.bin", h.local() / "r.bin", Collision::Rename);
    auto x = h.wait_finished(ia), y = h.wait_finished(ib);
    ASSERT_EQ(x.state.kind, TransferState::Kind::Done);
    ASSERT_EQ(y.state.kind, TransferState::Kind::Done);
    // Neither target exists when the downloads are queued, so a look at the disk at that moment
    // would give both items r.bin.
    EXPECT_NE(x.local, y.local);
    EXPECT_EQ(read_file(x.local), a);
    EXPECT_EQ(read_file(y.local), b);

    // Under overwrite, the second writer of a path being written is refused.
    auto o1 = h.download("/one/r.bin", h.local() / "o.bin", Collision::Overwrite);
    auto o2 = h.download("/two/r.bin", h.local() / "o.bin", Collision::Overwrite);
    auto p = h.wait_finished(o1), q = h.wait_finished(o2);
    // Comparing two booleans with != is an exclusive or: true when exactly one was refused, false
    // for neither or both.
    const bool one_refused = (p.state.code == "already_exists") != (q.state.code == "already_exists");
    const bool both_done = p.state.kind == TransferState::Kind::Done && q.state.kind == TransferState::Kind::Done;
    // Timing decides the outcome. If the runs overlap, one is refused; if one ends before the
    // other starts, both finish and the later content stays.
    EXPECT_TRUE(one_refused || both_done) << p.state << " / " << q.state;
    if (one_refused) {
        const auto& refused = p.state.code == "already_exists" ? p : q;
        EXPECT_EQ(refused.state.message, "another transfer is writing " + (h.local() / "o.bin").string());
    }
    const auto content = read_file(h.local() / "o.bin");
    // Either whole file will do, but a mix of the two would equal neither.
    EXPECT_TRUE(content == a || content == b);
}

}  // namespace
}  // namespace olvex::transfer
