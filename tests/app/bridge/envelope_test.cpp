// One core call, against a scripted core: what goes out, how each reply is read, and that every
// reply is released exactly once.

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <variant>

#include "bridge/core.hpp"
#include "bridge/envelope.hpp"
#include "bridge/testing/scripted_core.hpp"
#include "bridge/utf8.hpp"
#include "tests/app/support/support.hpp"

namespace olvex::app {
namespace {

using testing::ScriptedCore;

// One row of the table below: what is called, what comes back and what the caller must see. Rows
// are filled by position, so a new member belongs at the end with a default, or the existing rows
// shift.
struct ReplyCase {
    std::string name;
    std::string method;
    bool valueForm;  // call<QString> rather than the no-result call
    // nullopt makes the scripted core hand out a null reply, which is not the same as an empty
    // text.
    ScriptedCore::Reply reply;
    // Expected: the value (value form) or success (no-result form) when `code` is empty.
    QString value;
    // Also decides which outcome is expected: a filled code means the call has to fail.
    QString code;
    QString message;
    std::optional<TrustPrompt> trust;
    // For messages that end in the JSON parser's own wording, which the test doesn't pin down.
    bool messagePrefixOnly = false;
};

TEST(AppEnvelope, RepliesAreReadIntoValuesOrErrorsAndAlwaysReleasedOnce) {
    const HostKeyPrompt prompt{"ssh-ed25519", "SHA256:abc", std::nullopt};
    // The rows fix these rules: a value call needs a non-null ok, a no-result call ignores
    // whatever ok holds, and an error wins over an ok beside it. A reply that can't be read
    // becomes "internal" with the method and, where there is one, the path of the bad field. Bad
    // bytes in a reply are repaired, not refused.
    const ReplyCase cases[] = {
        {"a value", "conn.home", true, R"({"ok":"/home/ann"})", "/home/ann", "", "", {}},
        {"null ok to a value call", "conn.home", true, R"({"ok":null})", "", "internal", "empty reply to conn.home", {}},
        {"no ok to a value call", "conn.home", true, R"({})", "", "internal", "empty reply to conn.home", {}},
        {"null ok to a no-result call", "conn.mkdir", false, R"({"ok":null})", "", "", "", {}},
        {"empty object to a no-result call", "conn.mkdir", false, R"({})", "", "", "", {}},
        {"a number to a no-result call", "conn.mkdir", false, R"({"ok":7})", "", "", "", {}},
        {"ok with an error is the error", "conn.home", true,
         R"({"ok":"/x","error":{"code":"not_found","message":"the connection was released","trust":null}})", "",
         "not_found", "the connection was released", {}},
        {"an error without message", "conn.mkdir", false, R"({"error":{"code":"network","trust":null}})", "",
         "internal", "reading the reply to conn.mkdir: error.message: missing", {}},
        {"a host key trust object is carried", "connect", false,
         R"({"error":{"code":"host_key_unknown","message":"unknown host key","trust":)"
         R"({"type":"hostKey","algorithm":"ssh-ed25519","sha256":"SHA256:abc","expected":null}}})",
         "", "host_key_unknown", "unknown host key", TrustPrompt{prompt}},
        {"trust null is none", "connect", false,
         R"({"error":{"code":"auth_failed","message":"the server refused","trust":null}})", "", "auth_failed",
         "the server refused", {}},
        {"an unknown trust prompt fails the reply", "connect", false,
         R"({"error":{"code":"host_key_unknown","message":"m","trust":{"type":"host_key","sha256":"x"}}})", "",
         "internal", "reading the reply to connect: error.trust.type: unknown trust prompt", {}},
        {"a value of the wrong kind", "conn.home", true, R"({"ok":5})", "", "internal",
         "reading the reply to conn.home: ok: expected a text, found a number", {}},
        {"not an object", "conn.mkdir", false, R"([])", "", "internal",
         "reading the reply to conn.mkdir: expected an object, found a list", {}},
        {"not JSON", "conn.home", true, "garbage", "", "internal", "reading the reply to conn.home: ", {}, true},
        {"a bad byte in a message reads as U+FFFD", "conn.mkdir", false,
         "{\"error\":{\"code\":\"io\",\"message\":\"caf\xFF\",\"trust\":null}}", "", "io",
         QStringLiteral("caf") + QChar(0xFFFD), {}},
        {"no reply at all", "conn.home", true, std::nullopt, "", "internal", "no reply to conn.home", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new scripted core for each row, so the release counters start from zero.
        ScriptedCore core;
        core.answer(c.method, c.reply);
        // Both forms of call put their error here, so the checks after the branch serve either
        // one.
        std::optional<OlvexError> error;
        if (c.valueForm) {
            auto r = call<QString>(core.api(), 1, c.method);
            if (r) {
                EXPECT_EQ(*r, c.value);
            }
            if (!r) error = r.error();
        } else {
            auto r = call(core.api(), 1, c.method);
            if (!r) error = r.error();
        }
        EXPECT_EQ(error.has_value(), !c.code.isEmpty());
        if (error) {
            EXPECT_EQ(error->code, c.code);
            if (c.messagePrefixOnly) {
                EXPECT_TRUE(error->message.startsWith(c.message)) << error->message.toStdString();
                // Beyond the fixed prefix there has to be some detail: a message ending at
                // "conn.home: " would fail.
                EXPECT_GT(error->message.size(), c.message.size());
            } else {
                EXPECT_EQ(error->message, c.message);
            }
            EXPECT_EQ(error->trust, c.trust);
        }
        // A null reply is never released; every other one exactly once, failures included.
        EXPECT_EQ(core.handedOut(), c.reply ? 1u : 0u);
        // Equal counts alone could hide one reply released twice and another not at all, so the
        // outstanding and bad releases are checked as well.
        EXPECT_EQ(core.freed(), core.handedOut());
        EXPECT_EQ(core.outstanding(), 0u);
        EXPECT_EQ(core.badFrees(), 0u);
    }
}

TEST(AppEnvelope, RequestsAreCompactAndLeaveOutAnAbsentCore) {
    ScriptedCore core;
    core.answer("sites.list", R"({"ok":[]})");
    core.answer("version", R"({"ok":"0.4.0"})");
    core.answer("conn.rename", R"({"ok":null})");
    ASSERT_TRUE(call<QList<Site>>(core.api(), 7, "sites.list"));
    ASSERT_TRUE(call<QString>(core.api(), std::nullopt, "version"));
    // The parameters are given as to, from, conn and expected as conn, from, to: the keys go out
    // sorted, whatever order the caller used.
    ASSERT_TRUE(call(core.api(), 7, "conn.rename", {{"to", QStringLiteral("/b c")}, {"from", "/a"}, {"conn", 3}}));
    // Compared as text, not as parsed JSON, so white space, key order and a "core":null in place
    // of an absent key would all be noticed.
    const std::vector<std::string> expected = {
        R"({"core":7,"method":"sites.list","params":{}})",
        R"({"method":"version","params":{}})",
        R"({"core":7,"method":"conn.rename","params":{"conn":3,"from":"/a","to":"/b c"}})",
    };
    EXPECT_EQ(core.requests(), expected);
}

TEST(AppEnvelope, ARequestThatCannotBeWrittenIsNeverSent) {
    ScriptedCore core;
    // Byte 0xFF can't occur in UTF-8. It is put in as a raw std::string because a QString holds
    // UTF-16 and couldn't carry it. Unlike a reply, a request is not repaired: a replaced byte
    // would name a different path.
    auto r = call(core.api(), 7, "conn.mkdir", {{"path", Json(std::string("/bad\xFF"))}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "internal");
    EXPECT_TRUE(r.error().message.startsWith("encoding conn.mkdir: ")) << r.error().message.toStdString();
    // The encoding fails before the core is called, so the error is the call's only effect.
    EXPECT_TRUE(core.requests().empty());
}

// Every operation of Core and Connection, each once: the five methods that need no core go without
// "core", every other one with the Core's handle, and every request is compact with "params".
TEST(AppEnvelope, EveryOperationSendsTheCoreExactlyWhenItNeedsOne) {
    ScriptedCore script;
    // Only the replies needed to get a Core and a Connection are scripted. The results of the
    // other calls are dropped, since the requests alone matter here.
    script.answer("open", R"({"ok":7})");
    script.answer("sites.list", R"({"ok":[]})");
    script.answer("connect", R"({"ok":{"conn":3,"encrypted":true}})");
    {
        // The inner block ends before the requests are read, so the release of the Connection and
        // the close of the Core are already among them.
        auto core = Core::create("/data", std::make_shared<MemorySecretStore>(), nullptr, script.api());
        ASSERT_TRUE(core);
        const Core& c = **core;
        (void)c.sites();
        (void)c.saveSite(Site{}, SiteSecrets{});
        (void)c.deleteSite("a");
        (void)c.trustHostKey("a", "s");
        (void)c.trustCertificate("a", "s");
        (void)c.connectLog("a");
        (void)c.download("a", "/r", "/l", Collision::rename);
        (void)c.upload("a", "/l", "/r", Collision::rename);
        (void)c.transfers();
        c.pauseTransfer(1);
        c.resumeTransfer(1);
        c.cancelTransfer(1);
        c.clearFinishedTransfers();
        (void)c.generateKey("olvex");
        (void)c.publicKey("k", std::nullopt);
        (void)version(script.api());
        (void)defaultPort(Protocol::ftp, script.api());
        auto conn = c.connect("a");
        ASSERT_TRUE(conn);
        const Connection& n = **conn;
        (void)n.home();
        (void)n.list("/");
        (void)n.stat("/");
        (void)n.mkdir("/d");
        (void)n.rename("/d", "/e");
        (void)n.remove("/e");
        (void)n.log();
        n.disconnect();
    }
    // open has no handle to send because it is the call that creates one; the other four work
    // without any state of a Core.
    const std::set<std::string> withoutCore = {"open", "version", "defaultPort", "keys.generate", "keys.public"};
    std::set<std::string> seen;
    for (const auto& text : script.requests()) {
        const Json request = Json::parse(text);
        const std::string method = request["method"];
        SCOPED_TRACE(method);
        seen.insert(method);
        // Parsing and writing again must give the same text, which holds only for compact output
        // with sorted keys.
        EXPECT_EQ(text, request.dump());  // compact: no white space
        ASSERT_TRUE(request["params"].is_object());
        if (withoutCore.count(method)) {
            EXPECT_FALSE(request.contains("core"));
        } else {
            EXPECT_EQ(request["core"], 7);
        }
    }
    // All 30 methods of the door: the polling thread sent "changes", the teardowns the rest.
    EXPECT_EQ(seen.size(), 30u);
}

TEST(AppEnvelope, UploadParametersGoInKeyOrderAndOptionalOnesOnlyWhenGiven) {
    ScriptedCore script;
    script.answer("open", R"({"ok":7})");
    script.answer("sites.list", R"({"ok":[]})");
    // The largest 64-bit unsigned value, 2^64 - 1. Read through a double or a signed integer it
    // would come out changed.
    script.answer("transfers.upload", R"({"ok":18446744073709551615})");
    script.answer("keys.public", R"({"ok":"ssh-ed25519 AAAA"})");
    auto core = Core::create("/data", std::make_shared<MemorySecretStore>(), nullptr, script.api());
    ASSERT_TRUE(core);
    // The fifth argument is the optional name; the second upload leaves it out, and its key is
    // then missing from the request instead of null.
    auto id = (*core)->upload("abc", "/l", "/r", Collision::rename, QStringLiteral("n"));
    ASSERT_TRUE(id);
    EXPECT_EQ(*id, 18446744073709551615ULL);
    (void)(*core)->upload("abc", "/l", "/r", Collision::skip);
    (void)(*core)->publicKey("k", std::nullopt);
    (void)(*core)->publicKey("k", QStringLiteral(""));

    std::vector<std::string> uploads;
    // Filters by text, which keeps the order of sending and drops the open, the polls and the
    // lookups.
    for (const auto& r : script.requests())
        if (r.find("transfers.upload") != std::string::npos || r.find("keys.public") != std::string::npos)
            uploads.push_back(r);
    // An upload carries "secrets" even when it is empty, as here where no site is listed. For the
    // key, nullopt omits the passphrase, while an empty one is sent as "": the two are different
    // requests.
    const std::vector<std::string> expected = {
        R"({"core":7,"method":"transfers.upload","params":{"collision":"rename","local":"/l","name":"n","remote":"/r","secrets":{},"siteId":"abc"}})",
        R"({"core":7,"method":"transfers.upload","params":{"collision":"skip","local":"/l","remote":"/r","secrets":{},"siteId":"abc"}})",
        R"({"method":"keys.public","params":{"privateKey":"k"}})",
        R"({"method":"keys.public","params":{"passphrase":"","privateKey":"k"}})",
    };
    EXPECT_EQ(uploads, expected);
}

// A row whose out equals its in also states that the input is well-formed; the loop below relies
// on that.
struct Utf8Case {
    std::string name;
    std::string in;
    std::string out;
};

TEST(AppEnvelope, IllFormedUtf8IsRepairedOneReplacementPerMaximalSubpart) {
    const std::string fffd = "\xEF\xBF\xBD";
    // E2 82 is a valid start of a three-byte sequence, so the cut gives one replacement. ED can't
    // be followed by A0, so ED, A0 and 80 are replaced one by one, giving three; F4 90 80 80 gives
    // four in the same way. Literals such as "a\xFF" "b" are split because a hex escape would
    // otherwise take the b as a further digit.
    const Utf8Case cases[] = {
        {"well-formed text stays", "a\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80", "a\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {"a lone 0xFF", "a\xFF" "b", "a" + fffd + "b"},
        {"a cut sequence is one", "\xE2\x82" "x", fffd + "x"},
        {"a cut sequence at the end", "x\xF0\x9F\x98", "x" + fffd},
        {"an overlong form", "\xC0\xAF", fffd + fffd},
        {"an overlong three-byte form", "\xE0\x80\xAF", fffd + fffd + fffd},
        {"a surrogate", "\xED\xA0\x80", fffd + fffd + fffd},
        {"above U+10FFFF", "\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},
        {"a stray continuation byte", "\x80" "a", fffd + "a"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(repairUtf8(c.in), c.out);
        // Ties the two functions together: text is valid exactly when repairing it changes
        // nothing.
        EXPECT_EQ(isValidUtf8(c.in), c.in == c.out);
        // Repaired text has to pass the check itself, so a second repair would leave it as it is.
        EXPECT_TRUE(isValidUtf8(repairUtf8(c.in)));
    }
}

}  // namespace
}  // namespace olvex::app
