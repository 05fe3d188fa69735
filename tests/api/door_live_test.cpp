// The whole core behind its door, against the real servers: only JSON goes in and out, through the
// shared library's exported functions.

#include <gtest/gtest.h>

#include <dirent.h>
#include <dlfcn.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "tests/support/digest.hpp"
#include "tests/support/peers.hpp"
#include "tests/support/temp_dir.hpp"

namespace olvex::test {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Drives the shared library as an outside caller would: a request goes in as JSON text, and the
// reply text is parsed and given back to the library that made it.
class Door {
public:
    Door() {
        // RTLD_NOW makes an unresolved symbol fail here rather than in the middle of a test.
        // RTLD_LOCAL keeps the library's symbols out of the global lookup, so they are reached
        // through dlsym.
        lib_ = dlopen(OLVEX_CORE_SO, RTLD_NOW | RTLD_LOCAL);
        if (!lib_) throw std::runtime_error(dlerror());
        call_ = reinterpret_cast<char* (*)(const char*)>(dlsym(lib_, "olvex_call"));
        free_ = reinterpret_cast<void (*)(char*)>(dlsym(lib_, "olvex_free"));
    }
    json operator()(const json& request) const {
        // The temporary string from dump() lives until the end of this statement, so the pointer
        // stays valid for the whole call.
        char* reply = call_(request.dump().c_str());
        // The parsed value owns copies of all its strings, which is why the reply can be freed on
        // the next line.
        json out = json::parse(reply);
        free_(reply);
        return out;
    }

private:
    void* lib_ = nullptr;  // kept loaded: the core keeps process-wide state
    char* (*call_)(const char*) = nullptr;
    void (*free_)(char*) = nullptr;
};

// One library serves every test in the process. The static is built on first use, so a failed load
// surfaces as an exception in the first test that asks for it.
const Door& door() {
    static Door d;
    return d;
}

// Unwraps a successful reply. An error reply throws with its full text, which ends the test at the
// call that failed instead of letting later steps run on a missing value.
json must(const json& reply) {
    // Tests for the key, not the value, so {"ok":null} from methods without a result passes.
    if (!reply.contains("ok")) throw std::runtime_error("unexpected reply: " + reply.dump());
    return reply["ok"];
}

// Builds the folder that the transfer tests send: nested folders, an empty one, an empty file, a
// name with a space, a non-ASCII name and files of 300000 and 70000 bytes.
void make_tree(const fs::path& root) {
    fs::create_directories(root / "sub" / "deeper");
    fs::create_directories(root / "empty");
    std::string data;
    // Steps of 7 visit all 26 letters before repeating (a, h, o, v, c, ...), so a block that is
    // lost or moved changes the content unless the shift is a multiple of 26.
    for (int i = 0; i < 300000; ++i) data += static_cast<char>('a' + (i * 7) % 26);
    test::write_file(root / "big.bin", data);
    test::write_file(root / "zero", "");
    test::write_file(root / "with space.txt", "hello");
    // The two escaped bytes are the UTF-8 form of a-umlaut. The letter p is no hex digit, so it
    // ends the second escape.
    test::write_file(root / "sub" / "\xC3\xA4pfel", "apples");
    test::write_file(root / "sub" / "deeper" / "x", data.substr(0, 70000));
}

class DoorLive : public ::testing::Test {
protected:
    const Peers& peers = Peers::get();
    TempDir dir;
    std::uint64_t core = 0;

    void SetUp() override {
        // Each test gets its own fixture object and so its own temporary folder, which means that
        // the saved sites start out empty.
        core = must(door()({{"method", "open"}, {"params", {{"dataDir", (dir.path() / "data").string()}}}}));
    }
    // The reply is ignored on purpose: a test may already have closed this core itself.
    void TearDown() override { door()({{"method", "close"}, {"core", core}}); }

    json on_core(const std::string& method, json params = nullptr) const {
        return door()({{"method", method}, {"core", core}, {"params", std::move(params)}});
    }

    // Saves a site with an empty id and returns the id that the core gave it. Later requests name
    // the site by that id, so its login details need not be repeated.
    std::string save_site(const std::string& protocol, std::uint16_t port, const std::string& auth = "password") {
        json site = {{"id", ""},          {"name", protocol},   {"protocol", protocol}, {"host", peers.host},
                     {"port", port},      {"username", peers.user}, {"auth", auth},   {"initialPath", ""},
                     {"pasvOnly", false}};
        return must(on_core("sites.save", {{"site", site}}))["id"];
    }

    // Connects, trusting the server once when asked.
    std::uint64_t connect(const std::string& site_id, const json& secrets, const std::string& expect_code) {
        // The site has no pinned key or certificate yet, so this attempt has to fail with the
        // expected code and carry a trust prompt. A first attempt that succeeds is a test failure.
        json first = on_core("connect", {{"siteId", site_id}, {"secrets", secrets}});
        EXPECT_TRUE(first.contains("error")) << first.dump();
        EXPECT_EQ(first["error"]["code"], expect_code) << first.dump();
        const json& trust = first["error"]["trust"];
        if (expect_code == "host_key_unknown") {
            EXPECT_EQ(trust["type"], "hostKey");
            // Pins the very hash that the server presented in the failed attempt, so the second
            // attempt can match it.
            must(on_core("sites.trustHostKey", {{"siteId", site_id}, {"sha256", trust["sha256"]}}));
        } else {
            EXPECT_EQ(trust["type"], "certificate");
            EXPECT_FALSE(trust["reason"].get<std::string>().empty());
            must(on_core("sites.trustCertificate", {{"siteId", site_id}, {"sha256", trust["sha256"]}}));
        }
        // Same request as before; only the pinned hash differs. The returned number is the
        // connection handle that the conn.* methods take.
        json second = must(on_core("connect", {{"siteId", site_id}, {"secrets", secrets}}));
        EXPECT_TRUE(second["encrypted"].get<bool>());
        return second["conn"];
    }

    // Polls the list until item `id` is neither queued nor running; gives its state.
    json settled(std::uint64_t id) const {
        // Up to 1200 rounds with 100 ms pauses give at least two minutes. Paused, cancelled and
        // failed items also count as settled, so callers must check which state came back.
        for (int i = 0; i < 1200; ++i) {
            for (const auto& item : must(on_core("transfers.list")))
                if (item["id"] == id && item["state"]["type"] != "queued" && item["state"]["type"] != "running")
                    return item["state"];
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        // A made-up state type: the caller's comparison then fails and prints this text instead of
        // hanging.
        return {{"type", "never settled"}};
    }

    // Polls the feed until the top-level transfer `id` has finished; gives its final state.
    json wait_done(std::uint64_t id) const {
        // Each call may wait up to a second for news, so no sleep is needed here. With 600 rounds,
        // a quiet feed is given about ten minutes.
        for (int i = 0; i < 600; ++i) {
            for (const auto& item : must(on_core("changes", {{"timeoutMs", 1000}})))
                if (item["id"] == id && item["state"]["type"] != "queued" && item["state"]["type"] != "running")
                    return item["state"];
        }
        return {{"type", "never finished"}};
    }
};

// Takes one SFTP site through its whole life: trust, browse, upload, download, rename, delete,
// reconnect and release. The order matters, as each step works on what the one before left on the
// server.
TEST_F(DoorLive, SftpSiteTrustBrowseAndMoveAFolder) {
    std::string id = save_site("sftp", peers.ssh_port);
    json secrets = {{"password", peers.password}};
    std::uint64_t conn = connect(id, secrets, "host_key_unknown");
    std::string home = must(on_core("conn.home", {{"conn", conn}}));
    std::string base = home + "/door-sftp";
    must(on_core("conn.mkdir", {{"conn", conn}, {"path", base}}));
    json listing = must(on_core("conn.list", {{"conn", conn}, {"path", home}}));
    bool found = false;
    for (const auto& e : listing) found = found || (e["path"] == base && e["kind"] == "dir");
    EXPECT_TRUE(found) << listing.dump();

    fs::path local = dir.path() / "up";
    make_tree(local);
    // The remote path names the target folder itself: the content of `local` lands directly under
    // base/tree, as the later stat of base/tree/big.bin shows.
    std::uint64_t up = must(on_core("transfers.upload", {{"siteId", id}, {"secrets", secrets}, {"remote", base + "/tree"},
                                                         {"local", local.string()}, {"collision", "overwrite"}}));
    EXPECT_EQ(wait_done(up)["type"], "done");
    // Downloads into a different folder, so the comparison below covers bytes that went to the
    // server and back.
    std::uint64_t down = must(on_core("transfers.download", {{"siteId", id}, {"secrets", secrets},
                                                             {"remote", base + "/tree"},
                                                             {"local", (dir.path() / "down").string()},
                                                             {"collision", "overwrite"}}));
    EXPECT_EQ(wait_done(down)["type"], "done");
    EXPECT_EQ(tree_digests(dir.path() / "down"), tree_digests(local));

    json st = must(on_core("conn.stat", {{"conn", conn}, {"path", base + "/tree/big.bin"}}));
    EXPECT_EQ(st["size"], 300000);
    must(on_core("conn.rename", {{"conn", conn}, {"from", base + "/tree/zero"}, {"to", base + "/tree/zero2"}}));
    // The folder still holds the uploaded tree, so this succeeds only if delete works recursively.
    // The stat that follows proves that the top folder is gone.
    must(on_core("conn.delete", {{"conn", conn}, {"path", base}}));
    EXPECT_EQ(on_core("conn.stat", {{"conn", conn}, {"path", base}})["error"]["code"], "not_found");

    must(on_core("transfers.clearFinished"));
    EXPECT_EQ(must(on_core("transfers.list")), json::array());
    // Disconnect and release differ: after a disconnect the handle still works and reconnects on
    // demand, while after a release it is dead and answers with a fixed message.
    must(on_core("conn.disconnect", {{"conn", conn}}));
    EXPECT_EQ(must(on_core("conn.home", {{"conn", conn}})), home);  // connects again
    must(on_core("conn.release", {{"conn", conn}}));
    EXPECT_EQ(on_core("conn.home", {{"conn", conn}})["error"]["message"], "the connection was released");

    // A key and a password travelled in "secrets": neither reaches the saved file.
    std::string key = test::read_file(peers.key_ed25519);
    std::string key_site = save_site("sftp", peers.ssh_port, "key");
    // Trust belongs to a site, not to a host, so the second site needs its own pin. It is copied
    // from the first list entry, which must be the site pinned earlier. The connect below can then
    // succeed at the first try.
    must(on_core("sites.trustHostKey", {{"siteId", key_site}, {"sha256", must(on_core("sites.list"))[0]["hostKeySha256"]}}));
    json key_conn = must(on_core("connect", {{"siteId", key_site}, {"secrets", {{"privateKey", key}}}}));
    must(on_core("conn.release", {{"conn", key_conn["conn"]}}));
    std::string file = test::read_file(dir.path() / "data" / "sites.json");
    EXPECT_EQ(file.find(peers.password), std::string::npos);
    EXPECT_EQ(file.find("PRIVATE KEY"), std::string::npos);
    // Matches just the leading digit, because the time differs from run to run. A null, as stored
    // before the first connect, would not match.
    EXPECT_NE(file.find("\"lastConnectedUnix\": 1"), std::string::npos);
    must(on_core("sites.delete", {{"id", id}}));
}

// Covers both FTPS modes with the certificate prompt, then plain FTP, which has nothing to trust
// and reports itself as unencrypted.
TEST_F(DoorLive, FtpsSitesTrustTheirCertificateAndLogMaskedPasswords) {
    struct Case { std::string protocol; std::uint16_t port; };
    for (const auto& c : {Case{"ftpsExplicit", peers.ftps_explicit_port}, Case{"ftpsImplicit", peers.ftps_implicit_port}}) {
        SCOPED_TRACE(c.protocol);
        std::string id = save_site(c.protocol, c.port);
        std::uint64_t conn = connect(id, {{"password", peers.password}}, "certificate_untrusted");
        std::string home = must(on_core("conn.home", {{"conn", conn}}));
        EXPECT_FALSE(home.empty());
        // Two checks work together: no line may contain the password, and a masked PASS line must
        // exist. Without the second, an empty log would pass.
        bool masked = false;
        for (const auto& line : must(on_core("conn.log", {{"conn", conn}}))) {
            std::string text = line["text"];
            EXPECT_EQ(text.find(peers.password), std::string::npos);
            masked = masked || text == "PASS ****";
        }
        EXPECT_TRUE(masked);
        must(on_core("conn.release", {{"conn", conn}}));
    }
    std::string plain = save_site("ftp", peers.ftp_port);
    // The fixture's connect() does not fit here, since it demands a failed first attempt and an
    // encrypted second one.
    json r = must(on_core("connect", {{"siteId", plain}, {"secrets", {{"password", peers.password}}}}));
    EXPECT_FALSE(r["encrypted"].get<bool>());
    bool connect_log_masked = false;
    // This log is asked for by site id, not by connection handle.
    for (const auto& line : must(on_core("sites.connectLog", {{"siteId", plain}})))
        connect_log_masked = connect_log_masked || line["text"] == "PASS ****";
    EXPECT_TRUE(connect_log_masked);
}

TEST_F(DoorLive, PauseResumeCancelThroughTheFeed) {
    std::string id = save_site("ftp", peers.ftp_port);
    json secrets = {{"password", peers.password}};
    json conn = must(on_core("connect", {{"siteId", id}, {"secrets", secrets}}));
    std::string home = must(on_core("conn.home", {{"conn", conn["conn"]}}));
    fs::path local = dir.path() / "up";
    make_tree(local);
    std::uint64_t up = must(on_core("transfers.upload", {{"siteId", id}, {"secrets", secrets},
                                                         {"remote", home + "/door-pause"}, {"local", local.string()},
                                                         {"collision", "overwrite"}}));
    // The pause races the running upload, so both outcomes are accepted below.
    must(on_core("transfers.pause", {{"id", up}}));
    // Paused, or already done when the pause came too late.
    std::string after_pause = settled(up)["type"];
    EXPECT_TRUE(after_pause == "paused" || after_pause == "done") << after_pause;
    // Must answer ok even when the upload is already done. It must also take a paused item out of
    // that state before it returns, because settled() would otherwise report "paused" again.
    must(on_core("transfers.resume", {{"id", up}}));
    EXPECT_EQ(settled(up)["type"], "done");
    std::uint64_t again = must(on_core("transfers.upload", {{"siteId", id}, {"secrets", secrets},
                                                            {"remote", home + "/door-pause"}, {"local", local.string()},
                                                            {"collision", "overwrite"}}));
    must(on_core("transfers.cancel", {{"id", again}}));
    std::string after_cancel = settled(again)["type"];
    EXPECT_TRUE(after_cancel == "cancelled" || after_cancel == "done") << after_cancel;
    must(on_core("conn.delete", {{"conn", conn["conn"]}, {"path", home + "/door-pause"}}));
}

// The count includes "." and ".." and, for the descriptor folder, the one opened here. These
// extras are the same in each call, so comparing two counts is sound. A folder that can't be
// opened gives 0.
std::size_t count_entries(const char* dir) {
    std::size_t n = 0;
    if (DIR* d = opendir(dir)) {
        while (readdir(d)) ++n;
        closedir(d);
    }
    return n;
}

TEST_F(DoorLive, ManyCoresLeaveNoThreadOrFileBehind) {
    std::string id = save_site("ftp", peers.ftp_port);
    // Closes the fixture's core so that its threads and files don't enter the counts. The site was
    // saved before this, so each later core finds it in the same data folder.
    door()({{"method", "close"}, {"core", core}});
    json secrets = {{"password", peers.password}};
    std::size_t threads_before = 0, fds_before = 0;
    // The first round warms what the process keeps for good (libraries' lazily opened files).
    for (int i = 0; i <= 50; ++i) {
        // Round 0 is the warm-up; the baseline is taken before round 1, so 50 full rounds are
        // measured.
        if (i == 1) {
            threads_before = count_entries("/proc/self/task");
            fds_before = count_entries("/proc/self/fd");
        }
        std::uint64_t c = must(door()({{"method", "open"}, {"params", {{"dataDir", (dir.path() / "data").string()}}}}));
        json conn = must(door()({{"method", "connect"}, {"core", c}, {"params", {{"siteId", id}, {"secrets", secrets}}}}));
        // Only the queuing is checked. The remote file is not expected to exist, and nobody waits
        // for the outcome, so close may meet the transfer in any state.
        must(door()({{"method", "transfers.download"}, {"core", c},
                     {"params", {{"siteId", id}, {"secrets", secrets}, {"remote", "/nonexistent-" + std::to_string(i)},
                                 {"local", (dir.path() / "d").string()}, {"collision", "overwrite"}}}}));
        must(door()({{"method", "conn.list"}, {"core", c}, {"params", {{"conn", conn["conn"]}, {"path", "/"}}}}));
        // The connection is not released first: close has to clean it up along with the transfer.
        door()({{"method", "close"}, {"core", c}});
    }
    // Closing drops the last reference of each core: its threads are joined before close returns.
    EXPECT_EQ(count_entries("/proc/self/task"), threads_before);
    EXPECT_EQ(count_entries("/proc/self/fd"), fds_before);
    // Gives TearDown a live handle again.
    core = must(door()({{"method", "open"}, {"params", {{"dataDir", (dir.path() / "data").string()}}}}));
}

TEST_F(DoorLive, CloseWakesAWaitingChangesCallAtOnce) {
    json reply;
    std::thread waiter([&] { reply = on_core("changes", {{"timeoutMs", 60000}}); });
    // Gives the waiter time to enter its call. Should it be late, it finds a closed core and gets
    // the same reply.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    door()({{"method", "close"}, {"core", core}});
    waiter.join();
    // Reading `reply` needs the join above. The exact text also tells an early wake from an
    // expired wait, which would give an ok reply.
    EXPECT_EQ(reply.dump(), R"({"error":{"code":"cancelled","message":"the core is closed","trust":null}})");
}

}  // namespace
}  // namespace olvex::test
