// What the door refuses before anything is stored or sent: texts with a NUL (which C interfaces
// would cut short) and requests over the size limit.

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <fstream>

#include "core/api/api.hpp"
#include "core/api/registry.hpp"
#include "tests/fake/fake_session.hpp"
#include "tests/support/temp_dir.hpp"

namespace olvex::api {
namespace {

using nlohmann::json;

const std::string nul_path_error = "a path cannot contain a NUL character";

std::string with_nul(std::string_view before, std::string_view after) {
    std::string s(before);
    s += '\0';
    s += after;
    return s;
}

json call_json(const json& request) { return json::parse(call(request.dump())); }

json ok(const json& reply) {
    EXPECT_TRUE(reply.contains("ok")) << reply.dump();
    return reply.value("ok", json());
}

// Every operation a session of the fake remote can be asked for, connects included.
int remote_calls(const test::FakeRemote& remote) {
    int n = 0;
    for (const char* op : {"connect", "home", "list", "stat", "modified_time", "mkdir", "rmdir", "remove", "rename",
                           "set_mtime", "upload", "download"})
        n += remote.calls(op);
    return n;
}

json site(std::string host = "127.0.0.1") {
    return {{"id", ""},          {"name", "n"},         {"protocol", "sftp"},         {"host", std::move(host)},
            {"port", 22},        {"username", "u"},     {"auth", "password"},         {"initialPath", "/srv"},
            {"pasvOnly", false}, {"hostKeySha256", nullptr}};
}

// A core over a fake remote, registered at the door as "open" would.
class DoorGuardTest : public ::testing::Test {
protected:
    test::TempDir dir;
    std::shared_ptr<test::FakeRemote> remote = std::make_shared<test::FakeRemote>();
    std::uint64_t core = 0;

    std::filesystem::path data() const { return dir.path() / "data"; }
    void open_core() {
        service::CoreSettings settings;
        settings.connector = remote->connector();
        auto c = Core::open(data(), std::move(settings));
        ASSERT_TRUE(c) << c.error();
        core = Registry::instance().add_core(std::move(*c));
    }
    void TearDown() override { call_json({{"method", "close"}, {"core", core}}); }
    json on_core(const std::string& method, json params = nullptr) {
        return call_json({{"method", method}, {"core", core}, {"params", std::move(params)}});
    }
    std::string sites_file() const {
        std::ifstream in(data() / "sites.json", std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
};

struct Refusal {
    std::string name;
    std::string method;
    json params;
    std::string code;
    std::string message;
};

void expect_refused(const json& reply, const Refusal& c) {
    ASSERT_TRUE(reply.contains("error")) << reply.dump();
    EXPECT_EQ(reply["error"]["code"], c.code);
    EXPECT_EQ(reply["error"]["message"], c.message);
    EXPECT_TRUE(reply["error"]["trust"].is_null());
}

TEST_F(DoorGuardTest, NulInAnyTextIsRefusedBeforeItIsStoredOrSent) {
    open_core();
    json saved = ok(on_core("sites.save", {{"site", site()}}));
    std::string id = saved["id"];
    json conn = ok(on_core("connect", {{"siteId", id}, {"secrets", {{"password", "pw"}}}}));
    std::uint64_t handle = conn["conn"];
    const std::string file_before = sites_file();
    const json sites_before = ok(on_core("sites.list"));
    const int calls_before = remote_calls(*remote);

    auto site_with = [&](std::string key, std::string value, std::string site_id = "") {
        json s = site();
        s["id"] = std::move(site_id);
        s[key] = std::move(value);
        return json{{"site", s}};
    };
    auto conn_params = [&](json p) {
        p["conn"] = handle;
        return p;
    };
    auto transfer = [&](std::string remote_path, std::string local, json name = nullptr) {
        return json{{"siteId", id},       {"remote", std::move(remote_path)}, {"local", std::move(local)},
                    {"collision", "skip"}, {"name", std::move(name)},         {"secrets", {{"password", "pw"}}}};
    };
    const std::string local = (dir.path() / "l").string();
    const std::string host = with_nul("127.0.0.1", ".example.com");
    const std::vector<Refusal> cases = {
        {"host", "sites.save", site_with("host", host), "invalid_path", host + " is not a valid host name"},
        {"host of a saved site", "sites.save", site_with("host", host, id), "invalid_path",
         host + " is not a valid host name"},
        {"user", "sites.save", site_with("username", with_nul("u", "root")), "invalid_path",
         "a user name cannot contain a NUL character"},
        {"site name", "sites.save", site_with("name", with_nul("n", "")), "invalid_path",
         "a site name cannot contain a NUL character"},
        {"initial path", "sites.save", site_with("initialPath", with_nul("/srv", "/x")), "invalid_path",
         nul_path_error},
        {"list", "conn.list", conn_params({{"path", with_nul("/a", "b")}}), "invalid_path", nul_path_error},
        {"stat", "conn.stat", conn_params({{"path", with_nul("/a", "b")}}), "invalid_path", nul_path_error},
        {"mkdir", "conn.mkdir", conn_params({{"path", with_nul("/a", "b")}}), "invalid_path", nul_path_error},
        {"delete", "conn.delete", conn_params({{"path", with_nul("/a", "b")}}), "invalid_path", nul_path_error},
        {"rename from", "conn.rename", conn_params({{"from", with_nul("/a", "b")}, {"to", "/c"}}), "invalid_path",
         nul_path_error},
        {"rename to", "conn.rename", conn_params({{"from", "/c"}, {"to", with_nul("/a", "b")}}), "invalid_path",
         nul_path_error},
        {"upload remote", "transfers.upload", transfer(with_nul("/r", "x"), local), "invalid_path", nul_path_error},
        {"upload local", "transfers.upload", transfer("/r", with_nul(local, "x")), "invalid_path", nul_path_error},
        {"upload name", "transfers.upload", transfer("/r", local, with_nul("n", "x")), "invalid_path",
         nul_path_error},
        {"download remote", "transfers.download", transfer(with_nul("/r", "x"), local), "invalid_path",
         nul_path_error},
        {"download local", "transfers.download", transfer("/r", with_nul(local, "x")), "invalid_path",
         nul_path_error},
        {"download name", "transfers.download", transfer("/r", local, with_nul("n", "x")), "invalid_path",
         nul_path_error},
        {"password", "connect", {{"siteId", id}, {"secrets", {{"password", with_nul("pw", "rest")}}}},
         "auth_failed", "a password cannot contain a NUL character"},
        {"password of a transfer", "transfers.download",
         {{"siteId", id}, {"remote", "/r"}, {"local", local}, {"collision", "skip"},
          {"secrets", {{"password", with_nul("pw", "rest")}}}},
         "auth_failed", "a password cannot contain a NUL character"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        json reply = on_core(c.method, c.params);
        expect_refused(reply, c);
        // The secret itself is never in the reply.
        EXPECT_EQ(reply.dump().find("rest"), std::string::npos);
    }
    EXPECT_EQ(sites_file(), file_before);
    EXPECT_EQ(ok(on_core("sites.list")), sites_before);
    EXPECT_EQ(remote_calls(*remote), calls_before);
    EXPECT_EQ(ok(on_core("transfers.list")), json::array());
    EXPECT_FALSE(std::filesystem::exists(local));
    // The connection is still good for a path without NUL.
    EXPECT_EQ(on_core("conn.mkdir", conn_params({{"path", "/made"}})).dump(), R"({"ok":null})");
}

TEST_F(DoorGuardTest, KeySecretsWithANulAreRefusedWithoutShowingThem) {
    open_core();
    json s = site();
    s["auth"] = "key";
    std::string id = ok(on_core("sites.save", {{"site", s}}))["id"];
    const std::vector<Refusal> cases = {
        {"key at connect", "connect", {{"siteId", id}, {"secrets", {{"privateKey", with_nul("KEY", "secret")}}}},
         "auth_failed", "a private key cannot contain a NUL character"},
        {"passphrase at connect", "connect",
         {{"siteId", id}, {"secrets", {{"privateKey", "KEY"}, {"passphrase", with_nul("pass", "secret")}}}},
         "auth_failed", "a passphrase cannot contain a NUL character"},
        {"key read alone", "keys.public", {{"privateKey", with_nul("KEY", "secret")}}, "auth_failed",
         "a private key cannot contain a NUL character"},
        {"passphrase read alone", "keys.public", {{"privateKey", "KEY"}, {"passphrase", with_nul("pass", "secret")}},
         "auth_failed", "a passphrase cannot contain a NUL character"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        json reply = on_core(c.method, c.params);
        expect_refused(reply, c);
        EXPECT_EQ(reply.dump().find("secret"), std::string::npos);
    }
    EXPECT_EQ(remote_calls(*remote), 0);
}

TEST_F(DoorGuardTest, SitesSavedEarlierWithANulDoNotConnect) {
    const std::string host = with_nul("127.0.0.1", ".example.com");
    struct Case { std::string name; std::string key; std::string value; std::string message; };
    const std::vector<Case> cases = {
        {"host", "host", host, host + " is not a valid host name"},
        {"user", "username", with_nul("u", "root"), "a user name cannot contain a NUL character"},
        {"initial path", "initialPath", with_nul("/srv", "x"), nul_path_error},
        {"site name", "name", with_nul("n", "x"), "a site name cannot contain a NUL character"},
    };
    json file = json::array();
    for (const auto& c : cases) {
        json s = site();
        s["id"] = c.key;
        s[c.key] = c.value;
        file.push_back(s);
    }
    std::filesystem::create_directories(data());
    test::write_file(data() / "sites.json", file.dump(2));
    open_core();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Refusal r{c.name, "connect", {}, "invalid_path", c.message};
        expect_refused(on_core("connect", {{"siteId", c.key}, {"secrets", {{"password", "pw"}}}}), r);
        expect_refused(on_core("transfers.download", {{"siteId", c.key}, {"remote", "/r"},
                                                      {"local", (dir.path() / "l").string()}, {"collision", "skip"}}),
                       r);
    }
    EXPECT_EQ(remote_calls(*remote), 0);
    EXPECT_EQ(ok(on_core("transfers.list")), json::array());
}

TEST(DoorGuardOpenTest, DataFolderWithANulIsNotCreated) {
    test::TempDir dir;
    json reply = call_json({{"method", "open"}, {"params", {{"dataDir", with_nul((dir.path() / "a").string(), "b")}}}});
    expect_refused(reply, {"dataDir", "open", {}, "invalid_path", nul_path_error});
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "a"));
}

// ---- the size limit ----

// {"method":"version","params":{"pad":"xxx..."}} of exactly `size` bytes.
std::string version_request(std::size_t size) {
    const std::string head = R"({"method":"version","params":{"pad":")";
    const std::string tail = R"("}})";
    return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

const std::string too_large_reply =
    R"({"error":{"code":"internal","message":"bad request: the request is larger than 1048576 bytes","trust":null}})";

// Resident memory in bytes, from the kernel's count of resident pages.
std::size_t resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    std::size_t total = 0, resident = 0;
    statm >> total >> resident;
    return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

TEST(DoorGuardSizeTest, RequestsUpToTheLimitAreReadAndLongerOnesRefusedUnread) {
    EXPECT_EQ(max_request_bytes, 1048576u);
    EXPECT_EQ(call(version_request(max_request_bytes)), R"({"ok":"0.4.0"})");
    EXPECT_EQ(call(version_request(max_request_bytes + 1)), too_large_reply);
    // Invalid UTF-8 grows when it is repaired; the limit is on what the caller sent.
    std::string repaired = version_request(max_request_bytes);
    std::fill(repaired.end() - 1000, repaired.end() - 3, '\xff');
    EXPECT_EQ(json::parse(call(repaired)), json::parse(R"({"ok":"0.4.0"})"));
}

// The exported entry point does not even measure a long request: a huge one costs no memory.
TEST(DoorGuardSizeTest, HugeRequestsCostTheExportedDoorNoMemory) {
    void* lib = dlopen(OLVEX_CORE_SO, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    auto call_fn = reinterpret_cast<char* (*)(const char*)>(dlsym(lib, "olvex_call"));
    auto free_fn = reinterpret_cast<void (*)(char*)>(dlsym(lib, "olvex_free"));
    ASSERT_NE(call_fn, nullptr);
    ASSERT_NE(free_fn, nullptr);

    std::string huge = version_request(64 * max_request_bytes);
    const std::size_t before = resident_bytes();
    char* reply = call_fn(huge.c_str());
    const std::size_t after = resident_bytes();
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(std::string(reply), too_large_reply);
    free_fn(reply);
    // Parsing it would take gigabytes; refusing it, next to nothing. Generous for the sanitizers.
    EXPECT_LT(after > before ? after - before : 0, 16 * max_request_bytes);

    std::string at_limit = version_request(max_request_bytes);
    reply = call_fn(at_limit.c_str());
    ASSERT_NE(reply, nullptr);
    EXPECT_STREQ(reply, R"({"ok":"0.4.0"})");
    free_fn(reply);
    // Not unloaded: the library keeps process-wide state for the life of the process.
}

}  // namespace
}  // namespace olvex::api
