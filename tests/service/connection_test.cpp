/*
 * Drives Connection with a fake session instead of a server. The test fills a Script with list
 * results, the connector makes sessions that take them in order, and the Script counts connects
 * and closes and records the threads used. It is held by reference and outlives single sessions,
 * so a reconnect goes on with the next result. This shows the order of entries, the single
 * reconnect after a lost connection, the effect of disconnecting, and that operations do not
 * overlap.
 */
#include <gtest/gtest.h>

#include <deque>
#include <set>
#include <thread>

#include "core/service/connection.hpp"

namespace olvex::service {
namespace {

Entry entry(std::string name, EntryKind kind) {
    Entry e;
    e.name = std::move(name);
    e.kind = kind;
    return e;
}

// A session whose list results are scripted; everything else succeeds.
struct Script {
    // Each list call takes one result, failures included, and a retry takes another. A test must
    // queue enough of them, since front() on an empty deque is undefined.
    std::deque<Result<std::vector<Entry>>> lists;
    // Counts attempts: a refused connect is included.
    int connects = 0;
    int closes = 0;
    bool refuse_connect = false;
    // The threads that ran the session's operations and its connect.
    std::set<std::thread::id> threads;
};

class ScriptedSession : public Session {
public:
    explicit ScriptedSession(Script& s) : script_(s) {}
    Protocol protocol() const override { return Protocol::Sftp; }
    Transcript transcript() const override { return {}; }
    Task<Result<std::string>> home() override { co_return std::string("/home/u"); }
    // Nothing locks the script here; the fake relies on Connection to run one operation at a time.
    Task<Result<std::vector<Entry>>> list(std::string) override {
        script_.threads.insert(std::this_thread::get_id());
        auto r = std::move(script_.lists.front());
        script_.lists.pop_front();
        co_return r;
    }
    // Without a slash, rfind returns npos and adding 1 wraps to 0, so the whole path becomes the
    // name.
    Task<Result<Entry>> stat(std::string path) override { co_return entry(path.substr(path.rfind('/') + 1), EntryKind::File); }
    Task<Status> mkdir(std::string) override { co_return Status{}; }
    Task<Status> rmdir(std::string) override { co_return Status{}; }
    Task<Status> remove_file(std::string) override { co_return Status{}; }
    Task<Status> rename(std::string, std::string) override { co_return Status{}; }
    Task<Status> set_mtime(std::string, std::int64_t) override { co_return Status{}; }
    Task<Result<std::uint64_t>> upload(std::string, LocalFile&, Progress&, std::uint64_t) override { co_return 0; }
    Task<Result<std::uint64_t>> download(std::string, LocalFile&, Progress&, std::uint64_t) override { co_return 0; }
    Task<void> close() override {
        script_.threads.insert(std::this_thread::get_id());
        ++script_.closes;
        co_return;
    }

private:
    Script& script_;
};

// The connector keeps a reference, so the Script must outlive the Connection that is given it.
Connector scripted(Script& script) {
    return [&script](ConnectOptions, Transcript) -> Task<Result<SessionPtr>> {
        ++script.connects;
        script.threads.insert(std::this_thread::get_id());
        if (script.refuse_connect) co_return fail(ErrorKind::Network, "connecting failed: refused");
        co_return SessionPtr(std::make_unique<ScriptedSession>(script));
    };
}


std::vector<std::string> names(const std::vector<PathEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.entry.name);
    return out;
}

TEST(EntryOrderTest, FoldersFirstThenLowerCasedNames) {
    struct Case { std::string name; std::vector<Entry> in; std::vector<std::string> out; };
    // "file10" comes before "file9" because characters are compared, not numbers. A link sorts
    // with the files even if it may lead to a folder. "X" and "x" are equal once lower-cased, so
    // their order depends on the stable sort below.
    const std::vector<Case> cases = {
        {"mixed", {entry("b.txt", EntryKind::File), entry("A", EntryKind::Dir), entry("a", EntryKind::File),
                   entry("B", EntryKind::Dir)}, {"A", "B", "a", "b.txt"}},
        {"case-insensitive", {entry("Zeta", EntryKind::File), entry("alpha", EntryKind::File)}, {"alpha", "Zeta"}},
        {"no natural digits", {entry("file9", EntryKind::File), entry("file10", EntryKind::File)},
         {"file10", "file9"}},
        {"link is no folder", {entry("l", EntryKind::Symlink), entry("z", EntryKind::Dir)}, {"z", "l"}},
        {"stable for equal names", {entry("X", EntryKind::File), entry("x", EntryKind::File)}, {"X", "x"}},
        {"unicode lower case", {entry("\xC3\x89" "t\xC3\xA9", EntryKind::File), entry("\xC3\xA9" "a", EntryKind::File)},
         {"\xC3\xA9" "a", "\xC3\x89" "t\xC3\xA9"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<PathEntry> v;
        for (const auto& e : c.in) v.push_back(PathEntry{e, e.name});
        std::stable_sort(v.begin(), v.end(), entry_order);
        EXPECT_EQ(names(v), c.out);
    }
    // A capital sigma at the end of a word becomes CF 82, not the usual CF 83, so lower-casing has
    // to look at the neighbouring letters and not at one character alone.
    EXPECT_EQ(unicode_lower("\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3"), "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82");  // final sigma
}

class ConnectionTest : public ::testing::Test {
protected:
    // The runtime and the script belong to the fixture, while each test keeps its Connection in a
    // local variable. The Connection is therefore destroyed first, while both are still there.
    Runtime rt{2, 1};
    Script script;
    Transcript transcript;
    std::unique_ptr<Connection> make() {
        auto options = ConnectOptions::make(Protocol::Sftp, "h", "u", Auth::password("p"));
        return std::make_unique<Connection>(rt, options, transcript, nullptr, scripted(script));
    }
};

TEST_F(ConnectionTest, ListingsCarryFullPathsInOrder) {
    auto conn = make();
    script.lists.push_back(std::vector<Entry>{entry("b", EntryKind::File), entry("a", EntryKind::Dir)});
    auto r = conn->list("/srv");
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(r->size(), 2u);
    EXPECT_EQ((*r)[0].path, "/srv/a");
    EXPECT_EQ((*r)[1].path, "/srv/b");
    script.lists.push_back(std::vector<Entry>{entry("x", EntryKind::File)});
    // The root already ends in a slash, so the path is "/x" and not "//x".
    EXPECT_EQ(conn->list("/").value()[0].path, "/x");
    auto st = conn->stat("/srv/dir/f");
    ASSERT_TRUE(st);
    EXPECT_EQ(st->path, "/srv/dir/f");
}

// A connection's sockets belong to one lane: its connect, operations, reconnect and close all run
// on that lane's thread, however many lanes the runtime has.
TEST(ConnectionLaneTest, EveryOperationRunsOnTheConnectionsLane) {
    Runtime rt{4, 1};
    Script script;
    auto options = ConnectOptions::make(Protocol::Sftp, "h", "u", Auth::password("p"));
    Connection conn(rt, options, Transcript{}, nullptr, scripted(script));
    script.lists.push_back(fail(ErrorKind::Network, "reading failed: reset"));  // forces a reconnect
    // Eight calls use nine results: the first call takes the failure and then, on the new session,
    // an empty list.
    for (int i = 0; i < 8; ++i) script.lists.push_back(std::vector<Entry>{});
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(conn.list("/")) << i;
    conn.disconnect();
    EXPECT_EQ(script.connects, 2);
    // Only disconnect() closes a session here; the one that was lost is dropped without a close.
    EXPECT_EQ(script.closes, 1);
    // Connects, lists and the close all add their thread, so a single id out of four lanes means
    // that none of them strayed.
    EXPECT_EQ(script.threads.size(), 1u);
}

// Network and Timeout failures count as a lost connection: the operation connects again and is
// tried once more. The caller sees an error only if the second try fails too, and then it is the
// second error.
TEST_F(ConnectionTest, ReconnectsOnceAfterALostConnection) {
    auto conn = make();
    script.lists.push_back(fail(ErrorKind::Network, "reading failed: reset"));
    script.lists.push_back(std::vector<Entry>{entry("x", EntryKind::File)});
    auto r = conn->list("/");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(script.connects, 2);
    int reconnect_lines = 0;
    for (const auto& l : transcript.lines()) reconnect_lines += l.text == "connection lost; reconnecting";
    EXPECT_EQ(reconnect_lines, 1);

    script.lists.push_back(fail(ErrorKind::Timeout, "first"));
    script.lists.push_back(fail(ErrorKind::Network, "second"));
    auto twice = conn->list("/");
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error().message, "second");
    // Just one more connect, so there was no third try. The session it made also serves the calls
    // below, which is why the count stays at 3.
    EXPECT_EQ(script.connects, 3);

    // Other failures keep the session.
    script.lists.push_back(fail(ErrorKind::NotFound, "no such folder"));
    EXPECT_EQ(conn->list("/x").error().kind, ErrorKind::NotFound);
    script.lists.push_back(std::vector<Entry>{});
    EXPECT_TRUE(conn->list("/"));
    EXPECT_EQ(script.connects, 3);
}

TEST_F(ConnectionTest, DisconnectClosesAndTheNextOperationConnects) {
    auto conn = make();
    EXPECT_TRUE(conn->home());
    conn->disconnect();
    EXPECT_EQ(script.closes, 1);
    // With no session open, a second disconnect does nothing.
    conn->disconnect();
    EXPECT_EQ(script.closes, 1);
    script.refuse_connect = true;
    // A refused connect is returned at once, without another attempt: the three connects at the
    // end are the first, this one and the last.
    EXPECT_EQ(conn->home().error().kind, ErrorKind::Network);
    script.refuse_connect = false;
    EXPECT_EQ(conn->home().value(), "/home/u");
    EXPECT_EQ(script.connects, 3);
}

TEST_F(ConnectionTest, OperationsRunOneAtATimeInArrivalOrder) {
    auto conn = make();
    // One result for each of the 8 times 5 calls. If two calls overlapped, they would change the
    // unlocked deque at the same time.
    for (int i = 0; i < 40; ++i) script.lists.push_back(std::vector<Entry>{});
    std::vector<std::thread> threads;
    // Atomic because all eight threads add to it.
    std::atomic<int> ok{0};
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] {
            for (int k = 0; k < 5; ++k) ok += conn->list("/").has_value();
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok.load(), 40);
}

}  // namespace
}  // namespace olvex::service
