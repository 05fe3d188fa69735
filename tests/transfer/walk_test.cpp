/*
 * Runs folder downloads and uploads through the engine against a fake remote whose tree, errors
 * and pace the tests set. Queueing a folder gives one id; the walk lists the source, makes folders
 * on the other side and queues the files as items whose parent is that id. The tests wait for the
 * folder item to finish, then compare its state, its children, the resulting tree and the number
 * of remote calls. The remote is set up before queueing, because work goes on in the background
 * from then on. Later tests interrupt a running walk and resume it.
 */
#include <algorithm>
#include <random>
#include <set>

#include <gtest/gtest.h>

#include "tests/fake/engine_harness.hpp"

namespace olvex::transfer {
namespace {

using test::EngineHarness;
using test::read_file;
using test::write_file;
namespace fs = std::filesystem;
using Kind = TransferState::Kind;

// Builds repeatable file content that differs by seed, so mixed-up files show. For bytes(3, 1) the
// sums are 7, 20 and 33, which modulo 26 give 7, 20 and 7, hence "huh". The i / 11 term moves the
// pattern on by one letter every 11 bytes, so lost or shifted bytes show as well.
std::string bytes(std::size_t n, std::size_t seed) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 13 + seed * 7 + i / 11) % 26);
    return s;
}

// Every regular file under `root`, relative path to content.
std::map<std::string, std::string> local_tree(const fs::path& root) {
    std::map<std::string, std::string> out;
    // Folders are entered but not recorded, so a test that cares about an empty folder has to look
    // for it separately. The map sorts by path, which makes comparisons independent of the order
    // in which the disk returns entries.
    for (auto& e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file()) out[fs::relative(e.path(), root).string()] = read_file(e.path());
    return out;
}

// Filters a listing of the queue by parent id. Files from deeper folders count too, because the
// walk gives them the top folder as parent and makes no items for subfolders. The result is a copy
// taken at one moment; while a walk runs, the next call can return more.
std::vector<TransferItem> children_of(EngineHarness& h, ItemId parent) {
    std::vector<TransferItem> out;
    for (auto& i : h.queue.items())
        if (i.parent_id == parent) out.push_back(i);
    return out;
}

TEST(TransferWalkTest, DownloadWalkQueuesFilesAndCreatesFolders) {
    EngineHarness h;
    h.remote->add_file("/src/a.txt", "A");
    h.remote->add_file("/src/sub/b.txt", "BB");
    h.remote->add_file("/src/sub/deeper/c:d.txt", "CCC");
    h.remote->add_dir("/src/empty");
    h.remote->add_node("/src/link", {EntryKind::Symlink, {}, {}});
    auto id = h.download("/src", h.local() / "dst", Collision::Overwrite);
    auto folder = h.wait_finished(id);
    EXPECT_EQ(folder.state, TransferState::done());
    EXPECT_TRUE(folder.is_folder);
    // The sizes of the three files add up: 1 + 2 + 3 = 6. The link and the empty folder add
    // nothing.
    EXPECT_EQ(folder.total_bytes, 6u);
    EXPECT_EQ(folder.done_bytes, 6u);
    EXPECT_EQ(children_of(h, id).size(), 3u);
    // The colon in "c:d.txt" becomes an underscore in the local name, while the remote file keeps
    // its own name.
    EXPECT_EQ(local_tree(h.local() / "dst"), (std::map<std::string, std::string>{
                                                 {"a.txt", "A"}, {"sub/b.txt", "BB"}, {"sub/deeper/c_d.txt", "CCC"}}));
    EXPECT_TRUE(fs::is_directory(h.local() / "dst" / "empty"));
    EXPECT_FALSE(fs::exists(h.local() / "dst" / "link"));

    // isFolder is told before any child exists.
    for (const auto& s : h.observer->all()) {
        // The reports are read in the order they were told. The loop ends at the first one that
        // marks the folder, so a child met before that point is out of order.
        if (s.item.parent_id == id) FAIL() << "a child was told before the folder was marked";
        if (s.item.id == id && s.item.is_folder) break;
    }
}

TEST(TransferWalkTest, ADownloadEntersAFolderOnceThroughALinkShownAsAFolder) {
    EngineHarness h;
    h.remote->add_file("/src/a.txt", "A");
    // The link sits inside the folder it points to. A walk that went by path alone would go on to
    // /src/sub/here/here and so on, so it has to recognise the folder by its identity.
    h.remote->add_file("/src/sub/b.txt", "BB");
    // pyftpdlib shows a link to "." as a folder, with the identity of the folder it is in.
    h.remote->add_folder_link("/src/sub/here", "/src/sub");
    auto id = h.download("/src", h.local() / "dst", Collision::Overwrite);
    auto folder = h.wait_finished(id);
    EXPECT_EQ(folder.state, TransferState::done());
    EXPECT_EQ(local_tree(h.local() / "dst"), (std::map<std::string, std::string>{{"a.txt", "A"}, {"sub/b.txt", "BB"}}));
    EXPECT_FALSE(fs::exists(h.local() / "dst" / "sub" / "here"));
    // One listing for /src and one for /src/sub; the link is dropped before it is listed or made
    // locally.
    EXPECT_EQ(h.remote->calls("list"), 2);
}

TEST(TransferWalkTest, ADownloadOfATreeWithoutEndStopsAtTheFolderBudget) {
    test::HarnessOptions o;
    // 64 * 1024 is the 65536 named in the expected message. The limit is on the bytes of folder
    // paths still waiting to be listed, so a tree that keeps growing ends in an error instead of
    // using up memory.
    o.waiting_folder_bytes = 64 * 1024;
    EngineHarness h(o);
    h.remote->add_dir("/top");
    h.remote->endless_tree("/top", 100);
    auto folder = h.wait_finished(h.download("/top", h.local() / "top", Collision::Overwrite));
    EXPECT_EQ(folder.state, TransferState::failed("protocol", "the folder tree is too large (more than 65536 bytes "
                                                              "of folder paths waiting)"));
    // A hundred folders a level fill the budget within a few levels.
    EXPECT_LE(h.remote->calls("list"), 10);
}

TEST(TransferWalkTest, AnEmptyFolderIsDone) {
    EngineHarness h;
    h.remote->add_dir("/e");
    auto folder = h.wait_finished(h.download("/e", h.local() / "e", Collision::Overwrite));
    EXPECT_EQ(folder.state, TransferState::done());
    EXPECT_TRUE(fs::is_directory(h.local() / "e"));
}

TEST(TransferWalkTest, HostileNamesWriteNothingOutsideTheTarget) {
    EngineHarness h;
    // The one ordinary name, which shows that the walk carries on past the names it refuses. The
    // next two files exist so that a path built from a bad name would really fetch something and
    // leave a trace, rather than end in a plain "not found".
    h.remote->add_file("/srv/ok.txt", "ok");
    h.remote->add_file("/etc/passwd", "root");  // what "/etc/passwd" would fetch
    h.remote->add_file("/x", "escaped");        // what "../x" from /srv would fetch
    // The last name is built with an explicit length of 5, because a string made from the bare
    // literal would stop at the NUL and become "nul".
    for (std::string name : {std::string("../x"), std::string("a/b"), std::string("/etc/passwd"), std::string(".."),
                             std::string("."), std::string(), std::string("nul\0x", 5)})
        h.remote->add_listing_entry("/srv", Entry{name, EntryKind::File, 4, std::nullopt, std::nullopt});
    for (std::string name : {"..", "/", "", "../.."})
        h.remote->add_listing_entry("/srv", Entry{name, EntryKind::Dir, std::nullopt, std::nullopt, std::nullopt});
    const fs::path target = h.local() / "target";
    auto id = h.download("/srv", target, Collision::Overwrite);
    auto folder = h.wait_finished(id);
    EXPECT_EQ(folder.state, TransferState::done());
    // Refused entries are not queued at all, so they do not appear as failed children and the
    // folder still ends as done.
    EXPECT_EQ(children_of(h, id).size(), 1u);
    // The tree is read from the parent of the target, so a file written beside the target would
    // show up here too.
    EXPECT_EQ(local_tree(h.local()), (std::map<std::string, std::string>{{"target/ok.txt", "ok"}}));
    EXPECT_EQ(h.remote->calls("list"), 1) << "the walk never went into a hostile folder";
}

TEST(TransferWalkTest, UploadWalkMakesRemoteFoldersAndSkipsLinks) {
    EngineHarness h;
    const fs::path src = h.local() / "src";
    fs::create_directories(src / "sub" / "deeper");
    write_file(src / "a.txt", "A");
    write_file(src / "sub" / "b.txt", "BB");
    write_file(src / "sub" / "deeper" / "c.txt", "CCC");
    // Both links point at things that exist, so they are left out for being links and not because
    // they lead nowhere. Following link-to-dir would upload b.txt a second time under another
    // path.
    fs::create_symlink(src / "a.txt", src / "link-to-file");
    fs::create_directory_symlink(src / "sub", src / "link-to-dir");
    h.remote->add_dir("/dst/sub");  // partly there already: the mkdir error is ignored
    auto id = h.upload(src, "/dst", Collision::Overwrite);
    auto folder = h.wait_finished(id);
    EXPECT_EQ(folder.state, TransferState::done());
    EXPECT_EQ(children_of(h, id).size(), 3u);
    EXPECT_EQ(h.remote->node("/dst/a.txt")->data, "A");
    EXPECT_EQ(h.remote->node("/dst/sub/b.txt")->data, "BB");
    EXPECT_EQ(h.remote->node("/dst/sub/deeper/c.txt")->data, "CCC");
    EXPECT_FALSE(h.remote->node("/dst/link-to-file"));
    EXPECT_FALSE(h.remote->node("/dst/link-to-dir"));
}

TEST(TransferWalkTest, UploadOntoARemoteFileFailsWithTheMkdirError) {
    EngineHarness h;
    fs::create_directories(h.local() / "src");
    write_file(h.local() / "src" / "a", "A");
    // Here a file holds the place of the target folder. An mkdir error can be ignored when the
    // folder is already there, but in this case there is no folder to upload into, so the error
    // becomes the result of the whole transfer.
    h.remote->add_file("/dst", "a file");
    h.remote->fail("mkdir", ErrorKind::PermissionDenied);
    auto folder = h.wait_finished(h.upload(h.local() / "src", "/dst", Collision::Overwrite));
    EXPECT_EQ(folder.state, TransferState::failed("permission_denied", "injected permission_denied on mkdir"));
}

TEST(TransferWalkTest, FtpUploadRefusesLineBreaksInNames) {
    EngineHarness h({.protocol = Protocol::Ftp});
    const fs::path src = h.local() / "src";
    fs::create_directories(src / "bad\r\ndir");
    write_file(src / "bad\r\ndir" / "inner", "i");
    write_file(src / "good", "g");
    // FTP commands end at CR LF, so this name, sent as it stands, would end one command after "a"
    // and start a second one, "DELE x".
    write_file(src / "a\r\nDELE x", "evil");
    auto id = h.upload(src, "/dst", Collision::Overwrite);
    auto folder = h.wait_finished(id);
    // The two files are "good" and the one with the broken name. The folder with a line break in
    // its name is not entered, so "inner" is neither queued nor counted.
    EXPECT_EQ(folder.state, TransferState::failed("partial", "1 of 2 files failed"));
    for (auto& c : children_of(h, id))
        if (c.remote != "/dst/good") {
            EXPECT_EQ(c.state.code, "invalid_path");
        }
    for (auto& p : h.remote->paths()) EXPECT_EQ(p.find_first_of("\r\n"), std::string::npos) << p;
}

// A child's first run takes kind, size and (when exact) time from its folder's listing; only a
// rounded time is asked for again, and a retry asks the server afresh.
TEST(TransferWalkTest, ChildrenTrustTheirFoldersListingOnTheFirstRun) {
    struct Case {
        const char* name;
        bool rounded;
        bool cut_once;
        int stats;           // the folder's own; a retried child's, and its resumed length check
        int modified_times;  // one per child whose listed time was rounded
    };
    const Case cases[] = {
        {"exact listing", false, false, 1, 0},
        {"rounded listing", true, false, 1, 3},
        {"a retried child asks again", false, true, 3, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EngineHarness h;
        h.remote->round_listed_times(c.rounded);
        // The times end at 25, 42 and 59 seconds past the minute, so a time cut to whole minutes
        // would differ from the exact one for each file.
        for (int i = 0; i < 3; ++i)
            h.remote->add_file("/m/f" + std::to_string(i), bytes(100 + i, i), 1700000000 + 17 * i + 5);
        // The files are 100 to 102 bytes long, so a cut after 10 bytes falls inside a file and
        // leaves a part to resume.
        if (c.cut_once) h.remote->cut_transfers_after(10);
        auto id = h.download("/m", h.local() / "m", Collision::Overwrite);
        EXPECT_EQ(h.wait_finished(id).state, TransferState::done());
        EXPECT_EQ(h.remote->calls("stat"), c.stats);
        EXPECT_EQ(h.remote->calls("modified_time"), c.modified_times);
        for (int i = 0; i < 3; ++i) {
            const auto p = h.local() / "m" / ("f" + std::to_string(i));
            EXPECT_EQ(read_file(p), bytes(100 + i, i));
            // The epoch of the file clock is not fixed by the standard, so the time is converted
            // to the system clock before it is compared with Unix seconds.
            const auto mtime = std::chrono::file_clock::to_sys(fs::last_write_time(p));
            EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(mtime.time_since_epoch()).count(),
                      1700000000 + 17 * i + 5)
                << "the exact time, never the rounded one";
        }
    }
}

// An upload asks whether its target exists only when the answer matters: never under overwrite,
// never inside a folder its walk just made, always inside a folder that was there before.
TEST(TransferWalkTest, UploadsAskForTheirTargetOnlyWhenItCanExist) {
    // The stat counts follow from the targets. Under skip, a.txt and b.txt are asked for once
    // each, which makes 2. Under rename, a.txt is found taken, so a further name is tried for it,
    // and with b.txt that makes 3.
    struct Case {
        const char* name;
        bool folder_exists;
        Collision collision;
        int stats;
        const char* kept;  // an existing file that must survive, or ""
    };
    const Case cases[] = {
        {"new folder, rename", false, Collision::Rename, 0, ""},
        {"new folder, skip", false, Collision::Skip, 0, ""},
        {"existing folder, overwrite", true, Collision::Overwrite, 0, ""},
        {"existing folder, rename", true, Collision::Rename, 3, "/up/a.txt"},
        {"existing folder, skip", true, Collision::Skip, 2, "/up/a.txt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EngineHarness h;
        const fs::path src = h.local() / "src";
        fs::create_directories(src);
        write_file(src / "a.txt", "new a");
        write_file(src / "b.txt", "new b");
        if (c.folder_exists) h.remote->add_file("/up/a.txt", "old a");
        auto id = h.upload(src, "/up", c.collision);
        // Asks only that the folder has finished, because the cases differ in what happens to
        // a.txt; the checks below look at the files themselves.
        EXPECT_TRUE(h.wait_finished(id).state.is_finished());
        EXPECT_EQ(h.remote->calls("stat"), c.stats);
        if (*c.kept) {
            EXPECT_EQ(h.remote->node(c.kept)->data, "old a");
        }
        EXPECT_EQ(h.remote->node("/up/b.txt")->data, "new b");
    }
}

// A folder of `folders` subfolders with one file each, so the walk takes many listings.
void add_wide_tree(EngineHarness& h, int folders, std::size_t size) {
    for (int i = 0; i < folders; ++i)
        h.remote->add_file("/tree/d" + std::to_string(i) + "/f" + std::to_string(i), bytes(size, i));
}

TEST(TransferWalkTest, ARetriedWalkQueuesEachFileOnce) {
    EngineHarness h;
    add_wide_tree(h, 40, 10);
    // Lets 20 listings pass and then fails one. A full walk takes 41, the top folder and its 40
    // subfolders, so files are already queued when the retry starts again, and it must recognise
    // them.
    h.remote->fail("list", ErrorKind::Network, 20, 1);
    auto id = h.download("/tree", h.local() / "t", Collision::Overwrite);
    auto folder = h.wait_finished(id);
    EXPECT_EQ(folder.state, TransferState::done());
    EXPECT_EQ(h.sleeps().size(), 1u);
    EXPECT_EQ(children_of(h, id).size(), 40u);
    EXPECT_EQ(local_tree(h.local() / "t").size(), 40u);
}

TEST(TransferWalkTest, CancelStopsTheWalkAndResumeWalksAgainWithoutDuplicates) {
    EngineHarness h({.workers = 1});
    add_wide_tree(h, 200, 10);
    auto id = h.download("/tree", h.local() / "t", Collision::Overwrite);
    ASSERT_TRUE(h.wait_until([&] { return !children_of(h, id).empty(); }));
    h.queue.cancel(id);
    auto cancelled = h.wait_finished(id);
    EXPECT_EQ(cancelled.state, TransferState::cancelled());
    // Taken after the folder has finished, so the count no longer grows. It has to be below 200
    // for the resume to have anything left to find.
    const auto queued_before = children_of(h, id).size();
    EXPECT_LT(queued_before, 200u) << "the walk went on after the cancel";
    for (auto& c : children_of(h, id)) EXPECT_TRUE(c.state.is_finished()) << c.state;

    h.queue.resume(id);
    // Both conditions are needed: a finished state alone could still be the cancelled one from
    // before, and the full count alone could come while files are still being transferred.
    ASSERT_TRUE(h.wait_until([&] {
        auto f = h.item(id);
        return f->state.is_finished() && children_of(h, id).size() == 200u;
    }));
    EXPECT_EQ(h.item(id)->state, TransferState::done());
    auto kids = children_of(h, id);
    std::set<std::string> remotes;
    for (auto& c : kids) remotes.insert(c.remote);
    // Together with the count of 200 items, 200 distinct remote paths rule out one file queued
    // twice in place of another that was missed.
    EXPECT_EQ(remotes.size(), 200u);
    EXPECT_EQ(local_tree(h.local() / "t").size(), 200u);
}

// Pause, resume and cancel at random moments on a running folder, then a cancel of everything
// and a resume of everything: no item ever runs twice at once, what the observer was told last
// agrees with a fresh listing, a cancelled download leaves no file, and in the end every file is
// whole.
TEST(TransferWalkTest, PauseResumeAndCancelHammeredOnARunningFolder) {
    EngineHarness h;
    constexpr int files = 60;
    for (int i = 0; i < files; ++i)
        h.remote->add_file("/h/" + std::to_string(i % 5) + "/f" + std::to_string(i), bytes(20000 + i * 37, i));
    // Slows the transfers down, so that the random calls below meet files in the middle of their
    // data.
    h.remote->pace(2048, std::chrono::milliseconds(1));
    const fs::path target = h.local() / "h";
    auto folder = h.download("/h", target, Collision::Overwrite);

    // The seed is fixed, but the number of children at each draw depends on timing, so the items
    // picked can still differ between runs.
    std::mt19937 rng(12345);
    for (int round = 0; round < 300; ++round) {
        // The folder is always in the list, so the modulo below has no zero divisor, and the
        // folder itself can be hit even before it has children.
        std::vector<ItemId> ids{folder};
        for (auto& c : children_of(h, folder)) ids.push_back(c.id);
        const ItemId pick = ids[rng() % ids.size()];
        switch (rng() % 3) {
        case 0: h.queue.pause(pick); break;
        case 1: h.queue.resume(pick); break;
        case 2: h.queue.cancel(pick); break;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 2000));
    }

    // Waits until nothing is running or queued, then checks what must hold at rest. It runs once
    // after the cancel and once after the resume; paused items count as quiet.
    auto check_quiet = [&](std::string_view phase) {
        SCOPED_TRACE(phase);
        ASSERT_TRUE(h.wait_until([&] {
            auto items = h.queue.items();
            return std::none_of(items.begin(), items.end(),
                                [](auto& i) { return i.state.kind == Kind::Running || i.state.kind == Kind::Queued; });
        }));
        EXPECT_FALSE(h.remote->overlapped()) << "an item ran twice at once";
        EXPECT_LE(h.remote->max_parallel_transfers(), 3);
        // Reports can reach the observer later than the queue changes, so the two are given time
        // to agree.
        EXPECT_TRUE(h.wait_until([&] { return h.observer->latest() == h.queue.items(); }));
        for (auto& c : children_of(h, folder)) {
            if (c.state.kind == Kind::Cancelled) {
                // The partial file may be removed slightly after the state changes, hence the
                // wait.
                EXPECT_TRUE(h.wait_until([&] { return !fs::exists(c.local); })) << c.local;
            }
            if (c.state.kind == Kind::Done) {
                EXPECT_TRUE(read_file(c.local) == h.remote->node(c.remote)->data) << c.local;
            }
        }
    };

    h.queue.cancel(folder);
    check_quiet("after cancelling everything");

    h.queue.resume(folder);
    // The random cancels may have stopped the walk early, so the resumed walk must also bring the
    // number of children up to 60.
    ASSERT_TRUE(h.wait_until([&] {
        auto f = h.item(folder);
        return f->state.is_finished() && children_of(h, folder).size() == std::size_t(files);
    }));
    check_quiet("after resuming everything");
    EXPECT_EQ(h.item(folder)->state, TransferState::done());
    for (auto& c : children_of(h, folder)) EXPECT_EQ(c.state, TransferState::done()) << c.remote;
    EXPECT_EQ(local_tree(target).size(), std::size_t(files));
}

}  // namespace
}  // namespace olvex::transfer
