// The transfer engine against the real servers of tests/peers: whole folder trees both ways over
// SFTP, FTP and explicit FTPS, and an SFTP transfer whose connection a proxy cuts.

// g++ 12 reports a false -Wmismatched-new-delete for Asio's coroutine frame allocator once a
// coroutine of this file is inlined far enough; the frame's own new and delete do match.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <openssl/evp.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "tests/fake/engine_harness.hpp"
#include "tests/support/cut_proxy.hpp"
#include "tests/support/digest.hpp"
#include "tests/support/peers.hpp"
#include "tests/support/sftp_live.hpp"

namespace olvex::transfer {
namespace {

using test::EngineHarness;
using test::Peers;
namespace fs = std::filesystem;

using test::keygen_fingerprint;
using namespace std::chrono_literals;

ConnectOptions live_options(Protocol protocol, std::uint16_t port_override = 0) {
    const auto& p = Peers::get();
    auto o = ConnectOptions::make(protocol, p.host, p.user, Auth::password(p.password));
    o.timeout = std::chrono::seconds(20);
    switch (protocol) {
    case Protocol::Sftp:
        o.port = p.ssh_port;
        o.trust.host_key_pin = keygen_fingerprint(p.host_key_ed25519_pub);
        break;
    case Protocol::Ftp: o.port = p.ftp_port; break;
    case Protocol::FtpsExplicit:
        o.port = p.ftps_explicit_port;
        o.trust.extra_ca_pems = {test::read_file(p.ftp_cert_pem)};
        break;
    case Protocol::FtpsImplicit:
        o.port = p.ftps_implicit_port;
        o.trust.extra_ca_pems = {test::read_file(p.ftp_cert_pem)};
        break;
    }
    if (port_override) o.port = port_override;
    return o;
}

test::HarnessOptions live_harness(Protocol protocol) { return test::real_sessions(protocol, std::chrono::seconds(300)); }

// The folder where the sessions start, as the server names it; nothing when this build cannot
// connect yet.
std::optional<std::string> remote_home(EngineHarness& h) {
    auto s = h.rt.block_on(connect_session(h.options, Transcript{}, h.rt.blocking_executor()));
    if (!s && s.error().kind == ErrorKind::Unsupported) return std::nullopt;
    EXPECT_TRUE(s) << s.error();
    if (!s) return std::string();
    auto home = h.rt.block_on((*s)->home());
    h.rt.block_on((*s)->close());
    EXPECT_TRUE(home) << home.error();
    return home.value_or(std::string());
}

std::string random_data(std::size_t size, unsigned seed) {
    std::string data(size, '\0');
    std::mt19937 rng(seed);
    for (auto& c : data) c = static_cast<char>(rng());
    return data;
}

std::string unique_name(std::string_view prefix) {
    std::random_device rd;
    return std::string(prefix) + "-" + std::to_string(rd()) + std::to_string(rd());
}

// A tree of nested folders with 300 files from 0 B to 8 MiB, some with odd names. `make_dir` and
// `put` create folders and files (the remote side needs them owned by the test user).
template <class MakeDir, class Put>
std::uint64_t make_tree(const fs::path& root, MakeDir make_dir, Put put) {
    const char* odd[] = {"with space.txt", "ünïcødé.bin", "a;b", "q'uote", "#hash", "pct%41", "-dash",
                         ".hidden", "(paren)", "a,b", "x[1]", "brace{}", "at@host", "plus+eq=", "日本語.txt"};
    std::mt19937 rng(7);
    std::uint64_t total = 0;
    for (int i = 0; i < 300; ++i) {
        fs::path folder = root / ("d" + std::to_string(i % 7)) / ("e" + std::to_string(i % 3));
        if (i % 5 == 0) folder = root;
        if (i % 11 == 0) folder = folder / "deeper level" / "and more";
        make_dir(folder);
        std::size_t size = rng() % 70000;
        if (i == 0) size = 0;
        if (i == 1) size = 1;
        if (i % 50 == 7) size = (1u << 20) * (1 + i % 8);  // a few of 1 to 8 MiB
        if (i == 299) size = 8u << 20;
        std::string data(size, '\0');
        for (auto& c : data) c = static_cast<char>(rng());
        const std::string name = i < int(std::size(odd)) ? odd[i] : "file " + std::to_string(i) + ".dat";
        put(folder / name, data);
        total += size;
    }
    return total;
}

void expect_folder_done(EngineHarness& h, ItemId id, std::uint64_t total) {
    auto folder = h.wait_finished(id);
    EXPECT_EQ(folder.state, TransferState::done());
    EXPECT_TRUE(folder.is_folder);
    EXPECT_EQ(folder.total_bytes, total);
    EXPECT_EQ(folder.done_bytes, total);
    std::size_t children = 0;
    for (auto& i : h.queue.items())
        if (i.parent_id == id) {
            ++children;
            EXPECT_EQ(i.state, TransferState::done()) << i.remote;
        }
    EXPECT_EQ(children, 300u);
}

class TreeLiveTest : public ::testing::TestWithParam<Protocol> {};

TEST_P(TreeLiveTest, AFolderTreeGoesBothWaysByteForByte) {
    EngineHarness h(live_harness(GetParam()));
    h.options = live_options(GetParam());
    auto home = remote_home(h);
    if (!home) GTEST_SKIP() << "the protocol sessions are not wired into this build yet";
    ASSERT_FALSE(home->empty());
    const auto& peers = Peers::get();
    const std::string dir = unique_name(std::string("tree-") + std::string(protocol_name(GetParam())));

    // Upload: a local tree into a new remote folder.
    const fs::path up_src = h.local() / "up";
    const auto up_total = make_tree(
        up_src, [](const fs::path& p) { fs::create_directories(p); }, [](const fs::path& p, const std::string& d) {
            test::write_file(p, d);
        });
    const std::string up_remote = join(*home, dir + "-up");
    auto up = h.upload(up_src, up_remote, Collision::Overwrite);
    expect_folder_done(h, up, up_total);
    EXPECT_EQ(test::tree_digests(fs::path(peers.home_dir) / (dir + "-up")), test::tree_digests(up_src));

    // Download: a remote tree into a new local folder.
    const fs::path down_src = fs::path(peers.home_dir) / (dir + "-down");
    const auto down_total = make_tree(
        down_src, [](const fs::path& p) { test::make_user_dirs(p.string()); },
        [](const fs::path& p, const std::string& d) { test::write_user_file(p.string(), d); });
    const fs::path down_dst = h.local() / "down";
    auto down = h.download(join(*home, dir + "-down"), down_dst, Collision::Overwrite);
    expect_folder_done(h, down, down_total);
    EXPECT_EQ(test::tree_digests(down_dst), test::tree_digests(down_src));

    std::error_code ec;
    fs::remove_all(fs::path(peers.home_dir) / (dir + "-up"), ec);
    fs::remove_all(down_src, ec);
}

INSTANTIATE_TEST_SUITE_P(Protocols, TreeLiveTest,
                         ::testing::Values(Protocol::Sftp, Protocol::Ftp, Protocol::FtpsExplicit, Protocol::FtpsImplicit),
                         [](const auto& info) { return std::string(protocol_name(info.param)); });

// A folder on the real server that holds one name in Latin-1 (byte E9) among UTF-8 names, a file
// and a folder: the listing shows the Latin-1 names with U+FFFD and the others exactly, every
// operation on a shown U+FFFD name is refused, and a download of the folder brings the rest.
class NameEncodingLiveTest : public ::testing::TestWithParam<Protocol> {};

TEST_P(NameEncodingLiveTest, ANameThatIsNotUtf8FailsAloneAndTheRestOfTheFolderWorks) {
    EngineHarness h(live_harness(GetParam()));
    h.options = live_options(GetParam());
    auto home = remote_home(h);
    if (!home) GTEST_SKIP() << "the protocol sessions are not wired into this build yet";
    ASSERT_FALSE(home->empty());
    const std::string dir = unique_name(std::string("latin1-") + std::string(protocol_name(GetParam())));
    const fs::path on_server = fs::path(Peers::get().home_dir) / dir;
    test::make_user_dirs((on_server / "d\xE9j\xE0").string());
    test::write_user_file((on_server / "d\xE9j\xE0" / "inner").string(), "inner");
    test::write_user_file((on_server / "caf\xE9").string(), "latin");
    test::write_user_file((on_server / "caf\xC3\xA9").string(), "utf");
    test::write_user_file((on_server / "\xE6\x97\xA5.txt").string(), "sun");
    const std::string remote = join(*home, dir);
    const std::string fffd = "\xEF\xBF\xBD";
    const std::string bad_file = join(remote, "caf" + fffd);
    const std::string bad_dir = join(remote, "d" + fffd + "j" + fffd);
    const Error refused(ErrorKind::InvalidPath, "the name is not valid UTF-8");
    // The error of a result, or an internal one when it succeeded.
    auto error_of = [](auto r) { return r ? Error() : r.error(); };

    {
        auto s = h.rt.block_on(connect_session(h.options, Transcript{}, h.rt.blocking_executor()));
        ASSERT_TRUE(s) << s.error();
        Session& session = **s;
        auto entries = h.rt.block_on(session.list(remote));
        ASSERT_TRUE(entries) << entries.error();
        std::map<std::string, EntryKind> listed;
        for (const auto& e : *entries) listed[e.name] = e.kind;
        EXPECT_EQ(listed, (std::map<std::string, EntryKind>{{"caf" + fffd, EntryKind::File},
                                                            {"caf\xC3\xA9", EntryKind::File},
                                                            {"d" + fffd + "j" + fffd, EntryKind::Dir},
                                                            {"\xE6\x97\xA5.txt", EntryKind::File}}));
        EXPECT_EQ(error_of(h.rt.block_on(session.stat(bad_file))), refused);
        EXPECT_EQ(error_of(h.rt.block_on(session.remove_file(bad_file))), refused);
        EXPECT_EQ(error_of(h.rt.block_on(session.rename(bad_file, join(remote, "renamed")))), refused);
        EXPECT_EQ(error_of(h.rt.block_on(session.list(bad_dir))), refused);
        EXPECT_EQ(error_of(h.rt.block_on(delete_tree(session, bad_dir))), refused);
        // The UTF-8 name next to it is the file it names.
        auto good = h.rt.block_on(session.stat(join(remote, "caf\xC3\xA9")));
        ASSERT_TRUE(good) << good.error();
        EXPECT_EQ(good->size, 3u);
        h.rt.block_on(session.close());
    }

    const fs::path down = h.local() / "down";
    auto id = h.download(remote, down, Collision::Overwrite);
    auto folder = h.wait_finished(id);
    EXPECT_EQ(folder.state, TransferState::failed("partial", "2 of 4 files failed"));
    std::map<std::string, TransferState> children;
    for (auto& i : h.queue.items())
        if (i.parent_id == id) children[i.remote] = i.state;
    const auto no = TransferState::failed("invalid_path", "the name is not valid UTF-8");
    EXPECT_EQ(children, (std::map<std::string, TransferState>{{bad_file, no},
                                                              {join(remote, "caf\xC3\xA9"), TransferState::done()},
                                                              {bad_dir, no},
                                                              {join(remote, "\xE6\x97\xA5.txt"), TransferState::done()}}));
    EXPECT_EQ(test::read_file(down / "caf\xC3\xA9"), "utf");
    EXPECT_EQ(test::read_file(down / "\xE6\x97\xA5.txt"), "sun");
    EXPECT_FALSE(fs::exists(down / ("caf" + fffd)));
    // Nothing on the server was touched.
    EXPECT_EQ(test::read_file(on_server / "caf\xE9"), "latin");
    EXPECT_EQ(test::read_file(on_server / "d\xE9j\xE0" / "inner"), "inner");

    std::error_code ec;
    fs::remove_all(on_server, ec);
}

INSTANTIATE_TEST_SUITE_P(Protocols, NameEncodingLiveTest,
                         ::testing::Values(Protocol::Sftp, Protocol::Ftp, Protocol::FtpsExplicit),
                         [](const auto& info) { return std::string(protocol_name(info.param)); });

// A 100 MiB transfer whose SFTP connection the proxy cuts part-way: the item retries on a fresh
// session, resumes, and ends whole.
TEST(TransferLiveTest, ACutSftpConnectionIsRetriedAndResumed) {
    for (auto direction : {TransferDirection::Download, TransferDirection::Upload}) {
        SCOPED_TRACE(direction_name(direction));
        const auto& peers = Peers::get();
        test::CutProxy proxy(peers.ssh_port);
        EngineHarness h(live_harness(Protocol::Sftp));
        h.options = live_options(Protocol::Sftp, proxy.port());
        auto home = remote_home(h);
        if (!home) GTEST_SKIP() << "the protocol sessions are not wired into this build yet";
        const std::string name = unique_name("cut");
        const std::string data = random_data((100u << 20) + 123, 11);
        const fs::path on_server = fs::path(peers.home_dir) / name;
        const fs::path here = h.local() / name;
        const int connects_before = proxy.connections();

        proxy.cut_after(40u << 20);
        ItemId id;
        if (direction == TransferDirection::Download) {
            test::write_user_file(on_server.string(), data);
            id = h.download(join(*home, name), here, Collision::Overwrite);
        } else {
            test::write_file(here, data);
            id = h.upload(here, join(*home, name), Collision::Overwrite);
        }
        auto item = h.wait_finished(id);
        EXPECT_EQ(item.state, TransferState::done());
        EXPECT_EQ(proxy.cuts(), 1);
        EXPECT_EQ(proxy.connections() - connects_before, 2) << "one connect, one reconnect";
        EXPECT_EQ(h.sleeps().size(), 1u);
        const auto got = test::read_file(direction == TransferDirection::Download ? here : on_server);
        EXPECT_EQ(test::sha256_hex(got), test::sha256_hex(data));
        std::error_code ec;
        fs::remove(on_server, ec);
    }
}

// On a link with latency a download moves at most one channel window per round trip, so the
// window must hold the whole ring of READs (64 of 32 KiB). A link that holds back everything the
// server sends shows the window the server sees: what it sends before it must wait.
TEST(TransferLiveTest, ADownloadKeepsItsRingInFlightOnASlowLink) {
    const auto& peers = Peers::get();
    test::CutProxy proxy(peers.ssh_port);
    EngineHarness h(live_harness(Protocol::Sftp));
    h.options = live_options(Protocol::Sftp, proxy.port());
    auto home = remote_home(h);
    if (!home) GTEST_SKIP() << "the protocol sessions are not wired into this build yet";
    const std::string name = unique_name("window");
    const std::string data = random_data(24u << 20, 17);
    const fs::path on_server = fs::path(peers.home_dir) / name;
    test::write_user_file(on_server.string(), data);

    // The hold begins once the download is well under way, its window long past the first one.
    std::atomic<bool> held{false};
    h.observer->tap = [&](const transfer::ItemSnapshot& s) {
        if (s.item.done_bytes >= (8u << 20) && !held.exchange(true)) proxy.hold_from_server(true);
    };
    auto id = h.download(join(*home, name), h.local() / name, Collision::Overwrite);
    ASSERT_TRUE(h.wait_until([&] { return held.load(); }));
    // 64 READs answered are 2 MiB; a window of libssh's own size (1,280,000 bytes) stops the
    // server well short of 1.5 MB.
    constexpr std::uint64_t enough = 1'500'000;
    for (int i = 0; i < 1000 && proxy.held_from_server() < enough; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_GE(proxy.held_from_server(), enough);
    proxy.hold_from_server(false);

    auto item = h.wait_finished(id);
    EXPECT_EQ(item.state, TransferState::done());
    EXPECT_EQ(test::sha256_hex(test::read_file(h.local() / name)), test::sha256_hex(data));
    std::error_code ec;
    fs::remove(on_server, ec);
}

TEST(TransferLiveTest, AProxyDownForGoodFailsAfterThreeRetries) {
    const auto& peers = Peers::get();
    test::CutProxy proxy(peers.ssh_port);
    EngineHarness h(live_harness(Protocol::Sftp));
    h.options = live_options(Protocol::Sftp, proxy.port());
    auto home = remote_home(h);
    if (!home) GTEST_SKIP() << "the protocol sessions are not wired into this build yet";
    const std::string name = unique_name("down");
    test::write_user_file((fs::path(peers.home_dir) / name).string(), "data");
    proxy.set_down(true);
    auto item = h.wait_finished(h.download(join(*home, name), h.local() / name, Collision::Overwrite));
    EXPECT_EQ(item.state.kind, TransferState::Kind::Failed);
    EXPECT_EQ(item.state.code, "network") << item.state;
    using std::chrono::seconds;
    EXPECT_EQ(h.sleeps(), (std::vector<Clock::duration>{seconds(1), seconds(2), seconds(4)}));
    EXPECT_FALSE(fs::exists(h.local() / name));
    std::error_code ec;
    fs::remove(fs::path(peers.home_dir) / name, ec);
}

}  // namespace
}  // namespace olvex::transfer
