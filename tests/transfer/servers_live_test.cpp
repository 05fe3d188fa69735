// The transfer engine against ProFTPD, Pure-FTPd and pyftpdlib where they answer otherwise than
// OpenSSH and vsftpd: the collision policies on a server whose refusals read like "exists", a
// refused restart, a sign-in that wants TLS, a link to "." listed as a folder, and one name that is
// not UTF-8 in a folder download.

// g++ 12 reports a false -Wmismatched-new-delete for Asio's coroutine frame allocator once a
// coroutine of this file is inlined far enough; the frame's own new and delete do match.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "tests/fake/engine_harness.hpp"
#include "tests/support/cut_proxy.hpp"
#include "tests/support/digest.hpp"
#include "tests/support/peers.hpp"
#include "tests/support/servers_live.hpp"

namespace olvex::transfer {
namespace {

using test::EngineHarness;
using test::Endpoint;
using test::Peers;
using test::UserFolder;
namespace fs = std::filesystem;

// A harness whose sessions are real ones to `server`.
test::HarnessOptions harness_for(const Endpoint& server) {
    return test::real_sessions(server.protocol, std::chrono::seconds(120));
}

// The states of the children of folder item `id`, by remote path.
std::map<std::string, TransferState> children_of(EngineHarness& h, ItemId id) {
    std::map<std::string, TransferState> out;
    for (auto& i : h.queue.items())
        if (i.parent_id == id) out[i.remote] = i.state;
    return out;
}

// Pure-FTPd answers MLST of a missing path "550 Can't check for file existence", which reads like a
// name that is taken. Every policy that looks for the target first must find it missing.
TEST(ServersTransferLive, UploadsUnderEachPolicyToANewNameOnPureFtpd) {
    struct Case {
        std::string_view name;
        Collision collision;
        bool remote_there;           // "up.txt" is on the server already, holding "old"
        std::string_view lands_as;   // the remote name that ends with "new"
    };
    const Case cases[] = {
        {"rename, a new name", Collision::Rename, false, "up.txt"},
        {"rename, a name that is taken", Collision::Rename, true, "up (1).txt"},
        {"skip, a new name", Collision::Skip, false, "up.txt"},
        {"resume, a new name", Collision::Resume, false, "up.txt"},
        {"overwrite, a new name", Collision::Overwrite, false, "up.txt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UserFolder folder("servers-policy-pure-ftpd");
        if (c.remote_there) test::write_user_file(folder / "up.txt", "old");
        EngineHarness h(harness_for(test::pure_ftpd_ftp));
        h.options = test::options_for(test::pure_ftpd_ftp);
        const fs::path local = h.local() / "up.txt";
        test::write_file(local, "new");
        auto item = h.wait_finished(h.upload(local, folder / "up.txt", c.collision));
        EXPECT_EQ(item.state, TransferState::done());
        EXPECT_EQ(item.remote, folder / std::string(c.lands_as));
        EXPECT_EQ(test::read_file(folder / std::string(c.lands_as)), "new");
        if (c.remote_there) {
            EXPECT_EQ(test::read_file(folder / "up.txt"), "old");
        }
    }
}

// A folder uploaded twice under rename: the second time every file finds its name taken and lands
// under a numbered one, and the folder ends done.
TEST(ServersTransferLive, AFolderUploadedAgainUnderRenameEndsDoneOnPureFtpd) {
    UserFolder folder("servers-reupload-pure-ftpd");
    EngineHarness h(harness_for(test::pure_ftpd_ftp));
    h.options = test::options_for(test::pure_ftpd_ftp);
    const fs::path src = h.local() / "src";
    fs::create_directories(src / "sub");
    const char* files[] = {"a.txt", "b.txt", "sub/c.txt"};
    for (const char* f : files) test::write_file(src / f, f);
    const std::string remote = folder / "src";
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        auto id = h.upload(src, remote, Collision::Rename);
        auto item = h.wait_finished(id);
        EXPECT_EQ(item.state, TransferState::done());
        for (const auto& [path, state] : children_of(h, id)) EXPECT_EQ(state, TransferState::done()) << path;
    }
    for (const char* f : files) EXPECT_EQ(test::read_file(remote + "/" + f), f);
    EXPECT_EQ(test::read_file(remote + "/a (1).txt"), "a.txt");
    EXPECT_EQ(test::read_file(remote + "/b (1).txt"), "b.txt");
    EXPECT_EQ(test::read_file(remote + "/sub/c (1).txt"), "sub/c.txt");
}

// A sign-in refused for want of TLS is no passing trouble: the item fails at once, unretried.
TEST(ServersTransferLive, PlainFtpToAServerThatRequiresTlsFailsWithoutRetries) {
    struct Case {
        std::string_view name;
        std::uint16_t Peers::*port;
    };
    const Case cases[] = {
        {"ProFTPD explicit FTPS", &Peers::proftpd_ftps_explicit_port},
        {"pyftpdlib explicit FTPS", &Peers::pyftpdlib_ftps_explicit_port},
        {"Pure-FTPd explicit FTPS", &Peers::pure_ftpd_ftps_explicit_port},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UserFolder folder("servers-tls-required");
        test::write_user_file(folder / "f", "f");
        const Endpoint plain{c.name, Protocol::Ftp, c.port};
        EngineHarness h(harness_for(plain));
        h.options = test::options_for(plain);
        auto item = h.wait_finished(h.download(folder / "f", h.local() / "f", Collision::Overwrite));
        EXPECT_EQ(item.state.kind, TransferState::Kind::Failed);
        EXPECT_EQ(item.state.code, "tls_required") << item.state;
        EXPECT_TRUE(h.sleeps().empty());
        EXPECT_FALSE(fs::exists(h.local() / "f"));
    }
}

// ProFTPD at its defaults refuses to continue an upload ("451 ... Append/Restart not permitted").
// Under resume the item fails and says so; the part already there stays as it was.
TEST(ServersTransferLive, AResumedUploadThatProftpdRefusesFailsUnsupported) {
    UserFolder folder("servers-resume-proftpd");
    test::write_user_file(folder / "big.bin", "0123");
    EngineHarness h(harness_for(test::proftpd_ftp));
    h.options = test::options_for(test::proftpd_ftp);
    const fs::path local = h.local() / "big.bin";
    test::write_file(local, "0123456789");
    auto item = h.wait_finished(h.upload(local, folder / "big.bin", Collision::Resume));
    EXPECT_EQ(item.state.kind, TransferState::Kind::Failed);
    EXPECT_EQ(item.state.code, "unsupported") << item.state;
    EXPECT_TRUE(item.state.message.starts_with("the server does not allow resuming: 451 ")) << item.state;
    EXPECT_TRUE(h.sleeps().empty());
    EXPECT_EQ(test::read_file(folder / "big.bin"), "0123");
}

// When the connection is lost part-way through an upload to ProFTPD, the retry finds part of the
// file there and asks to continue it; ProFTPD refuses, and under overwrite the file starts over.
// The proxy carries the control connection only: the data goes straight to the server, and
// losing the control connection ends the transfer.
TEST(ServersTransferLive, AnUploadCutOnProftpdStartsOverOnTheRetry) {
    const Peers& p = Peers::get();
    UserFolder folder("servers-cut-proftpd");
    test::CutProxy proxy(p.proftpd_ftp_port);
    auto options = harness_for(test::proftpd_ftp);
    options.hold_sleeps = true;
    // Every report reaches the observer: with the usual interval the first one could come only
    // once the whole file had gone, and the cut would then find the upload done.
    options.timings.report_interval = std::chrono::milliseconds(0);
    EngineHarness h(options);
    h.options = test::options_for(test::proftpd_ftp);
    h.options.port = proxy.port();
    std::string data((128u << 20) + 7, '\0');
    std::mt19937 rng(13);
    for (auto& c : data) c = static_cast<char>(rng());
    const fs::path local = h.local() / "big.bin";
    test::write_file(local, data);
    const std::string remote = folder / "big.bin";

    // The cut comes from the first progress report past 1 MiB, before the upload goes on: a
    // test thread that polls could see the upload only when the whole file had gone.
    std::atomic<bool> cut{false};
    h.observer->tap = [&](const transfer::ItemSnapshot& s) {
        if (s.item.done_bytes >= (1u << 20) && !cut.exchange(true)) proxy.set_down(true);
    };
    auto id = h.upload(local, remote, Collision::Overwrite);
    ASSERT_TRUE(h.wait_until([&] { return cut.load(); }));
    ASSERT_TRUE(h.wait_until([&] { return h.sleeps().size() == 1; })) << "the cut ends the first run";
    proxy.set_down(false);
    h.release_sleeps();
    auto item = h.wait_finished(id);
    EXPECT_EQ(item.state, TransferState::done());
    EXPECT_EQ(item.done_bytes, data.size());
    EXPECT_EQ(h.sleeps().size(), 1u);
    EXPECT_EQ(test::sha256_hex(test::read_file(remote)), test::sha256_hex(data));
    // The retry's request to continue, and ProFTPD's refusal of it, are in its log.
    std::string refused;
    std::istringstream log(test::read_file(p.proftpd_ftp_log));
    for (std::string line; std::getline(log, line);)
        if (line.find(" -> 451 ") != std::string::npos && line.find(remote) != std::string::npos) refused = line;
    EXPECT_NE(refused.find("Append/Restart not permitted"), std::string::npos) << refused;
}

// pyftpdlib lists a link to "." as a folder (its target). The download brings the folder once.
TEST(ServersTransferLive, AFolderDownloadThroughALinkToItselfEndsOnPyftpdlib) {
    UserFolder folder("servers-loop-pyftpdlib");
    test::make_user_dirs(folder / "tree/sub");
    test::write_user_file(folder / "tree/f", "f");
    test::write_user_file(folder / "tree/sub/g", "g");
    test::make_user_link(folder / "tree/loop", ".");
    test::make_user_link(folder / "tree/sub/up", "..");
    EngineHarness h(harness_for(test::pyftpdlib_ftp));
    h.options = test::options_for(test::pyftpdlib_ftp);
    const fs::path down = h.local() / "tree";
    auto id = h.download(folder / "tree", down, Collision::Overwrite);
    auto item = h.wait_finished(id);
    EXPECT_EQ(item.state, TransferState::done());
    EXPECT_EQ(children_of(h, id), (std::map<std::string, TransferState>{{folder / "tree/f", TransferState::done()},
                                                                         {folder / "tree/sub/g", TransferState::done()}}));
    std::map<std::string, std::string> got;
    for (const auto& e : fs::recursive_directory_iterator(down))
        got[fs::relative(e.path(), down).string()] = e.is_regular_file() ? test::read_file(e.path()) : "/";
    EXPECT_EQ(got, (std::map<std::string, std::string>{{"f", "f"}, {"sub", "/"}, {"sub/g", "g"}}));
}

// Sets the modification time of `path` (not of what a link leads to) to `unix_seconds`.
void set_mtime(const std::string& path, std::int64_t unix_seconds) {
    const timespec times[2] = {{unix_seconds, 0}, {unix_seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

std::int64_t mtime_of(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return -1;
    return st.st_mtim.tv_sec;
}

// Pure-FTPd takes LIST's argument as patterns (split at spaces, "*", "?" and "[" expanded), so the
// walk lists a folder from inside it: a tree whose names hold all of those comes down whole and
// with its times from every server, and a link in it to a folder outside it is not followed.
TEST(ServersTransferLive, AFolderDownloadOfNamesWithSpacesAndPatternCharacters) {
    const Endpoint servers[] = {test::pure_ftpd_ftp, test::pure_ftpd_ftps_explicit, test::proftpd_ftp,
                                test::proftpd_ftps_explicit, test::pyftpdlib_ftp};
    std::string big;
    for (int i = 0; i < 300000; ++i) big += static_cast<char>('a' + (i * 7) % 26);
    // Relative path in the tree, its content, its time.
    const std::map<std::string, std::pair<std::string, std::int64_t>> files = {
        {"a b.txt", {"ab", 1577934245}},
        {"st*r.bin", {big, 1600000000}},
        {"lvl1 b/q?x .txt", {"q", 1262304000}},
        {"lvl1 b/[br]kt/deep file", {"deep", 1700000001}},
        {"lvl1 b/* ?/[", {"brackets", 946684800}},
    };
    for (const Endpoint& server : servers) {
        SCOPED_TRACE(server.name);
        UserFolder folder("servers-patterns-" + std::string(server.name));
        const std::string tree = folder / "tree up";
        test::make_user_dirs(tree + "/lvl1 b/[br]kt");
        test::make_user_dirs(tree + "/lvl1 b/* ?");
        test::make_user_dirs(tree + "/e m p t y");
        test::make_user_dirs(folder / "outside");
        test::write_user_file(folder / "outside/secret", "not in the tree");
        for (const auto& [path, file] : files) {
            test::write_user_file(tree + "/" + path, file.first);
            set_mtime(tree + "/" + path, file.second);
        }
        test::make_user_link(tree + "/lvl1 b/out [x]", "../../outside");

        EngineHarness h(harness_for(server));
        h.options = test::options_for(server);
        const fs::path down = h.local() / "down";
        auto id = h.download(tree, down, Collision::Overwrite);
        auto item = h.wait_finished(id);
        EXPECT_EQ(item.state, TransferState::done());
        std::map<std::string, std::string> got;
        std::map<std::string, std::int64_t> times;
        for (const auto& e : fs::recursive_directory_iterator(down)) {
            const std::string rel = fs::relative(e.path(), down).string();
            got[rel] = e.is_symlink() ? "link" : e.is_regular_file() ? test::sha256_hex(test::read_file(e.path())) : "/";
            if (e.is_regular_file()) times[rel] = mtime_of(e.path());
        }
        std::map<std::string, std::string> want = {
            {"lvl1 b", "/"}, {"lvl1 b/[br]kt", "/"}, {"lvl1 b/* ?", "/"}, {"e m p t y", "/"}};
        std::map<std::string, std::int64_t> want_times;
        for (const auto& [path, file] : files) {
            want[path] = test::sha256_hex(file.first);
            want_times[path] = file.second;
        }
        EXPECT_EQ(got, want);
        EXPECT_EQ(times, want_times);
    }
}

// One Latin-1 name among UTF-8 names: the folder download brings the rest, and the one entry fails
// with its reason. pyftpdlib lists that name with "?" for the byte, a name it then cannot find.
TEST(ServersTransferLive, AFolderDownloadWithOneNameThatIsNotUtf8BringsTheRest) {
    struct Case {
        Endpoint server;
        std::string_view listed_as;  // the Latin-1 name as the listing shows it
        TransferState state;         // its item's end
    };
    const auto refused = TransferState::failed("invalid_path", "the name is not valid UTF-8");
    const auto missing = TransferState::failed("not_found", "550 No such file or directory.");
    const Case cases[] = {
        {test::proftpd_ftp, "caf\xEF\xBF\xBD", refused},
        {test::proftpd_sftp, "caf\xEF\xBF\xBD", refused},
        {test::pure_ftpd_ftp, "caf\xEF\xBF\xBD", refused},
        {test::pyftpdlib_ftp, "caf?", missing},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.server.name);
        UserFolder folder("servers-latin1-down-" + std::string(c.server.name));
        test::write_user_file(folder / "caf\xE9", "latin");
        test::write_user_file(folder / "caf\xC3\xA9", "utf");
        test::write_user_file(folder / "\xE6\x97\xA5.txt", "sun");
        EngineHarness h(harness_for(c.server));
        h.options = test::options_for(c.server);
        const fs::path down = h.local() / "down";
        auto id = h.download(folder.path(), down, Collision::Overwrite);
        auto item = h.wait_finished(id);
        EXPECT_EQ(item.state, TransferState::failed("partial", "1 of 3 files failed"));
        EXPECT_EQ(children_of(h, id), (std::map<std::string, TransferState>{
                                          {folder / std::string(c.listed_as), c.state},
                                          {folder / "caf\xC3\xA9", TransferState::done()},
                                          {folder / "\xE6\x97\xA5.txt", TransferState::done()}}));
        EXPECT_EQ(test::read_file(down / "caf\xC3\xA9"), "utf");
        EXPECT_EQ(test::read_file(down / "\xE6\x97\xA5.txt"), "sun");
        EXPECT_EQ(test::read_file(folder / "caf\xE9"), "latin");
    }
}

}  // namespace
}  // namespace olvex::transfer
