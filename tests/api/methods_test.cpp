/*
 * Exercises the core's methods in process and without a server: saved sites, parameter checks, the
 * change feed, core handles and key generation. Requests are built as JSON, passed to `call` as
 * text and parsed again, except where the exact reply text matters. Tests on the fixture open a
 * core on a temporary data folder and pass its handle along; the key tests need none. Nothing here
 * gets as far as a working connection, so cases that name a host or a site must be answered before
 * that point.
 */
#include <gtest/gtest.h>

#include <thread>

#include "core/api/api.hpp"
#include "tests/support/temp_dir.hpp"

namespace olvex::api {
namespace {

using nlohmann::json;

json call_json(const json& request) { return json::parse(call(request.dump())); }

// Records a failure but lets the test go on with null in place of the result. A method that
// answers {"ok":null} gives the same value without a failure.
json ok(const json& reply) {
    EXPECT_TRUE(reply.contains("ok")) << reply.dump();
    return reply.value("ok", json());
}

std::string error_message(const json& reply) {
    EXPECT_TRUE(reply.contains("error")) << reply.dump();
    // The check is repeated because indexing a constant JSON object with a missing key is
    // undefined behaviour.
    return reply.contains("error") ? reply["error"]["message"].get<std::string>() : "";
}

class DoorCoreTest : public ::testing::Test {
protected:
    test::TempDir dir;
    std::uint64_t core = 0;
    void SetUp() override {
        core = ok(call_json({{"method", "open"}, {"params", {{"dataDir", (dir.path() / "data").string()}}}}))
                   .get<std::uint64_t>();
    }
    // The reply is not checked, so tests may close the core themselves; closing an unknown handle
    // is answered with ok.
    void TearDown() override { call_json({{"method", "close"}, {"core", core}}); }
    json on_core(const std::string& method, json params = nullptr) {
        return call_json({{"method", method}, {"core", core}, {"params", params}});
    }
    // Describes a new site when the id is empty. The spaces around the host are deliberate: saving
    // must trim them.
    json site(std::string id = "") {
        return {{"id", id},          {"name", "n"},       {"protocol", "sftp"},    {"host", " example.com "},
                {"port", 22},        {"username", "u"},   {"auth", "password"},    {"initialPath", ""},
                {"pasvOnly", false}, {"hostKeySha256", nullptr}};
    }
};

TEST_F(DoorCoreTest, SitesRoundTripThroughTheDoor) {
    EXPECT_EQ(ok(on_core("sites.list")), json::array());
    json saved = ok(on_core("sites.save", {{"site", site()}}));
    EXPECT_EQ(saved["host"], "example.com");
    // Values that are not known yet come back as null rather than being left out.
    EXPECT_TRUE(saved["lastConnectedUnix"].is_null());
    EXPECT_TRUE(saved["certificateSha256"].is_null());
    std::string id = saved["id"];
    json pinned = ok(on_core("sites.trustHostKey", {{"siteId", id}, {"sha256", "SHA256:abc"}}));
    EXPECT_EQ(pinned["hostKeySha256"], "SHA256:abc");
    // Pinning a key changes the stored site; it must not add a second one.
    EXPECT_EQ(ok(on_core("sites.list")).size(), 1u);
    // A site that was never connected has an empty log, which is not an error.
    EXPECT_EQ(ok(on_core("sites.connectLog", {{"siteId", id}})), json::array());
    EXPECT_EQ(on_core("sites.delete", {{"id", id}}).dump(), R"({"ok":null})");
    // Deleting is not repeatable: the second attempt names the missing id.
    EXPECT_EQ(error_message(on_core("sites.delete", {{"id", id}})), "no saved site " + id);
    // The secret-free file was written through a temporary twin.
    EXPECT_EQ(test::read_file(dir.path() / "data" / "sites.json"), "[]");
}

// Compares whole replies for requests that are wrong or name things that don't exist. No core and
// an unknown core are answered alike.
TEST_F(DoorCoreTest, ParameterErrorsAndLookups) {
    struct Case { std::string name; json request; std::string reply; };
    auto bad = [](std::string d) {
        return R"({"error":{"code":"internal","message":"bad request: )" + d + R"(","trust":null}})";
    };
    const std::string closed = R"({"error":{"code":"cancelled","message":"the core is closed","trust":null}})";
    const std::string released = R"({"error":{"code":"not_found","message":"the connection was released","trust":null}})";
    // The rows also fix the order of checks. A dead connection is reported before a missing path,
    // and a bad collision before the unsaved site "x". Close, release and pause accept unknown ids
    // quietly, so callers can repeat them.
    const std::vector<Case> cases = {
        {"no core", {{"method", "sites.list"}}, closed},
        {"unknown core", {{"method", "sites.list"}, {"core", 987654321}}, closed},
        {"close of an unknown core", {{"method", "close"}, {"core", 12345}}, R"({"ok":null})"},
        {"release unknown", {{"method", "conn.release"}, {"core", core}, {"params", {{"conn", 999999}}}},
         R"({"ok":null})"},
        {"release without conn", {{"method", "conn.release"}, {"core", core}}, bad("missing conn")},
        {"conn looked up before path", {{"method", "conn.list"}, {"core", core}, {"params", {{"conn", 999999}}}},
         released},
        {"collision refused", {{"method", "transfers.upload"}, {"core", core},
                               {"params", {{"siteId", "x"}, {"remote", "/r"}, {"local", "/l"}, {"collision", "merge"}}}},
         bad("collision: unknown variant `merge`, expected one of `overwrite`, `resume`, `skip`, `rename`")},
        {"collision missing", {{"method", "transfers.download"}, {"core", core},
                               {"params", {{"siteId", "x"}, {"remote", "/r"}, {"local", "/l"}}}},
         bad("missing collision")},
        {"pause of an unknown id", {{"method", "transfers.pause"}, {"core", core}, {"params", {{"id", 77}}}},
         R"({"ok":null})"},
        {"negative timeout", {{"method", "changes"}, {"core", core}, {"params", {{"timeoutMs", -1}}}},
         bad("timeoutMs: invalid value: a negative integer, expected u64")},
        {"site missing pasvOnly", {{"method", "sites.save"}, {"core", core},
                                   {"params", {{"site", {{"id", ""}, {"name", "n"}, {"protocol", "ftp"}, {"host", "h"},
                                                         {"port", 21}, {"username", "u"}, {"auth", "password"},
                                                         {"initialPath", ""}}}}}},
         bad("site: missing field `pasvOnly`")},
        {"connect to an unknown site", {{"method", "connect"}, {"core", core}, {"params", {{"siteId", "nope"}}}},
         R"({"error":{"code":"not_found","message":"no saved site nope","trust":null}})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(call(c.request.dump()), c.reply);
    }
}

// The supplied password must not stand in for the key. The missing key is reported instead of a
// network or trust error, which shows that it is checked first.
TEST_F(DoorCoreTest, KeySitesNeedAKeyBeforeAnyNetwork) {
    json s = site();
    s["auth"] = "key";
    std::string id = ok(on_core("sites.save", {{"site", s}}))["id"];
    json r = on_core("connect", {{"siteId", id}, {"secrets", {{"password", "pw"}}}});
    EXPECT_EQ(r.dump(),
              R"({"error":{"code":"auth_failed","message":"no private key is saved for this site","trust":null}})");
}

TEST_F(DoorCoreTest, ChangesWaitsAndCloseWakesItAtOnce) {
    // A timeout of 0 turns the wait into a poll: with nothing to report, the answer is an empty
    // array.
    json empty = on_core("changes", {{"timeoutMs", 0}});
    EXPECT_EQ(ok(empty), json::array());
    std::string reply;
    std::thread waiter([&] { reply = call(json{{"method", "changes"}, {"core", core},
                                               {"params", {{"timeoutMs", 60000}}}}.dump()); });
    // Lets the waiter get into its 60 second wait. If close comes first, the reply is still the
    // same.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    call_json({{"method", "close"}, {"core", core}});
    waiter.join();
    EXPECT_EQ(reply, R"({"error":{"code":"cancelled","message":"the core is closed","trust":null}})");
    // The handle stays dead after close; later calls get an error, not a new core.
    EXPECT_EQ(error_message(on_core("sites.list")), "the core is closed");
}

TEST(DoorOpenTest, HandlesNeverRepeatAndBrokenFoldersFail) {
    test::TempDir dir;
    std::vector<std::uint64_t> handles;
    // All three cores are open on the same folder at once, so a folder is not locked by its first
    // core. The handles must strictly increase, starting above 0.
    for (int i = 0; i < 3; ++i) {
        auto h = ok(call_json({{"method", "open"}, {"params", {{"dataDir", dir.path().string()}}}})).get<std::uint64_t>();
        EXPECT_GT(h, 0u);
        if (!handles.empty()) {
            EXPECT_GT(h, handles.back());
        }
        handles.push_back(h);
    }
    for (auto h : handles) call_json({{"method", "close"}, {"core", h}});
    // An empty file is not an empty list: it is no valid JSON, so open must fail rather than start
    // with no sites. An emptied store is written as "[]".
    test::write_file(dir.path() / "sites.json", "");
    json r = call_json({{"method", "open"}, {"params", {{"dataDir", dir.path().string()}}}});
    EXPECT_EQ(r["error"]["code"], "io");
    EXPECT_TRUE(error_message(r).starts_with("reading saved sites: "));
    EXPECT_EQ(error_message(call_json({{"method", "open"}})), "bad request: missing dataDir");
}

TEST(DoorKeysTest, GenerateAndReadBackWithoutACore) {
    json key = ok(call_json({{"method", "keys.generate"}, {"params", {{"comment", "me@host"}}}}));
    ASSERT_TRUE(key["privateOpenssh"].is_string());
    EXPECT_TRUE(key["publicOpenssh"].get<std::string>().starts_with("ssh-ed25519 "));
    // A SHA-256 hash has 32 bytes, which take 43 base64 characters without padding; with the 7 of
    // "SHA256:" that makes 50.
    EXPECT_EQ(key["fingerprint"].get<std::string>().size(), 50u);
    json pub = ok(call_json({{"method", "keys.public"}, {"params", {{"privateKey", key["privateOpenssh"]}}}}));
    // The whole line is compared, comment included, so the comment must be stored inside the
    // private key too.
    EXPECT_EQ(pub, key["publicOpenssh"]);
    // The text "x" is no key either, but the wrong type of the passphrase is reported first.
    json bad = call_json({{"method", "keys.public"}, {"params", {{"passphrase", 5}, {"privateKey", "x"}}}});
    EXPECT_EQ(error_message(bad), "bad request: passphrase: invalid type: an integer, expected a string");
}

// The comment ends up at the end of the one-line public key, where a line break would start a
// second entry.
TEST(DoorKeysTest, GenerateRefusesACommentThatWouldBreakThePublicLine) {
    struct Case {
        std::string_view name;
        std::string comment;
        std::string error;  // empty: a key is made
    };
    // Lengths count bytes, not characters: 1024 pass and 1025 don't. The 10 MB comment never
    // reaches that check, because the request as a whole is over its limit of 1048576 bytes.
    const Case cases[] = {
        {"line break and a second key", "me\nssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIExample other",
         "bad request: comment: control character 0x0A is not allowed"},
        {"carriage return", "me\r", "bad request: comment: control character 0x0D is not allowed"},
        {"tab", "a\tb", "bad request: comment: control character 0x09 is not allowed"},
        {"DEL", "a\x7f", "bad request: comment: control character 0x7F is not allowed"},
        {"1025 bytes", std::string(1025, 'c'), "bad request: comment: 1025 bytes, more than 1024"},
        {"10 MB: the request itself is too large", std::string(10 * 1024 * 1024, 'c'),
         "bad request: the request is larger than 1048576 bytes"},
        {"1024 bytes", std::string(1024, 'c'), ""},
        {"UTF-8", "schlüssel für mich", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        json r = call_json({{"method", "keys.generate"}, {"params", {{"comment", c.comment}}}});
        if (c.error.empty()) {
            // An ed25519 line has 12 characters of type name and space, then 68 of base64 for a
            // 51-byte blob. Position 80 is thus the space before the comment, which must come back
            // unchanged.
            EXPECT_EQ(ok(r)["publicOpenssh"].get<std::string>().substr(80), " " + c.comment);
        } else {
            EXPECT_EQ(r["error"]["code"], "internal");
            EXPECT_EQ(error_message(r), c.error);
        }
    }
}

}  // namespace
}  // namespace olvex::api
