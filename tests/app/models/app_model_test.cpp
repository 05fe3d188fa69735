// The application model without servers: start-up modes over the real core, the observation rule,
// the feed (scripted), the path rules of transfers, and the requests' order and failures (scripted).

#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QPointer>
#include <QSignalSpy>
#include <QStandardPaths>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "models/app_model.hpp"
#include "tests/app/models/model_fixture.hpp"

namespace olvex::app {
namespace {

using testing::ScriptedCore;
using namespace test;

// A keyring that must never be reached.
class UnreachableKeyring final : public KeyringBackend {
public:
    // ADD_FAILURE records the failure but does not leave the function, so each override still
    // returns a value and the test runs on to its other checks.
    KeyringRead read(const QString&) override {
        ADD_FAILURE() << "the keyring was read";
        return {};
    }
    KeyringStatus write(const QString&, const QByteArray&) override {
        ADD_FAILURE() << "the keyring was written";
        return KeyringStatus::failed;
    }
    KeyringStatus remove(const QString&) override {
        ADD_FAILURE() << "the keyring was asked to remove";
        return KeyringStatus::failed;
    }
};

// Builds one transfer item in the JSON shape the core's feed uses. A top-level item has no
// parentId member at all, rather than a null one, and that is how the tests tell children from
// top-level items.
Json itemJson(std::uint64_t id, const char* direction, const char* remote, const char* state,
              std::optional<std::uint64_t> parent = std::nullopt, const char* siteId = "s1") {
    Json item{{"id", id},           {"siteId", siteId},    {"direction", direction},   {"remote", remote},
              {"local", "/l"},      {"name", "x"},         {"isFolder", false},        {"totalBytes", nullptr},
              {"doneBytes", 0},     {"bytesPerSecond", 0}, {"state", {{"type", state}}}};
    if (parent) item["parentId"] = *parent;
    // A failed state is replaced whole, because it carries a code and a message beside its type.
    // The comparison goes through std::string since == on two char pointers would compare
    // addresses.
    if (std::string(state) == "failed") item["state"] = {{"type", state}, {"code", "io"}, {"message", "broken"}};
    return item;
}

TEST(AppModelStart, UITestRunsInAFreshPrivateFolderWithAMemoryStoreAndNoSites) {
    TestPlatform platform;
    Platform p = platform.make({QStringLiteral("app"), QStringLiteral("-UITest")});
    // The factory itself records a failure, so making a keyring backend is caught even if nothing
    // is read from it. Its return value just lets the model finish starting after that.
    p.secretStore = secretStores([]() -> std::unique_ptr<KeyringBackend> {
        ADD_FAILURE() << "a keyring was made";
        return std::make_unique<UnreachableKeyring>();
    });
    AppModel model(std::move(p));
    ASSERT_TRUE(platform.fatals.empty());
    EXPECT_TRUE(model.isUITest());
    const QFileInfo data(model.dataDir());
    EXPECT_EQ(data.absolutePath(), platform.dir.qpath("tmp"));
    ASSERT_TRUE(data.fileName().startsWith(QStringLiteral("olvex-uitest-")));
    // The prefix "olvex-uitest-" is 13 characters long, so mid(13) leaves the UUID: 32 hex digits
    // and four hyphens, 36 in all, in upper case and without braces. The ASSERT above makes sure
    // the prefix is there to be cut.
    const QString uuid = data.fileName().mid(13);
    EXPECT_EQ(uuid, uuid.toUpper());
    EXPECT_EQ(uuid.size(), 36);
    EXPECT_NE(dynamic_cast<MemorySecretStore*>(model.secrets().get()), nullptr);
    EXPECT_TRUE(model.sites().isEmpty());
    EXPECT_TRUE(model.transfers().isEmpty());
}

TEST(AppModelStart, ANormalRunUsesTheDataRootAndTheKeyringStore) {
    TestPlatform platform;
    AppModel model(platform.make({QStringLiteral("app")}));
    ASSERT_TRUE(platform.fatals.empty());
    EXPECT_FALSE(model.isUITest());
    EXPECT_EQ(model.dataDir(), platform.dir.qpath("data/olvex"));
    // The whole list is compared, so a second store made during start-up would fail here too.
    EXPECT_EQ(platform.storesMade, std::vector<bool>{false});
    EXPECT_TRUE(QFileInfo(model.dataDir()).isDir());
}

TEST(AppModelStart, FakeTransfersShowSixSamplesFourOfThemActive) {
    // The samples have to appear with their flag alone as well as beside -UITest, so neither flag
    // may depend on the other.
    for (const bool uiTest : {false, true}) {
        SCOPED_TRACE(uiTest ? "with -UITest" : "alone");
        TestPlatform platform;
        QStringList args{QStringLiteral("app"), QStringLiteral("-UITestFakeTransfers")};
        if (uiTest) args.append(QStringLiteral("-UITest"));
        AppModel model(platform.make(args));
        ASSERT_EQ(model.transfers().size(), 6);
        EXPECT_EQ(model.transfers(), fakeTransfers());
        // Six top-level rows out of six means that no sample has a parent. Four of them count as
        // active, and the last one, which is failed, is among the two that do not.
        EXPECT_EQ(model.topLevelTransfers().size(), 6);
        EXPECT_EQ(model.activeTransferCount(), 4);
        EXPECT_EQ(model.transfers().front().totalBytes, 960ull * 1048576);
        EXPECT_EQ(model.transfers().back().state,
                  TransferState::failed(QStringLiteral("quota_exceeded"), QStringLiteral("no space")));
    }
}

TEST(AppModelStart, ADataFolderThatIsAFileIsFatal) {
    TestPlatform platform;
    std::filesystem::create_directories(platform.dir.path() / "data");
    // A plain file takes the very path the data folder needs, so the folder cannot be made. The
    // temporary stream is destroyed at the end of the statement, which puts the text on disk
    // before the model starts.
    std::ofstream(platform.dir.path() / "data" / "olvex") << "not a folder";
    AppModel model(platform.make({QStringLiteral("app")}));
    ASSERT_EQ(platform.fatals.size(), 1u);
    EXPECT_TRUE(platform.fatals[0].startsWith(dataFolderFatal)) << platform.fatals[0].toStdString();
    // Being longer than the fixed prefix shows that a reason follows it.
    EXPECT_GT(platform.fatals[0].size(), dataFolderFatal.size());
    // The platform's fatal handler returns in these tests instead of ending the process, so the
    // constructor runs to its end and leaves a model whose core is null.
    EXPECT_EQ(model.core(), nullptr);
}

// The user has to mend or move the file: the message names it and the site at fault.
TEST(AppModelStart, ADamagedSitesFileIsFatalAndNamedWithTheSiteAtFault) {
    TestPlatform platform;
    const auto file = platform.dir.path() / "data" / "olvex" / "sites.json";
    std::filesystem::create_directories(file.parent_path());
    // This is valid JSON and an array, but its one element is a number where a site object
    // belongs. The message counts sites from 1, so the element at index 0 is reported as "site 1".
    std::ofstream(file) << "[7]";
    AppModel model(platform.make({QStringLiteral("app")}));
    ASSERT_EQ(platform.fatals.size(), 1u);
    EXPECT_EQ(platform.fatals[0], dataFolderFatal + QStringLiteral("reading saved sites: ") +
                                      QString::fromStdString(file.string()) +
                                      QStringLiteral(": site 1: invalid type: an integer, expected struct Site"));
    EXPECT_EQ(model.core(), nullptr);
}

TEST(AppModelPaths, RemoteParentsAndChildren) {
    struct Case {
        const char* path;
        const char* parent;
    };
    // The odd inputs each pin a rule: a path without a slash belongs to the root, repeated and
    // trailing slashes do not count as components ("/a//b/" gives "/a", not "/a//b"), and the root
    // is its own parent.
    for (const Case& c : {Case{"/a/b/x.txt", "/a/b"}, Case{"/x.txt", "/"}, Case{"x.txt", "/"}, Case{"/a//b/", "/a"},
                          Case{"/", "/"}}) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(remoteParent(QString::fromLatin1(c.path)), c.parent);
    }
    EXPECT_EQ(remoteChild(QStringLiteral("/"), QStringLiteral("x.txt")), "/x.txt");
    EXPECT_EQ(remoteChild(QStringLiteral("/data"), QStringLiteral("x.txt")), "/data/x.txt");
    // A folder that already ends in a slash gets no second one.
    EXPECT_EQ(remoteChild(QStringLiteral("/data/"), QStringLiteral("x.txt")), "/data/x.txt");
}

TEST(AppModelPaths, ServerNamesBecomeOneSafeComponentInsideTheFolder) {
    struct Case {
        QString name;
        const char* safe;
    };
    // Each slash, backslash, colon or NUL turns into one underscore. Dots survive inside a longer
    // name, so "../evil" becomes ".._evil", which is an ordinary file name. A name that is just
    // "." or "..", or empty, would point at a folder instead of a file in it, and becomes "_".
    for (const Case& c : {Case{QStringLiteral("../evil"), ".._evil"}, Case{QStringLiteral("a/b"), "a_b"},
                          Case{QStringLiteral(".."), "_"}, Case{QStringLiteral("."), "_"}, Case{QString(), "_"},
                          Case{QStringLiteral("x:y"), "x_y"}, Case{QStringLiteral("x\\y"), "x_y"},
                          Case{QStringLiteral("a") + QChar(0) + QStringLiteral("b"), "a_b"},
                          Case{QStringLiteral("ok.txt"), "ok.txt"}}) {
        SCOPED_TRACE(c.safe);
        EXPECT_EQ(safeLocalName(c.name), c.safe);
        EXPECT_EQ(localPathIn(QStringLiteral("/tmp/d"), c.name), QStringLiteral("/tmp/d/") + c.safe);
    }
}

TEST(AppModelPaths, ThePrivateTempRootIsTheUsersAlone) {
    const QString root = privateTempRoot();
    ASSERT_FALSE(root.isEmpty());
    struct stat st {};
    // lstat does not follow symbolic links, so a link to a directory fails the S_ISDIR check,
    // where stat would let it pass.
    ASSERT_EQ(::lstat(QFile::encodeName(root).constData(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The mask drops the file type and the special bits and leaves the permissions, which must
    // give the owner full access and the group and others none.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(st.st_uid, ::getuid());
    EXPECT_EQ(QFileInfo(root).absolutePath(), QDir::tempPath());
}

TEST(AppModelInspector, TabsByTheirTexts) {
    EXPECT_EQ(rawValue(InspectorTab::transfers), "Transfers");
    EXPECT_EQ(rawValue(InspectorTab::log), "Log");
    EXPECT_EQ(fromRawValue<InspectorTab>(QStringLiteral("Log")), InspectorTab::log);
    // The lookup is case-sensitive, and an unknown text gives nullopt rather than a default tab.
    EXPECT_EQ(fromRawValue<InspectorTab>(QStringLiteral("log")), std::nullopt);
    // The hash of a tab is that of its text, so the two agree wherever they are used as keys.
    EXPECT_EQ(qHash(InspectorTab::log), qHash(QStringLiteral("Log")));
}

// Runs the model against scripted replies instead of the real core, with two sites and empty
// folder listings. The platform and the script are declared before the model, so they are
// destroyed after it and the model can use them until its end.
class AppModelScripted : public ::testing::Test {
protected:
    void SetUp() override {
        scriptBasics(script, {scriptedSite(), scriptedSite("s2")});
        always(script, "conn.list", R"({"ok":[]})");
        model = std::make_unique<AppModel>(platform.make({}, script.api()));
        ASSERT_TRUE(platform.fatals.empty());
    }

    // Items the feed brought, applied on the main thread.
    void feed(const std::vector<Json>& items) {
        // Waits until transfersChanged has fired at least once for each item sent. The fixture
        // does not connect that signal itself: a test must connect it to `applied` before calling
        // this, or the wait runs out and fails. Counting from the value before the push lets a
        // test call this several times.
        const auto before = applied;
        script.pushChanges(okReply(Json(items)));
        ASSERT_TRUE(settle([&] { return applied >= before + int(items.size()); }));
    }

    TestPlatform platform;
    ScriptedCore script;
    std::unique_ptr<AppModel> model;
    // Raised by the tests' own transfersChanged handlers on the main thread; feed() measures its
    // progress by it.
    int applied = 0;
};

TEST_F(AppModelScripted, TheFeedReplacesOrAppendsAndSaysWhichRow) {
    QObject::connect(model.get(), &AppModel::transfersChanged, [this] { ++applied; });
    QSignalSpy replaced(model.get(), &AppModel::transferReplaced);
    QSignalSpy appended(model.get(), &AppModel::transferAppended);
    // Three items with two ids: the first two append rows 0 and 1, and the third carries id 1
    // again and replaces row 0. That gives two appended signals, the second with row 1, and one
    // replaced signal with row 0.
    feed({itemJson(1, "download", "/a", "queued"), itemJson(2, "download", "/b", "queued"),
          itemJson(1, "download", "/a", "running")});
    ASSERT_EQ(model->transfers().size(), 2);
    EXPECT_EQ(model->transfers()[0].state.type, TransferState::Type::running);
    ASSERT_EQ(appended.count(), 2);
    EXPECT_EQ(appended[1][0].toInt(), 1);
    ASSERT_EQ(replaced.count(), 1);
    EXPECT_EQ(replaced[0][0].toInt(), 0);
    EXPECT_EQ(model->activeTransferCount(), 2);
    feed({itemJson(1, "download", "/a", "done"), itemJson(3, "download", "/a/c", "running", 2)});
    // After this batch id 1 is done, id 2 is still queued and id 3 is running as a child of 2. The
    // count is 1 because a queued item is active while a child is not counted on its own; the
    // child is missing from the top-level list for the same reason.
    EXPECT_EQ(model->activeTransferCount(), 1);
    EXPECT_EQ(model->topLevelTransfers().size(), 2);
    EXPECT_EQ(model->finishedIDs(), QSet<quint64>{1});
}

TEST_F(AppModelScripted, AnEqualWholeValueNotifiesNothing) {
    QSignalSpy sites(model.get(), &AppModel::sitesChanged);
    QSignalSpy transfers(model.get(), &AppModel::transfersChanged);
    QSignalSpy tab(model.get(), &AppModel::inspectorTabChanged);
    QSignalSpy message(model.get(), &AppModel::messageChanged);
    // Each setter is given the value the model already holds, including the starting tab and the
    // empty message. The four counts are added up, so a single stray signal breaks the sum.
    model->setSites(model->sites());
    model->setTransfers(model->transfers());
    model->setInspectorTab(InspectorTab::transfers);
    model->setMessage(std::nullopt);
    EXPECT_EQ(sites.count() + transfers.count() + tab.count() + message.count(), 0);
    // A real change shows that the message spy is connected, so its zero above means something.
    model->setMessage(QStringLiteral("x"));
    EXPECT_EQ(message.count(), 1);
}

TEST_F(AppModelScripted, HeldUploadsEndAtTheirFirstFinalStateOnlyAndPausedOnesStayHeld) {
    QObject::connect(model.get(), &AppModel::transfersChanged, [this] { ++applied; });
    // Ids are handed out in the order of the requests, so 10 belongs to a and 11 to b. The counter
    // is atomic because the handler does not run on the test's thread.
    std::atomic<std::uint64_t> next{10};
    script.handle("transfers.upload", [&](const Json&) -> ScriptedCore::Reply { return okReply(next++); });
    const QUrl a = QUrl::fromLocalFile(QStringLiteral("/src/a")), b = QUrl::fromLocalFile(QStringLiteral("/src/b"));
    ASSERT_TRUE(finishes(model->upload({a, b}, QStringLiteral("/up"), scriptedSite())));
    EXPECT_EQ(model->heldScopes(), (QMap<quint64, QUrl>{{10, a}, {11, b}}));
    feed({itemJson(10, "upload", "/up/a", "paused")});
    EXPECT_EQ(model->heldScopes().size(), 2);
    // Id 10 reaches its final state twice in one batch. The first report ends the access to a; the
    // second finds nothing held and must not stop it again, so stops(a) stays at 1. For b, a
    // failure ends the access just as a cancel does.
    feed({itemJson(10, "upload", "/up/a", "cancelled"), itemJson(10, "upload", "/up/a", "cancelled"),
          itemJson(11, "upload", "/up/b", "failed")});
    EXPECT_TRUE(model->heldScopes().isEmpty());
    EXPECT_EQ(platform.gate->stops(a), 1);
    EXPECT_EQ(platform.gate->stops(b), 1);
    // Every start needs its stop: one too few leaks the access, one too many ends an access that
    // was not begun.
    EXPECT_EQ(platform.gate->starts(), platform.gate->stops());
}

TEST_F(AppModelScripted, ADoneThatArrivesBeforeItsEnqueueReplyEndsTheAccessAtOnce) {
    // Set on the main thread by the signal and read by the request handler on another thread,
    // hence atomic.
    std::atomic<bool> finishedSeen{false};
    QObject::connect(model.get(), &AppModel::finishedIDsChanged, [&] { finishedSeen = true; });
    script.handle("transfers.upload", [&](const Json&) -> ScriptedCore::Reply {
        // The feed reports id 21 as done while the upload request is still in this handler, so the
        // model learns that the transfer has ended before it knows which URL the id stands for.
        script.pushChanges(okReply(Json::array({itemJson(21, "upload", "/up/a", "done")})));
        // The answer waits (boundedly) until the main thread has applied the final state.
        for (int i = 0; i < 2000 && !finishedSeen; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return okReply(21);
    });
    ASSERT_TRUE(finishes(model->upload({QUrl::fromLocalFile(QStringLiteral("/src/a"))}, QStringLiteral("/up"),
                                       scriptedSite())));
    ASSERT_TRUE(finishedSeen);
    // No later state for 21 will come, so a scope held at this point would stay open for good. The
    // enqueue reply has to be checked against the ids already finished; one start matched by one
    // stop shows that it was.
    EXPECT_FALSE(model->heldScopes().contains(21));
    EXPECT_EQ(platform.gate->starts(), 1);
    EXPECT_EQ(platform.gate->stops(), 1);
}

TEST_F(AppModelScripted, DownloadsStopAtTheFirstFailureAndKeepTheInspectorShut) {
    int calls = 0;
    script.handle("transfers.download", [&](const Json&) -> ScriptedCore::Reply {
        // The second request is refused and the others succeed, with the call number as the id.
        return ++calls == 2 ? errorReply("permission_denied", "no") : okReply(calls);
    });
    QSettings settings(platform.settingsFile(), QSettings::IniFormat);
    AppModel::setDownloadFolder(settings, platform.dir.qpath("down"));
    // The folder has to exist, since a chosen folder that is missing gives way to the default one.
    // The sync writes the setting to the file, where the model can find it.
    std::filesystem::create_directories(platform.dir.path() / "down");
    settings.sync();
    ASSERT_TRUE(finishes(model->download({entry("/r/1"), entry("/r/2"), entry("/r/3")}, scriptedSite())));
    const auto sent = script.requestsOf("transfers.download");
    // Two requests, not three: the refusal of "/r/2" keeps "/r/3" from being sent.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0]["params"]["remote"], "/r/1");
    EXPECT_EQ(sent[0]["params"]["local"], platform.dir.qpath("down/1").toStdString());
    EXPECT_EQ(sent[0]["params"]["collision"], "rename");
    EXPECT_EQ(model->message(), QStringLiteral("You don't have permission to do that."));
    EXPECT_FALSE(model->inspectorShown());
}

TEST_F(AppModelScripted, UploadsGoOnAfterAFailureAndOpenTheInspector) {
    int calls = 0;
    script.handle("transfers.upload", [&](const Json&) -> ScriptedCore::Reply {
        return ++calls == 2 ? errorReply("quota_exceeded", "full") : okReply(calls);
    });
    // The starting tab is already the transfers one, so the log tab is chosen first to make the
    // switch back visible.
    model->setInspectorTab(InspectorTab::log);
    const QList<QUrl> urls{QUrl::fromLocalFile(QStringLiteral("/src/1")), QUrl::fromLocalFile(QStringLiteral("/src/2")),
                           QUrl::fromLocalFile(QStringLiteral("/src/3"))};
    ASSERT_TRUE(finishes(model->upload(urls, QStringLiteral("/data/"), scriptedSite())));
    const auto sent = script.requestsOf("transfers.upload");
    // Unlike downloads, uploads go on after the refusal of the second one, so the third is sent as
    // well. The target ends in a slash and still gives "/data/3", without a doubled slash.
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[2]["params"]["remote"], "/data/3");
    EXPECT_EQ(sent[2]["params"]["local"], "/src/3");
    EXPECT_FALSE(sent[2]["params"].contains("name"));
    EXPECT_EQ(model->message(), QStringLiteral("There's no space left for this account on the server."));
    EXPECT_TRUE(model->inspectorShown());
    EXPECT_EQ(model->inspectorTab(), InspectorTab::transfers);
    // The first and third uploads were accepted and their access stays held until a final state
    // comes. The second has no id to wait for, so its access ends with the refusal.
    EXPECT_EQ(model->heldScopes().size(), 2);
    EXPECT_EQ(platform.gate->stops(), 1);  // the failed one's
}

TEST_F(AppModelScripted, AnEmptyUploadSendsNothingAndOpensTheInspector) {
    ASSERT_TRUE(finishes(model->upload({}, QStringLiteral("/"), scriptedSite())));
    EXPECT_EQ(script.count("transfers.upload"), 0u);
    // With nothing queued there is still an inspector to show: opening it does not depend on a
    // transfer having been accepted.
    EXPECT_TRUE(model->inspectorShown());
}

TEST_F(AppModelScripted, AFinishedTopLevelUploadRelistsTheBrowsersAtItsFolderOnly) {
    QObject::connect(model.get(), &AppModel::transfersChanged, [this] { ++applied; });
    const Site other = scriptedSite("s2");
    BrowserModel* same = model->browser(scriptedSite());
    BrowserModel* otherSite = model->browser(other);
    ASSERT_TRUE(finishes(same->connect()));
    ASSERT_TRUE(finishes(otherSite->connect()));
    ASSERT_TRUE(finishes(same->load(QStringLiteral("/a/b"))));
    ASSERT_TRUE(finishes(otherSite->load(QStringLiteral("/a/b"))));
    // Counts listing requests by the exact text of their path, so "/a/b" and "/a/b/" are counted
    // apart. It does not tell sites apart, which is why a listing by the other site's browser
    // would show up in the count too.
    auto listsOf = [&](const char* path) {
        std::size_t n = 0;
        for (const auto& r : script.requestsOf("conn.list"))
            if (r["params"]["path"] == path) ++n;
        return n;
    };
    const auto before = listsOf("/a/b");
    // Item 5 is a top-level upload into the folder both browsers have open, but on site s1. Item 6
    // has a parent, 7, and so must not cause a listing of its own. One more listing is the
    // expected total.
    feed({itemJson(5, "upload", "/a/b/x.txt", "done", std::nullopt, "s1"),
          itemJson(6, "upload", "/a/b/d/f", "done", 7, "s1")});
    ASSERT_TRUE(settle([&] { return listsOf("/a/b") == before + 1 && !same->loading(); }));
    // The wait above ends as soon as the expected listing is there. Draining the pool and the
    // event queue gives a surplus one the time to turn up before the count is checked again.
    platform.pool->waitForDone();
    QCoreApplication::processEvents();
    EXPECT_EQ(listsOf("/a/b"), before + 1);  // the child item and the other site's browser: none
    same->disconnect();
    ASSERT_TRUE(finishes(same->connect()));
    ASSERT_TRUE(finishes(same->load(QStringLiteral("/a/b/"))));
    const auto slashed = listsOf("/a/b/");
    // The browser now stands at "/a/b/", while the parent of "/a/b/y.txt" comes out as "/a/b". The
    // two texts differ, and the test pins that such a browser does not list its folder again.
    feed({itemJson(8, "upload", "/a/b/y.txt", "done", std::nullopt, "s1")});
    platform.pool->waitForDone();
    QCoreApplication::processEvents();
    EXPECT_EQ(listsOf("/a/b/"), slashed);
}

// A burst of finished uploads into the open folder, all in one reply of the feed: the browser
// lists the folder again once, or twice when some finish while that listing runs, never once each.
// An upload that finishes after the burst is listed again as usual.
TEST_F(AppModelScripted, ManyFinishedUploadsIntoTheOpenFolderAreFoldedIntoOneOrTwoListings) {
    QObject::connect(model.get(), &AppModel::transfersChanged, [this] { ++applied; });
    BrowserModel* browser = model->browser(scriptedSite());
    ASSERT_TRUE(finishes(browser->connect()));
    ASSERT_TRUE(finishes(browser->load(QStringLiteral("/a/b"))));
    // The counting handler goes in after the first load, so that listing is not in the count.
    std::atomic<int> lists{0};
    script.handle("conn.list", [&](const Json& r) -> ScriptedCore::Reply {
        if (r["params"]["path"] == "/a/b") ++lists;
        return R"({"ok":[]})";
    });
    std::vector<Json> burst;
    for (int i = 0; i < 200; ++i) {
        const std::string remote = "/a/b/f" + std::to_string(i);
        // The burst uses ids 100 to 299. The late upload further down has 400, so it arrives as a
        // new item and not as an update of one of these.
        burst.push_back(itemJson(100 + i, "upload", remote.c_str(), "done", std::nullopt, "s1"));
    }
    feed(burst);
    ASSERT_TRUE(settle([&] { return lists >= 1 && !browser->loading(); }));
    // When the first listing ends, a second one may already be due for the uploads that finished
    // meanwhile. Draining the pool, delivering the results and waiting for the browser again lets
    // that one finish too before the upper bound is checked.
    platform.pool->waitForDone();
    QCoreApplication::processEvents();
    ASSERT_TRUE(settle([&] { return !browser->loading(); }));
    EXPECT_GE(lists, 1);
    EXPECT_LE(lists, 2);
    // Folding concerns the listings alone: each of the 200 ids is still recorded as finished.
    EXPECT_EQ(model->finishedIDs().size(), 200);

    const int before = lists;
    feed({itemJson(400, "upload", "/a/b/late", "done", std::nullopt, "s1")});
    ASSERT_TRUE(settle([&] { return lists == before + 1 && !browser->loading(); }));
}

// A dropped or picked folder comes as a URL ending in "/": it is uploaded under its own name,
// not into the folder being viewed.
TEST_F(AppModelScripted, AFolderURLEndingInASlashUploadsUnderItsOwnName) {
    // Every upload gets the same id, which is enough here because the test looks at the requests
    // and not at the transfers that follow.
    always(script, "transfers.upload", okReply(9));
    // QUrl::fileName() is empty for a path that ends in a slash. Joined to "/data" it would name
    // the viewed folder itself, so the trailing slashes, one or several, have to go before the
    // name is taken.
    const QList<QUrl> urls{QUrl(QStringLiteral("file:///home/me/photos/")), QUrl(QStringLiteral("file:///home/me/photos//")),
                           QUrl(QStringLiteral("file:///home/me/notes.txt"))};
    ASSERT_TRUE(finishes(model->upload(urls, QStringLiteral("/data"), scriptedSite())));
    std::vector<std::string> remotes;
    for (const auto& r : script.requestsOf("transfers.upload")) remotes.push_back(r["params"]["remote"].get<std::string>());
    EXPECT_EQ(remotes, (std::vector<std::string>{"/data/photos", "/data/photos", "/data/notes.txt"}));
}

TEST_F(AppModelScripted, NothingFreezesWhileAConnectNeverAnswers) {
    const Site stuck = scriptedSite("s2");
    std::atomic<bool> release{false};
    script.handle("connect", [&](const Json& r) -> ScriptedCore::Reply {
        // Only the connect of s2 is held back, for at most 6000 waits of 5 ms, or 30 seconds, so a
        // broken test ends instead of hanging. The connect of s1 is answered at once.
        if (r["params"]["siteId"] == "s2")
            for (int i = 0; i < 6000 && !release; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return R"({"ok":{"conn":3,"encrypted":true}})";
    });
    BrowserModel* waiting = model->browser(stuck);
    auto hanging = waiting->connect();
    BrowserModel* b = model->browser(scriptedSite());
    // This can finish only if the stuck connect blocks neither the main thread nor the one that
    // serves this request.
    ASSERT_TRUE(finishes(b->connect()));
    ASSERT_TRUE(finishes(b->load(QStringLiteral("/x"))));
    EXPECT_EQ(b->path(), "/x");
    EXPECT_FALSE(hanging.isFinished());
    EXPECT_EQ(waiting->phase(), Phase::connecting());
    // The handler reads `release` by reference, so the stuck connect has to be let go and waited
    // for before the local goes out of scope.
    release = true;
    ASSERT_TRUE(finishes(hanging));
}

}  // namespace
}  // namespace olvex::app

namespace olvex::app {
namespace {

using namespace test;

// The site operations over the real core (no server is reached).
class AppModelSites : public ::testing::Test {
protected:
    // No scripted core is passed here, so the model starts the real one on the data folder of the
    // test platform, and sites are really saved and validated.
    void SetUp() override {
        model = std::make_unique<AppModel>(platform.make({QStringLiteral("app")}));
        ASSERT_TRUE(platform.fatals.empty());
    }

    // Saves a draft and returns the site it became, which is found through the selection because a
    // successful save selects its site. If that fails the result is a default Site, and the
    // recorded failure tells why. EXPECT is used since ASSERT cannot leave a function that returns
    // a value.
    Site save(SiteDraft draft) {
        auto done = model->saveSite(draft);
        EXPECT_TRUE(finishes(done));
        EXPECT_TRUE(done.isFinished() && done.value());
        return model->site(model->selection()).value_or(Site{});
    }

    // Fills in the secrets that belong to the kind of login: a password for one, a private key
    // with its passphrase for the other. The texts are placeholders, as nothing here connects.
    static SiteDraft draft(const char* name, AuthKind auth = AuthKind::password) {
        SiteDraft d;
        d.name = QString::fromLatin1(name);
        d.host = QStringLiteral("box.test");
        d.username = QStringLiteral("me");
        d.auth = auth;
        if (auth == AuthKind::password) {
            d.password = QStringLiteral("pw");
        } else {
            d.privateKey = QStringLiteral("KEY");
            d.passphrase = QStringLiteral("phrase");
        }
        return d;
    }

    TestPlatform platform;
    std::unique_ptr<AppModel> model;
};

TEST_F(AppModelSites, ARefusedSaveGivesTheErrorAndChangesNothing) {
    // A saved site, its selection and an open browser give the refused save something it could
    // disturb. The spies are made afterwards, so the signals of this preparation are not counted.
    const Site kept = save(draft("kept"));
    model->browser(kept);
    QSignalSpy sites(model.get(), &AppModel::sitesChanged);
    QSignalSpy selection(model.get(), &AppModel::selectionChanged);
    QSignalSpy browsers(model.get(), &AppModel::browsersChanged);
    SiteDraft bad = draft("bad");
    // The empty host is what makes the core refuse the draft.
    bad.host.clear();
    auto done = model->saveSite(bad);
    ASSERT_TRUE(finishes(done));
    ASSERT_FALSE(done.value());
    EXPECT_FALSE(done.value().error().code.isEmpty());
    EXPECT_EQ(sites.count() + selection.count() + browsers.count(), 0);
    EXPECT_EQ(model->sites().size(), 1);
}

TEST_F(AppModelSites, BrowsersAreKeptPerSiteIdAndASaveGivesAFreshOne) {
    const Site site = save(draft("one"));
    // The copy has the same id and another name. Browsers are looked up by id, so it gets the
    // existing one, and that keeps the site it was made with, still named "one".
    Site otherCopy = site;
    otherCopy.name = QStringLiteral("changed");
    // A QPointer, not an address: the fresh browser may be made where the dropped one was.
    const QPointer<BrowserModel> first = model->browser(site);
    EXPECT_EQ(model->browser(otherCopy), first.data());
    EXPECT_EQ(first->site().name, "one");
    SiteDraft edited = SiteDraft::fromSite(site);
    edited.name = QStringLiteral("two");
    save(edited);
    BrowserModel* fresh = model->browser(*model->site(site.id));
    // The dropped browser is destroyed later, from the event loop, and not inside the save. The
    // fresh one is taken before that, and the next line checks that the old one's end does not
    // remove it.
    ASSERT_TRUE(settle([&] { return first.isNull(); }));
    EXPECT_EQ(model->browser(*model->site(site.id)), fresh);
    EXPECT_EQ(fresh->site().name, "two");
    EXPECT_EQ(fresh->phase(), Phase::idle());
}

TEST_F(AppModelSites, ACopyIsNamedAfterItsSourceWithoutPinsAndWithItsSecrets) {
    struct Case {
        const char* name;
        AuthKind auth;
        std::vector<const char*> keys;
    };
    for (const Case& c : {Case{"pw", AuthKind::password, {"password"}},
                          Case{"key", AuthKind::key, {"private_key", "passphrase"}}}) {
        SCOPED_TRACE(c.name);
        const Site source = save(draft(c.name, c.auth));
        // A host key pin in the usual form: the 32 bytes of a SHA-256 take 43 Base64 characters
        // without padding.
        ASSERT_TRUE(model->core()->trustHostKey(source.id, QStringLiteral("SHA256:") + QString(43, QLatin1Char('B'))));
        // The pin was set on the core directly, behind the model's back. Without this refresh the
        // model would hand out the site as it was before the pin, and the check that the copy has
        // none would prove nothing.
        model->setSites(model->core()->sites());
        model->duplicateSite(*model->site(source.id));
        // The copy is made asynchronously, and the selection moving to it marks its end, so the
        // secrets can be compared from here on.
        ASSERT_TRUE(settle([&] { return model->selection() != source.id; }));
        const Site copy = *model->site(model->selection());
        EXPECT_EQ(copy.name, QString::fromLatin1(c.name) + QStringLiteral(" copy"));
        EXPECT_FALSE(copy.hostKeySha256);
        EXPECT_FALSE(copy.lastConnectedUnix);
        EXPECT_EQ(copy.auth, c.auth);
        for (const char* key : c.keys) {
            // The values are compared inside EXPECT_TRUE, so a failure does not print them.
            EXPECT_TRUE(platform.store->read(Core::secretKey(copy.id, key)) ==
                        platform.store->read(Core::secretKey(source.id, key)))
                << key << " was not copied";
            // The comparison above would also hold if both secrets were missing; this rules that
            // out.
            EXPECT_TRUE(platform.store->read(Core::secretKey(copy.id, key)));
        }
        model->duplicateSite(copy);
        ASSERT_TRUE(settle([&] { return model->selection() != copy.id; }));
        // The suffix is added to whatever name the source has, with no numbering: "pw", "pw copy",
        // "pw copy copy".
        EXPECT_EQ(model->site(model->selection())->name, QString::fromLatin1(c.name) + QStringLiteral(" copy copy"));
    }
}

TEST_F(AppModelSites, ACopyOfASiteWithoutSecretsWritesNone) {
    SiteDraft bare = draft("bare");
    bare.password.clear();
    const Site source = save(bare);
    // Drops what saving the source recorded, so the changes looked at below come from the
    // duplication.
    platform.store->forgetChanges();
    model->duplicateSite(source);
    ASSERT_TRUE(settle([&] { return model->selection() != source.id; }));
    for (const QString& change : platform.store->changes())
        EXPECT_FALSE(change.startsWith(QStringLiteral("write"))) << change.toStdString();
}

TEST_F(AppModelSites, DeletingTheSelectedSiteClearsTheSelectionAtOnceAndItsKeys) {
    const Site other = save(draft("other"));
    const Site gone = save(draft("gone"));
    model->browser(gone);
    ASSERT_TRUE(platform.store->read(Core::secretKey(gone.id, "password")));
    model->deleteSite(gone);
    // The event loop has not run since the call, so the selection and the browser must be gone
    // when deleteSite returns. The site itself leaves the list later, once the core has answered,
    // hence the wait below.
    EXPECT_EQ(model->selection(), std::nullopt);
    EXPECT_FALSE(model->browsers().contains(gone.id));
    ASSERT_TRUE(settle([&] { return model->sites().size() == 1; }));
    EXPECT_EQ(model->sites().front().id, other.id);
    EXPECT_FALSE(platform.store->read(Core::secretKey(gone.id, "password")));

    model->setSelection(other.id);
    Site unknown = other;
    // The core does not know this id and refuses the deletion. The selection stays because it
    // names another site, the refusal shows up as a message, and the list keeps its one site.
    unknown.id = QStringLiteral("no-such-site");
    model->deleteSite(unknown);
    EXPECT_EQ(model->selection(), other.id);
    ASSERT_TRUE(settle([&] { return model->message().has_value(); }));
    EXPECT_EQ(model->sites().size(), 1);
}

TEST_F(AppModelSites, TheDownloadFolderReadsBackUntilItsFolderGoes) {
    QSettings settings(platform.settingsFile(), QSettings::IniFormat);
    const QString downloads = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
    EXPECT_EQ(AppModel::downloadFolder(settings), downloads);
    const QString chosen = platform.dir.qpath("chosen");
    std::filesystem::create_directories(chosen.toStdString());
    AppModel::setDownloadFolder(settings, chosen);
    EXPECT_EQ(AppModel::downloadFolder(settings), chosen);
    // The setting still names the folder, but the folder is gone, so reading it back falls to the
    // system's download location.
    std::filesystem::remove(chosen.toStdString());
    EXPECT_EQ(AppModel::downloadFolder(settings), downloads);
}

}  // namespace
}  // namespace olvex::app

namespace olvex::app {
namespace {

using testing::ScriptedCore;
using namespace test;

TEST(AppModelRequests, ControlsClearingAndTheFixtureReachTheCoreAsAsked) {
    TestPlatform platform;
    ScriptedCore script;
    scriptBasics(script, {scriptedSite()});
    for (const char* m : {"transfers.pause", "transfers.resume", "transfers.cancel", "transfers.clearFinished"})
        always(script, m, R"({"ok":null})");
    always(script, "transfers.upload", okReply(40));
    always(script, "transfers.download", okReply(41));
    AppModel model(platform.make({QStringLiteral("app"), QStringLiteral("-UITest")}, script.api()));
    ASSERT_TRUE(platform.fatals.empty());

    model.pause(5);
    model.resume(6);
    model.cancel(7);
    // The three controls leave the test no result to wait on, so the pool is drained before the
    // requests are counted.
    platform.pool->waitForDone();
    for (const auto& [method, id] : {std::pair{"transfers.pause", 5}, {"transfers.resume", 6}, {"transfers.cancel", 7}}) {
        SCOPED_TRACE(method);
        const auto sent = script.requestsOf(method);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0]["params"]["id"], id);
    }

    // The samples include active transfers, which clearing finished ones would not remove. That
    // the list ends up empty therefore shows that it was replaced by the core's, not filtered in
    // place.
    model.setTransfers(fakeTransfers());
    ASSERT_TRUE(finishes(model.clearFinished()));
    EXPECT_EQ(script.count("transfers.clearFinished"), 1u);
    EXPECT_TRUE(model.transfers().isEmpty());  // the core's list, read again

    // UI-test downloads go to one fixed folder inside the private root.
    ASSERT_TRUE(finishes(model.download({entry("/r/f")}, scriptedSite())));
    ASSERT_EQ(script.count("transfers.download"), 1u);
    EXPECT_EQ(script.requestsOf("transfers.download")[0]["params"]["local"],
              platform.dir.qpath("tmp/olvex-uitest-downloads/f").toStdString());

    // The fixture's name is made safe like a server's.
    ASSERT_TRUE(finishes(model.uploadTestFixture(QStringLiteral("../fix.txt"), QByteArray("abc"), QStringLiteral("/up"),
                                                 scriptedSite())));
    EXPECT_FALSE(model.message());
    const auto sent = script.requestsOf("transfers.upload");
    ASSERT_EQ(sent.size(), 1u);
    const QFileInfo local(QString::fromStdString(sent[0]["params"]["local"].get<std::string>()));
    EXPECT_EQ(local.fileName(), ".._fix.txt");
    EXPECT_TRUE(local.dir().dirName().startsWith(QStringLiteral("fixture-")));
    // The first absolutePath() gives the "fixture-" folder holding the file, the second the folder
    // around that, which has to be the private root.
    EXPECT_EQ(QFileInfo(local.absolutePath()).absolutePath(), platform.dir.qpath("tmp"));
    EXPECT_EQ(readFile(local.absoluteFilePath().toStdString()), "abc");
    // The remote name is made from the cleaned name as well, so "../" cannot lead the upload out
    // of "/up".
    EXPECT_EQ(sent[0]["params"]["remote"], "/up/.._fix.txt");
}

// The sample transfers keep their rows when real transfers come: real ids never meet theirs. Their
// controls never reach the core, in a UI-test run or not; a real transfer's still do.
TEST(AppModelRequests, SampleTransfersKeepTheirRowsAndTheirControlsStayInTheApp) {
    for (const bool uiTest : {false, true}) {
        SCOPED_TRACE(uiTest ? "with -UITest" : "alone");
        TestPlatform platform;
        ScriptedCore script;
        scriptBasics(script, {scriptedSite()});
        for (const char* m : {"transfers.pause", "transfers.resume", "transfers.cancel"}) always(script, m, R"({"ok":null})");
        QStringList args{QStringLiteral("app"), QStringLiteral("-UITestFakeTransfers")};
        if (uiTest) args.append(QStringLiteral("-UITest"));
        AppModel model(platform.make(args, script.api()));
        ASSERT_TRUE(platform.fatals.empty());

        QList<std::uint64_t> ids;
        for (const TransferItem& t : model.transfers()) ids << t.id;
        // The samples are numbered downwards from the top row, base + 6 to base + 1.
        EXPECT_EQ(ids, (QList<std::uint64_t>{sampleTransferBase + 6, sampleTransferBase + 5, sampleTransferBase + 4,
                                             sampleTransferBase + 3, sampleTransferBase + 2, sampleTransferBase + 1}));
        // The last row is base + 1 and equals the largest 64-bit value minus 5, so base + 6 is
        // that largest value itself. The samples fill the very end of the range, far from ids that
        // count up from 1, and a seventh would wrap around to 0.
        EXPECT_EQ(ids.back(), std::numeric_limits<std::uint64_t>::max() - 5);

        int applied = 0;
        QObject::connect(&model, &AppModel::transfersChanged, [&] { ++applied; });
        std::vector<Json> real;
        for (std::uint64_t id = 1; id <= 6; ++id) real.push_back(itemJson(id, "download", "/video.mov", "running"));
        script.pushChanges(okReply(Json(real)));
        ASSERT_TRUE(settle([&] { return applied >= 6; }));
        ASSERT_EQ(model.transfers().size(), 12);
        // The real items are appended below the samples, whose six rows stay equal to the
        // originals.
        EXPECT_EQ(model.transfers().mid(0, 6), fakeTransfers());
        EXPECT_EQ(model.activeTransferCount(), 4 + 6);

        for (const TransferItem& sample : fakeTransfers()) {
            model.pause(sample.id);
            model.resume(sample.id);
            model.cancel(sample.id);
        }
        // A real id goes through the same call and does reach the core. This shows that the zero
        // counts below come from the samples being held back and not from controls that send
        // nothing.
        model.cancel(3);
        platform.pool->waitForDone();
        EXPECT_EQ(script.count("transfers.pause"), 0u);
        EXPECT_EQ(script.count("transfers.resume"), 0u);
        ASSERT_EQ(script.count("transfers.cancel"), 1u);
        EXPECT_EQ(script.requestsOf("transfers.cancel")[0]["params"]["id"], 3);
    }
}

}  // namespace
}  // namespace olvex::app
