// The browser model against a scripted core: its first state, listing with and without a
// fallback, the derived lists, disconnecting, and the file actions' exact requests.

#include <gtest/gtest.h>

#include <QSignalSpy>

#include <atomic>
#include <chrono>
#include <thread>

#include "models/app_model.hpp"
#include "tests/app/models/model_fixture.hpp"

namespace olvex::app {
namespace {

using testing::ScriptedCore;
using namespace test;

// Exercises a BrowserModel taken from an AppModel whose core is a ScriptedCore, so requests get
// canned JSON replies and can afterwards be counted or read back. The fixture scripts the replies
// before it builds the model, and a test that needs another answer replaces the handler before the
// call that triggers the request. Loads, connects and file actions finish asynchronously, so tests
// wait with finishes, settle or the platform's pool before checking results. Checks on requests
// compare counts or slices taken before and after a step, because the script's record spans the
// whole test.
std::string listing(const std::vector<Entry>& entries) { return okReply(Json(entries)); }

class BrowserModelTest : public ::testing::Test {
protected:
    // Scripts two sites whose connection lists the same two entries. The second site, s2, starts
    // in /home/me, the folder the first site also lands in after connecting, which the test about
    // an unlistable home relies on.
    void SetUp() override {
        Site second = scriptedSite("s2");
        second.initialPath = QStringLiteral("/home/me");
        scriptBasics(script, {scriptedSite(), second});
        always(script, "conn.list", listing({entry("/home/me/a"), entry("/home/me/b")}));
        model = std::make_unique<AppModel>(platform.make({}, script.api()));
        // A fatal assertion returns from SetUp at once, so browser is not fetched from a model
        // that reported a fatal problem while starting.
        ASSERT_TRUE(platform.fatals.empty());
        browser = model->browser(scriptedSite());
    }

    // Brings browser to the ready phase, using whatever replies are scripted at that moment. An
    // ASSERT returns from this helper alone, so a failure here is recorded but the calling test
    // keeps running.
    void connect() {
        ASSERT_TRUE(finishes(browser->connect()));
        ASSERT_EQ(browser->phase(), Phase::ready());
    }

    // The paths of every request of `method`.
    std::vector<std::string> paths(const std::string& method, const char* key = "path") const {
        // Collects requests from the whole test so far. Callers interested in one step note
        // script.count first and skip that many elements.
        std::vector<std::string> out;
        for (const auto& r : script.requestsOf(method)) out.push_back(r["params"][key].get<std::string>());
        return out;
    }

    // Members are destroyed in reverse order, so model goes before the script and platform it was
    // built on. Keep that order when adding members.
    TestPlatform platform;
    ScriptedCore script;
    std::unique_ptr<AppModel> model;
    // Obtained from model in SetUp and never deleted here; it must not be used once model is gone.
    BrowserModel* browser = nullptr;
};

TEST_F(BrowserModelTest, ANewModelIsIdleAtTheRootInNameOrderAndEncryptedUnlessPlainFtp) {
    struct Case {
        const char* name;
        Protocol protocol;
        bool encrypted;
    };
    // The explicit and implicit FTPS rows both expect encryption, so the flag has to depend on the
    // exact protocol and not on a shared FTP family.
    for (const Case& c : {Case{"sftp", Protocol::sftp, true}, Case{"ftps", Protocol::ftpsExplicit, true},
                          Case{"implicit", Protocol::ftpsImplicit, true}, Case{"ftp", Protocol::ftp, false}}) {
        SCOPED_TRACE(c.name);
        // Constructed directly rather than through model->browser, which gives each protocol a
        // fresh object with no state from the previous row.
        BrowserModel b(scriptedSite("x", c.protocol), model.get());
        EXPECT_EQ(b.phase(), Phase::idle());
        EXPECT_EQ(b.path(), "/");
        EXPECT_TRUE(b.entries().isEmpty());
        EXPECT_EQ(b.sortKey(), SortKey::name);
        EXPECT_TRUE(b.ascending());
        EXPECT_FALSE(b.connected());
        EXPECT_FALSE(b.attempted());
        EXPECT_EQ(b.isEncrypted(), c.encrypted);
        EXPECT_EQ(b.app(), model.get());
    }
    // Building four models must not open a connection; connecting starts with an explicit call.
    EXPECT_EQ(script.count("connect"), 0u);
}

TEST_F(BrowserModelTest, LoadWithoutAConnectionChangesNothing) {
    QSignalSpy loading(browser, &BrowserModel::loadingChanged);
    QSignalSpy entries(browser, &BrowserModel::entriesChanged);
    // The returned result is already finished, so a caller chaining on it is not left waiting. The
    // zero counts below show that loading never flickers on and off either.
    EXPECT_TRUE(browser->load(QStringLiteral("/x")).isFinished());
    EXPECT_EQ(loading.count(), 0);
    EXPECT_EQ(entries.count(), 0);
    EXPECT_EQ(script.count("conn.list"), 0u);
}

TEST_F(BrowserModelTest, ConnectListsHomeAndARelistOfTheSameFolderClearsTheSelection) {
    connect();
    EXPECT_EQ(browser->path(), "/home/me");
    EXPECT_EQ(browser->entries().size(), 2);
    EXPECT_TRUE(browser->connected());
    EXPECT_TRUE(browser->isEncrypted());
    // The selected path is still in the folder after the relist, so an empty selection afterwards
    // comes from the load itself and not from the entry disappearing.
    browser->setSelection({QStringLiteral("/home/me/a")});
    ASSERT_TRUE(finishes(browser->load(QStringLiteral("/home/me"))));
    EXPECT_TRUE(browser->selection().isEmpty());
    EXPECT_FALSE(browser->loading());
}

TEST_F(BrowserModelTest, AFailedListingKeepsEntriesPathAndSelectionAndShowsTheSentence) {
    connect();
    browser->setSelection({QStringLiteral("/home/me/b")});
    // Replaced after connect() so that the first listing succeeds and leaves entries, a path and a
    // selection for the failing load to preserve.
    always(script, "conn.list", errorReply("permission_denied", "no"));
    ASSERT_TRUE(finishes(browser->load(QStringLiteral("/root"))));
    EXPECT_EQ(browser->path(), "/home/me");
    EXPECT_EQ(browser->entries().size(), 2);
    EXPECT_EQ(browser->selection(), QSet<QString>{QStringLiteral("/home/me/b")});
    EXPECT_EQ(browser->alert(), QStringLiteral("You don't have permission to do that."));
    EXPECT_FALSE(browser->loading());
}

TEST_F(BrowserModelTest, AFallbackIsListedOnlyWhenItDiffers) {
    connect();
    struct Case {
        const char* name;
        const char* path;
        const char* fallback;
        std::vector<std::string> listed;
        const char* endsAt;
        bool alert;
    };
    // In the first row /gone fails, /home/me is listed instead and no alert is shown. In the
    // second the fallback is the path that just failed, so one request goes out, the alert appears
    // and the path stays at /home/me from before.
    for (const Case& c : {Case{"differs", "/gone", "/home/me", {"/gone", "/home/me"}, "/home/me", false},
                          Case{"same", "/gone", "/gone", {"/gone"}, "/home/me", true}}) {
        SCOPED_TRACE(c.name);
        // Clears what an earlier row may have left, so the alert check below speaks for this row
        // alone.
        browser->setAlert(std::nullopt);
        // Marks where this row's requests begin, leaving out those sent by connect() and by the
        // previous row.
        const auto before = script.count("conn.list");
        // Fails /gone and answers other paths with a single entry, so success depends on the path
        // asked for and not on how many requests came before.
        script.handle("conn.list", [](const Json& r) -> ScriptedCore::Reply {
            if (r["params"]["path"] == "/gone") return errorReply("not_found", "gone");
            return listing({entry("/home/me/z")});
        });
        ASSERT_TRUE(finishes(browser->load(QString::fromLatin1(c.path), QString::fromLatin1(c.fallback))));
        const auto all = paths("conn.list");
        EXPECT_EQ(std::vector<std::string>(all.begin() + long(before), all.end()), c.listed);
        EXPECT_EQ(browser->path(), c.endsAt);
        EXPECT_EQ(browser->alert().has_value(), c.alert);
        EXPECT_FALSE(browser->loading());
    }
}

TEST_F(BrowserModelTest, SelectedEntriesKeepListingOrderAndIncludeFilteredOnes) {
    // The order zeta, alpha, mid is deliberately not alphabetical: sorting the result by name
    // would give mid before zeta and fail the checks below.
    always(script, "conn.list", listing({entry("/home/me/zeta"), entry("/home/me/alpha"), entry("/home/me/mid")}));
    connect();
    // Matches alpha alone, so both entries selected next are hidden by the filter yet must still
    // be returned.
    browser->setSearch(QStringLiteral("alp"));
    browser->setSelection({QStringLiteral("/home/me/mid"), QStringLiteral("/home/me/zeta")});
    ASSERT_EQ(browser->visibleEntries().size(), 1);
    const auto selected = browser->selectedEntries();
    ASSERT_EQ(selected.size(), 2);
    EXPECT_EQ(selected[0].name, "zeta");
    EXPECT_EQ(selected[1].name, "mid");
}

TEST_F(BrowserModelTest, WritingTheStoredValueNotifiesNothingButTrustAlwaysNotifies) {
    QSignalSpy search(browser, &BrowserModel::searchChanged);
    QSignalSpy sort(browser, &BrowserModel::sortKeyChanged);
    QSignalSpy phase(browser, &BrowserModel::phaseChanged);
    QSignalSpy trust(browser, &BrowserModel::trustChanged);
    // These four writes repeat the initial values. Three are swallowed because nothing changed,
    // while setTrust emits regardless, so its count is 1.
    browser->setSearch(QString());
    browser->setSortKey(SortKey::name);
    browser->setPhase(Phase::idle());
    browser->setTrust(std::nullopt);
    EXPECT_EQ(search.count(), 0);
    EXPECT_EQ(sort.count(), 0);
    EXPECT_EQ(phase.count(), 0);
    EXPECT_EQ(trust.count(), 1);
    // Both phases are failures but carry different messages, and the message counts as part of the
    // value. Each write therefore notifies, giving 2 in total.
    browser->setPhase(Phase::failed(QStringLiteral("a")));
    browser->setPhase(Phase::failed(QStringLiteral("b")));
    EXPECT_EQ(phase.count(), 2);
}

TEST_F(BrowserModelTest, DisconnectWithoutAConnectionSendsNothing) {
    browser->disconnect();
    // Lets background work finish first; without it, a request sent late from the pool could
    // escape the zero count.
    platform.pool->waitForDone();
    EXPECT_EQ(browser->phase(), Phase::idle());
    EXPECT_EQ(script.count("conn.disconnect"), 0u);
}

TEST_F(BrowserModelTest, DisconnectDropsTheConnectionAndClosesItInTheBackground) {
    connect();
    // The model's own state changes before the call returns, which is why the checks that follow
    // need no wait. The requests to the core are counted after the pool has drained.
    browser->disconnect();
    EXPECT_FALSE(browser->connected());
    EXPECT_EQ(browser->phase(), Phase::idle());
    EXPECT_EQ(browser->path(), "/home/me");  // kept
    EXPECT_TRUE(browser->attempted());
    platform.pool->waitForDone();
    EXPECT_EQ(script.count("conn.disconnect"), 1u);
    EXPECT_EQ(script.count("conn.release"), 1u);
}

TEST_F(BrowserModelTest, CreateFolderAndRenameSendTheJoinedPathsAndRefuseUnsafeNames) {
    always(script, "conn.mkdir", R"({"ok":null})");
    always(script, "conn.rename", R"({"ok":null})");
    connect();
    // Lists what one action may send: the folders created, the rename targets, and whether the
    // name is refused with an alert. Empty lists with refused false mean the action is silently
    // ignored.
    struct Case {
        const char* name;
        std::function<void()> act;
        std::vector<std::string> mkdirs;
        std::vector<std::string> renamesTo;
        bool refused;
    };
    // Names are trimmed first, so "  docs " becomes /home/me/docs, a blank name does nothing and "
    // b " equals the current name. Slashes and NUL characters are refused. A rename keeps the
    // entry's own parent and not the shown folder: /a/b to x gives /a/x, and /b gives /x.
    const std::vector<Case> cases{
        {"folder at home", [&] { browser->createFolder(QStringLiteral("  docs ")); }, {"/home/me/docs"}, {}, false},
        {"blank folder", [&] { browser->createFolder(QStringLiteral(" \t ")); }, {}, {}, false},
        {"slash folder", [&] { browser->createFolder(QStringLiteral("a/../b")); }, {}, {}, true},
        {"nul folder", [&] { browser->createFolder(QStringLiteral("a") + QChar(0) + QStringLiteral("b")); }, {}, {}, true},
        {"rename", [&] { browser->rename(entry("/a/b"), QStringLiteral("x")); }, {}, {"/a/x"}, false},
        {"rename at root", [&] { browser->rename(entry("/b"), QStringLiteral(" x ")); }, {}, {"/x"}, false},
        {"own name", [&] { browser->rename(entry("/a/b"), QStringLiteral(" b ")); }, {}, {}, false},
        {"rename up", [&] { browser->rename(entry("/a/b"), QStringLiteral("../x")); }, {}, {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto mk = script.count("conn.mkdir");
        const auto rn = script.count("conn.rename");
        const auto lists = script.count("conn.list");
        browser->setAlert(std::nullopt);
        c.act();
        // An accepted action lists the folder again, so this decides whether to wait for that
        // listing. Waiting for it in a row that sends nothing would fail, since no listing ever
        // comes.
        const bool sends = !c.mkdirs.empty() || !c.renamesTo.empty();
        if (sends) {
            ASSERT_TRUE(settle([&] { return script.count("conn.list") > lists && !browser->loading(); }));
        }
        // Runs for the rows that send nothing too, so a request still queued on the pool is
        // recorded before the slices are compared.
        ASSERT_TRUE(idle(*platform.pool));
        const auto m = paths("conn.mkdir");
        const auto r = paths("conn.rename", "to");
        EXPECT_EQ(std::vector<std::string>(m.begin() + long(mk), m.end()), c.mkdirs);
        EXPECT_EQ(std::vector<std::string>(r.begin() + long(rn), r.end()), c.renamesTo);
        EXPECT_EQ(browser->alert(), c.refused ? std::optional<QString>(unsafeNameAlert) : std::nullopt);
    }
}

TEST_F(BrowserModelTest, CreateFolderAtTheRootAddsNoSecondSlash) {
    // Overrides the home folder before connecting, so the shown path is "/" and plain joining with
    // a slash would yield //docs instead of /docs.
    always(script, "conn.home", R"({"ok":"/"})");
    always(script, "conn.mkdir", R"({"ok":null})");
    connect();
    const auto lists = script.count("conn.list");
    browser->createFolder(QStringLiteral("  docs "));
    ASSERT_TRUE(settle([&] { return script.count("conn.list") > lists && !browser->loading(); }));
    EXPECT_EQ(paths("conn.mkdir"), std::vector<std::string>{"/docs"});
}

TEST_F(BrowserModelTest, AStartFolderEqualToAnUnlistableHomeAlertsAfterOneListing) {
    // All listings fail from the start. Since s2's start folder equals home, falling back would
    // repeat the same request, so one listing is expected. The phase still becomes ready: a failed
    // listing does not undo the connection.
    always(script, "conn.list", errorReply("permission_denied", "no"));
    BrowserModel* b = model->browser(*model->site(QStringLiteral("s2")));
    ASSERT_TRUE(finishes(b->connect()));
    EXPECT_EQ(b->phase(), Phase::ready());
    EXPECT_EQ(script.count("conn.list"), 1u);
    EXPECT_EQ(b->alert(), QStringLiteral("You don't have permission to do that."));
}

TEST_F(BrowserModelTest, TheTranscriptComesFromTheConnectionOrTheLastFailedConnectOrNowhere) {
    always(script, "conn.log", R"({"ok":[{"tsMs":1,"direction":"sent","text":"conn"}]})");
    always(script, "sites.connectLog", R"({"ok":[{"tsMs":2,"direction":"error","text":"failed"}]})");
    struct Case {
        const char* name;
        Phase phase;
        QString text;  // empty: no lines and nothing sent
    };
    // setPhase forces each state without a connection. Ready alone yields no lines, so the phase
    // by itself is not enough to fetch a connection log; failed is the one row that asks for
    // sites.connectLog.
    for (const Case& c : {Case{"idle", Phase::idle(), {}}, Case{"connecting", Phase::connecting(), {}},
                          Case{"ready without connection", Phase::ready(), {}},
                          Case{"failed", Phase::failed(QStringLiteral("x")), QStringLiteral("failed")}}) {
        SCOPED_TRACE(c.name);
        browser->setPhase(c.phase);
        const auto sent = script.count("sites.connectLog");
        auto lines = browser->transcript();
        ASSERT_TRUE(finishes(lines));
        EXPECT_EQ(lines.value().isEmpty(), c.text.isEmpty());
        if (!c.text.isEmpty()) {
            EXPECT_EQ(lines.value().front().text, c.text);
        }
        EXPECT_EQ(script.count("sites.connectLog") - sent, c.text.isEmpty() ? 0u : 1u);
    }
    // The last row left the phase at failed, yet after a real connect the transcript must come
    // from conn.log and not from the failed attempt's log.
    connect();
    auto lines = browser->transcript();
    ASSERT_TRUE(finishes(lines));
    ASSERT_EQ(lines.value().size(), 1);
    EXPECT_EQ(lines.value().front().text, "conn");
}

// Folder A, then B before A has listed: B is what shows, whichever answer comes last, `loading`
// stays true until B's listing is applied, and A's waiters still go on.
TEST_F(BrowserModelTest, TheNewestOfTwoOverlappingLoadsWins) {
    connect();
    for (const bool aLast : {true, false}) {
        SCOPED_TRACE(aLast ? "A answers last" : "A answers first");
        // Returns to the same starting folder for both orders; otherwise the second pass would
        // begin in /b, where the first one ended.
        ASSERT_TRUE(finishes(browser->load(QStringLiteral("/home/me"))));
        // Written by callbacks on the main thread and read by the scripted handler on a pool
        // thread, hence atomic.
        std::atomic<bool> aDone{false}, bDone{false};
        // A bounded wait on a pool thread until the main thread has seen the other load end.
        const auto waitFor = [](const std::atomic<bool>& flag) {
            // Gives up after 4000 sleeps of 5 ms, about 20 seconds, so a broken order ends in
            // failed checks rather than a hang.
            for (int i = 0; i < 4000 && !flag; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        };
        // Holds back one reply until the other load's callback has run, which fixes the order of
        // answers without relying on timing. Both requests must be able to run at once. The lambda
        // refers to this pass's locals, so it has to be replaced before they go out of scope.
        script.handle("conn.list", [&](const Json& r) -> ScriptedCore::Reply {
            const auto path = r["params"]["path"].get<std::string>();
            if (path == "/a") {
                if (aLast) waitFor(bDone);
                return listing({entry("/a/1"), entry("/a/2")});
            }
            if (!aLast) waitFor(aDone);
            return listing({entry("/b/1")});
        });
        QStringList seen;  // what each change showed: "loading" or the path with its first entry
        // Declared after seen, so it is destroyed first and cuts both connections before the list
        // they write to disappears.
        QObject context;
        QObject::connect(browser, &BrowserModel::loadingChanged, &context,
                         [&] { seen << (browser->loading() ? QStringLiteral("loading") : QStringLiteral("idle")); });
        QObject::connect(browser, &BrowserModel::entriesChanged, &context,
                         [&] { seen << browser->entries().front().path; });

        // Both loads start before either result is awaited, so B supersedes A while A is still
        // outstanding.
        Pending<> a = browser->load(QStringLiteral("/a"));
        Pending<> b = browser->load(QStringLiteral("/b"));
        a.then([&](Unit) {
            // If A answers last, B has already been applied and loading is over. If A answers
            // first, B is still pending and loading must remain true.
            EXPECT_EQ(browser->loading(), aLast ? false : true);
            aDone = true;
        });
        b.then([&](Unit) {
            EXPECT_FALSE(browser->loading());
            bDone = true;
        });
        ASSERT_TRUE(finishes(a));
        ASSERT_TRUE(finishes(b));
        EXPECT_EQ(browser->path(), "/b");
        ASSERT_EQ(browser->entries().size(), 1);
        EXPECT_FALSE(browser->loading());
        EXPECT_FALSE(browser->alert());
        // One loading, one list and one idle: A's entries never appear, and the second load does
        // not announce loading again.
        EXPECT_EQ(seen, (QStringList{"loading", "/b/1", "idle"}));
        // Replaces the handler that captured this pass's flags and restores the /home/me listing
        // that the next pass loads first.
        always(script, "conn.list", listing({entry("/home/me/a"), entry("/home/me/b")}));
    }
}

}  // namespace
}  // namespace olvex::app
