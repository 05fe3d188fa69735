// Core and Connection against a scripted core: the polling thread, teardown order, the relay, and
// what each operation does when its call fails.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bridge/core.hpp"
#include "bridge/testing/scripted_core.hpp"
#include "tests/app/support/support.hpp"

namespace olvex::app {
namespace {

using testing::ScriptedCore;
using test::RecordingListener;
using test::threadGone;
using test::threadRunning;

// Has to match the name the polling thread really runs under. With a wrong name the checks that no
// such thread exists would pass for nothing, which is why other tests also expect to find it
// running.
const char* const pollThread = "olvex-changes";

// A complete transfer item in which id and state type vary and the rest is fixed. totalBytes is
// null, standing for a size not yet known.
std::string itemJson(std::uint64_t id, const char* state) {
    Json item{{"id", id},         {"siteId", "s"},       {"direction", "download"}, {"remote", "/r"},
              {"local", "/l"},    {"name", "r"},         {"isFolder", false},       {"totalBytes", nullptr},
              {"doneBytes", 0},   {"bytesPerSecond", 0}, {"state", {{"type", state}}}};
    return item.dump();
}

// The items are already JSON text, so they are joined and not encoded again: A and B give
// {"ok":[A,B]}, and no items give {"ok":[]}.
std::string changesReply(const std::vector<std::string>& items) {
    std::string out = R"({"ok":[)";
    for (std::size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + items[i];
    return out + "]}";
}

// The methods sent, without the poll's "changes" and the secret lookups' "sites.list".
std::vector<std::string> operations(const ScriptedCore& script) {
    std::vector<std::string> out;
    // Polls are sent from their own thread at times the test doesn't control; leaving them out is
    // what lets a test compare the rest as one exact list.
    for (auto& m : script.methods())
        if (m != "changes" && m != "sites.list") out.push_back(m);
    return out;
}

TEST(AppCore, AFailingOpenLeavesNoThreadAndNoHandle) {
    ScriptedCore script;
    script.answer("open", R"({"error":{"code":"io","message":"creating /x: Permission denied","trust":null}})");
    auto core = Core::create("/x", std::make_shared<MemorySecretStore>(), std::make_shared<RecordingListener>(),
                             script.api());
    ASSERT_FALSE(core);
    EXPECT_EQ(core.error(), (OlvexError{"io", "creating /x: Permission denied", std::nullopt}));
    // Neither "changes" nor "close" may follow: without a handle there is nothing to poll or to
    // close.
    EXPECT_EQ(script.methods(), std::vector<std::string>{"open"});
    EXPECT_FALSE(threadRunning(pollThread));
}

TEST(AppCore, ChangedTransfersReachTheListenerInOrderUntilTheFirstFailure) {
    ScriptedCore script;
    script.answer("open", R"({"ok":7})");
    auto listener = std::make_shared<RecordingListener>();
    auto core = Core::create("/d", std::make_shared<MemorySecretStore>(), listener, script.api());
    ASSERT_TRUE(core);
    EXPECT_TRUE(threadRunning(pollThread));

    // The first reply carries three items and the second one more, which makes the four awaited
    // below. Item 2 comes in both, so the order within a reply and across replies is covered.
    script.pushChanges(changesReply({itemJson(1, "queued"), itemJson(2, "queued"), itemJson(3, "running")}));
    script.pushChanges(changesReply({itemJson(2, "done")}));
    ASSERT_TRUE(listener->waitFor([](const auto& items) { return items.size() == 4; }));

    // A reply that cannot be read ends the poll for good, like any other failure.
    script.pushChanges("garbage");
    ASSERT_TRUE(threadGone(pollThread));
    // Counted once the thread is gone, so no poll still under way can raise the number afterwards.
    const std::size_t polls = script.count("changes");
    // Nobody is left to fetch this reply. Item 4 therefore must not appear in the list compared
    // below.
    script.pushChanges(changesReply({itemJson(4, "queued")}));
    EXPECT_EQ(script.count("changes"), polls);

    std::vector<std::pair<std::uint64_t, TransferState::Type>> seen;
    for (const auto& item : listener->items()) seen.emplace_back(item.id, item.state.type);
    const std::vector<std::pair<std::uint64_t, TransferState::Type>> expected = {
        {1, TransferState::Type::queued},
        {2, TransferState::Type::queued},
        {3, TransferState::Type::running},
        {2, TransferState::Type::done}};
    EXPECT_EQ(seen, expected);
    // The Core itself is unaffected: its teardown still closes.
    core->reset();
    // The poll ended by itself long before, yet the handle from open still has to be given back.
    EXPECT_EQ(script.methods().back(), "close");
}

TEST(AppCore, TheLastConnectionReleasesBeforeTheCoreClosesAndNoThreadOutlivesIt) {
    ScriptedCore script;
    script.answer("open", R"({"ok":7})");
    // The lookup of stored secrets before the connect reads this list. It is empty, and the
    // connect is sent all the same.
    script.answer("sites.list", R"({"ok":[]})");
    script.answer("connect", R"({"ok":{"conn":3,"encrypted":false}})");
    // A null listener is accepted; the polling thread runs regardless, as the check after
    // core->reset() shows.
    auto core = Core::create("/d", std::make_shared<MemorySecretStore>(), nullptr, script.api());
    ASSERT_TRUE(core);
    auto conn = (*core)->connect("a");
    ASSERT_TRUE(conn);
    EXPECT_FALSE((*conn)->encrypted());

    // core is the result wrapper, so the arrow reaches the shared_ptr inside it and drops that
    // reference.
    core->reset();  // the Connection still holds the Core
    EXPECT_TRUE(threadRunning(pollThread));
    EXPECT_EQ(script.count("close"), 0u);

    (*conn)->disconnect();
    conn->reset();
    // Gone when the destructor returned: it waited for the thread.
    EXPECT_FALSE(threadRunning(pollThread));
    // An explicit disconnect doesn't replace the release: both are sent, the release when the last
    // reference to the Connection goes, and the close after it.
    const std::vector<std::string> expected = {"open", "connect", "conn.disconnect", "conn.release", "close"};
    EXPECT_EQ(operations(script), expected);
    // The handle is the 3 from the connect reply, not the Core's 7. That there is a release to
    // look at was settled by the comparison above.
    for (const auto& r : script.requestsOf("conn.release")) EXPECT_EQ(r["params"]["conn"], 3);
    EXPECT_EQ(script.outstanding(), 0u);
    EXPECT_EQ(script.badFrees(), 0u);
}

TEST(AppCore, TheRelayDropsItemsWithoutAHandlerAndCallsItOutsideItsLock) {
    TransferRelay relay;
    TransferItem item;
    item.id = 1;
    relay.transferChanged(item);  // no handler yet: dropped

    std::vector<std::string> calls;
    // Item 2 reaches the first handler, which installs the second; item 3 then reaches the second.
    // The replacement takes effect from the next item, so item 2 is not delivered twice.
    relay.setHandler([&](const TransferItem& i) {
        calls.push_back("first " + std::to_string(i.id));
        // Replacing itself from inside: this would deadlock if the relay held its lock here.
        relay.setHandler([&](const TransferItem& j) { calls.push_back("second " + std::to_string(j.id)); });
    });
    item.id = 2;
    relay.transferChanged(item);
    item.id = 3;
    relay.transferChanged(item);
    // A null handler puts the relay back to dropping, so item 4 leaves no trace in calls.
    relay.setHandler(nullptr);
    item.id = 4;
    relay.transferChanged(item);
    EXPECT_EQ(calls, (std::vector<std::string>{"first 2", "second 3"}));
}

TEST(AppCore, FailedCallsFollowEachOperationsRule) {
    // One shared error for nearly every method, so a different result below comes from the
    // operation's own rule and not from the reply.
    const char* const down = R"({"error":{"code":"network","message":"down","trust":null}})";
    const OlvexError downError{"network", "down", std::nullopt};
    ScriptedCore script;
    script.answer("open", R"({"ok":7})");
    for (const char* m : {"sites.list", "sites.connectLog", "transfers.list", "transfers.pause", "transfers.resume",
                          "transfers.cancel", "transfers.clearFinished", "version", "defaultPort", "sites.save",
                          "sites.delete", "transfers.download", "conn.log", "conn.disconnect", "conn.home"})
        script.answer(m, down);
    // connect gets an error of its own, with a prompt that has `expected` set: a key was pinned
    // before and the server now shows another one.
    script.answer("connect",
                  R"({"error":{"code":"host_key_changed","message":"the host key changed","trust":)"
                  R"({"type":"hostKey","algorithm":"ssh-rsa","sha256":"SHA256:new","expected":"SHA256:old"}}})");
    auto core = Core::create("/d", std::make_shared<MemorySecretStore>(), nullptr, script.api());
    ASSERT_TRUE(core);
    const Core& c = **core;

    // Listings give empty lists, control calls are quiet, the globals give their stand-ins.
    EXPECT_TRUE(c.sites().isEmpty());
    EXPECT_TRUE(c.connectLog("a").isEmpty());
    EXPECT_TRUE(c.transfers().isEmpty());
    // These four return nothing, so getting past them without an exception is the whole check.
    c.pauseTransfer(1);
    c.resumeTransfer(1);
    c.cancelTransfer(1);
    c.clearFinishedTransfers();
    EXPECT_EQ(version(script.api()), "unknown");
    EXPECT_EQ(defaultPort(Protocol::sftp, script.api()), 0);

    // The rest pass the error on unchanged, a trust prompt included.
    EXPECT_EQ(c.saveSite(Site{}, std::nullopt).error(), downError);
    EXPECT_EQ(c.deleteSite("a").error(), downError);
    EXPECT_EQ(c.download("a", "/r", "/l", Collision::rename).error(), downError);
    // sites.list is scripted to fail as well, yet what comes back is connect's own error.
    auto refused = c.connect("a");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, "host_key_changed");
    // All three prompt fields have to survive, including the old fingerprint, without which a
    // changed key would look like one seen for the first time.
    EXPECT_EQ(refused.error().trust,
              TrustPrompt(HostKeyPrompt{"ssh-rsa", "SHA256:new", QStringLiteral("SHA256:old")}));
}

TEST(AppCore, AnUnreadableReplyIsRefusedWholeAndChangesNoSecret) {
    ScriptedCore script;
    script.answer("open", R"({"ok":7})");
    // A success reply with a single bad field: port 70000 is above 65535, the largest unsigned
    // 16-bit value.
    script.answer("sites.save",
                  R"({"ok":{"id":"0123456789abcdef","name":"n","protocol":"sftp","host":"h","port":70000,)"
                  R"("username":"u","auth":"password","initialPath":"","pasvOnly":false}})");
    auto store = std::make_shared<test::RecordingSecretStore>();
    auto core = Core::create("/d", store, nullptr, script.api());
    ASSERT_TRUE(core);
    // A password is passed on purpose, so that a store written before the reply was read would
    // show a recorded change.
    auto saved = (*core)->saveSite(Site{}, SiteSecrets{QStringLiteral("pw"), std::nullopt, std::nullopt});
    ASSERT_FALSE(saved);
    // The message names the method, the path to the field and the reason, and the rest of the site
    // is not returned.
    EXPECT_EQ(saved.error().message,
              "reading the reply to sites.save: ok.port: out of range for an unsigned 16-bit integer");
    // The secrets may go into the store only after the reply has been read in full. Otherwise the
    // caller would see a failed save while the password had already been changed.
    EXPECT_TRUE(store->changes().empty());
}

TEST(AppCore, AConnectionsListingFailureIsAnEmptyTranscriptButAFolderFailureIsAnError) {
    ScriptedCore script;
    script.answer("open", R"({"ok":7})");
    script.answer("sites.list", R"({"ok":[]})");
    script.answer("connect", R"({"ok":{"conn":3,"encrypted":true}})");
    // log and home both get an error reply here; the difference checked below lies in how the two
    // methods treat it.
    script.answer("conn.log", R"({"error":{"code":"not_found","message":"the connection was released","trust":null}})");
    script.answer("conn.home", R"({"error":{"code":"timeout","message":"the server did not answer in time","trust":null}})");
    auto core = Core::create("/d", std::make_shared<MemorySecretStore>(), nullptr, script.api());
    ASSERT_TRUE(core);
    auto conn = (*core)->connect("a");
    ASSERT_TRUE(conn);
    // log has no way to report the failure, while home returns it, so an empty transcript doesn't
    // prove that the server said nothing.
    EXPECT_TRUE((*conn)->log().isEmpty());
    auto home = (*conn)->home();
    ASSERT_FALSE(home);
    // The description is the code and the message joined by a colon and a space.
    EXPECT_EQ(home.error().errorDescription(), "timeout: the server did not answer in time");
}

}  // namespace
}  // namespace olvex::app
