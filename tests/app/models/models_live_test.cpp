// The models over the real core and the real servers of the "peers" fixture: connecting and
// trusting on every protocol, the failure sentences, the first listing, file actions with their
// effect on the server, downloads of hostile names, the transfer feed end to end, saving a
// connected site, and the drag-out fetch.

#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QPointer>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "models/app_model.hpp"
#include "tests/app/models/model_fixture.hpp"
#include "tests/app/support/peers_env.hpp"

namespace olvex::app {
namespace {

using testing::ScriptedCore;
using namespace test;
namespace fs = std::filesystem;

// A loopback port that nothing listens on: bound, never listened on, then closed.
std::uint16_t closedPort() {
    // The socket is bound and never put into listening state, so a later connect to its number is
    // refused at once instead of running into a timeout.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zero-initialised, so sin_port is 0 and the kernel picks a free port when the socket is
    // bound.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // Stays 1 when a call below fails, so the caller still gets a number to try and needs no error
    // path.
    std::uint16_t port = 1;
    // The conditions run in order: there must be a socket before it can be bound, and only after
    // the bind can getsockname tell which port the kernel chose. It comes back in network byte
    // order, hence the ntohs.
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    // Comes after getsockname, because the number can only be read while the socket is open.
    if (fd >= 0) ::close(fd);
    return port;
}

// Puts the model on top of a core that records each request and passes it on, so a test can check
// both what happened on the server and which calls led to it. The tests count requests by name
// through `script` and look at the files through `onServer`.
class ModelsLive : public ::testing::Test {
protected:
    // The model is built here and not in an initialiser, so that a failed start can end the test
    // before its body runs.
    void SetUp() override {
        model = std::make_unique<AppModel>(platform.make({QStringLiteral("app")}, script.api()));
        // The platform's fatal handler only records its text and returns, so a start that failed
        // would otherwise go on unnoticed with a model that is not usable.
        ASSERT_TRUE(platform.fatals.empty());
        // Every test works in a folder of its own below the server's home.
        unique = QStringLiteral("models-live-") + uuidText();
    }

    // Saves a site with the test user and `password` and gives it back as stored.
    Site saved(Protocol protocol, std::uint16_t port, const QString& password, const QString& initialPath = {}) {
        // Fills the draft's fields directly. Going through setProtocol would move the port to the
        // protocol's default, while the test servers listen on ports of their own.
        SiteDraft draft;
        draft.name = QStringLiteral("live ") + rawValue(protocol);
        draft.proto = protocol;
        draft.host = peers.host;
        draft.portText = QString::number(port);
        // Marks the port as the user's choice, as typing it in the editor would.
        draft.portEdited = true;
        draft.username = peers.user;
        draft.password = password;
        draft.initialPath = initialPath;
        auto done = model->saveSite(draft);
        // EXPECT and not ASSERT: the ASSERT macros return without a value, which a function that
        // returns a Site can't do.
        EXPECT_TRUE(finishes(done));
        // Checks isFinished first, so that value() is not asked of a save that timed out.
        EXPECT_TRUE(done.isFinished() && done.value());
        // Relies on a save selecting the site it stored. That is how the id of a new site is
        // found, since the draft had none. An empty Site comes back if nothing is selected, and
        // the caller's own checks then fail.
        return model->site(model->selection()).value_or(Site{});
    }


    // A browser of a new site of `protocol`, connected (trusting what it is first shown).
    BrowserModel* connected(Protocol protocol, const QString& initialPath = {}) {
        // Each call saves a new site, so a test that calls this in a loop gets a separate browser,
        // with its own connection and its own trust question, each time.
        BrowserModel* b = model->browser(saved(protocol, peers.port(protocol), peers.password, initialPath));
        EXPECT_TRUE(finishes(b->connect()));
        // Set when the server showed a key or certificate that is not pinned yet. Plain FTP shows
        // neither and skips this step, being ready after the first connect.
        if (b->trust()) {
            EXPECT_TRUE(finishes(b->trustAndReconnect()));
        }
        // Not fatal: the browser is returned even when it is not ready, and the phase's message is
        // printed to say why.
        EXPECT_EQ(b->phase(), Phase::ready()) << b->phase().message.toStdString();
        return b;
    }

    // The remote path is used as a local one without change. This works because the servers run on
    // the same file system as the test, and it lets a test prepare and check files without going
    // through the code it tests.
    [[nodiscard]] fs::path onServer(const QString& remote) const { return fs::path(remote.toStdString()); }
    [[nodiscard]] QString home() const { return QString::fromStdString(peers.homeDir); }

    const PeersEnv& peers = PeersEnv::get();
    // The order of these members matters. They are destroyed from last to first, so the model goes
    // before the script and the platform, whose callbacks it was given.
    TestPlatform platform;
    ScriptedCore script{CoreApi{}};  // the real core, every request recorded
    std::unique_ptr<AppModel> model;
    QString unique;
};

// Goes through the first contact with each kind of server, from the saved site to the first
// listing, and checks that what was accepted ends up stored with the site.
TEST_F(ModelsLive, EachProtocolConnectsAfterItsTrustQuestionAndPlainFtpAtOnce) {
    struct Case {
        const char* name;
        Protocol protocol;
        // Whether the first connect stops at a trust question.
        bool asks;
        // Whether that question is about a certificate; otherwise it is about a host key. Means
        // nothing when `asks` is false.
        bool certificate;
    };
    for (const Case& c : {Case{"sftp", Protocol::sftp, true, false}, Case{"ftps", Protocol::ftpsExplicit, true, true},
                          Case{"implicit", Protocol::ftpsImplicit, true, true}, Case{"ftp", Protocol::ftp, false, false}}) {
        SCOPED_TRACE(c.name);
        BrowserModel* b = model->browser(saved(c.protocol, peers.port(c.protocol), peers.password));
        ASSERT_TRUE(finishes(b->connect()));
        EXPECT_TRUE(b->attempted());
        if (c.asks) {
            // A pending question counts as a failed phase with an empty text: the prompt takes the
            // place of an error sentence.
            EXPECT_EQ(b->phase(), Phase::failed({}));
            ASSERT_TRUE(b->trust());
            EXPECT_FALSE(b->connected());
            EXPECT_EQ(b->trust()->host, peers.host);
            // Compares both ways: "ftps" must hold a certificate prompt, and "sftp" must not.
            EXPECT_EQ(std::holds_alternative<CertificatePrompt>(b->trust()->prompt), c.certificate);
            ASSERT_TRUE(finishes(b->trustAndReconnect()));
        }
        EXPECT_EQ(b->phase(), Phase::ready()) << b->phase().message.toStdString();
        EXPECT_FALSE(b->trust());
        EXPECT_TRUE(b->connected());
        // Encrypted for the three that ask and not for plain FTP, which must never be shown as
        // protected.
        EXPECT_EQ(b->isEncrypted(), c.protocol != Protocol::ftp);
        EXPECT_TRUE(b->site().lastConnectedUnix);
        // The browser holds its own copy of the site. The pin and the time of connecting must have
        // reached the model's list as well, or a later save would start from old data.
        EXPECT_EQ(b->site(), model->site(b->site().id));
        if (c.asks) {
            // Looks at the pin that fits the protocol: the certificate's for "ftps" and
            // "implicit", the host key's for "sftp".
            EXPECT_TRUE(c.certificate ? b->site().certificateSha256 : b->site().hostKeySha256);
        }
        // These sites have no start folder, so the first listing is the home folder.
        EXPECT_EQ(b->path(), home());
    }
}

TEST_F(ModelsLive, FailuresReadAsSentences) {
    struct Case {
        const char* name;
        std::uint16_t port;
        QString password;
        const char* sentence;
    };
    // Both cases use plain FTP, so no trust question can come between the connect and the failure.
    // The first reaches a running server with a bad password, the second never reaches one.
    for (const Case& c : {Case{"wrong password", peers.ftpPort, QStringLiteral("not-the-password"),
                               "The user name or password is wrong."},
                          Case{"closed port", closedPort(), peers.password, "Can't reach the server."}}) {
        SCOPED_TRACE(c.name);
        BrowserModel* b = model->browser(saved(Protocol::ftp, c.port, c.password));
        ASSERT_TRUE(finishes(b->connect()));
        // Compares the whole phase, text included, so a raw error text from the core would fail
        // here.
        EXPECT_EQ(b->phase(), Phase::failed(QString::fromLatin1(c.sentence)));
        EXPECT_FALSE(b->trust());
        EXPECT_FALSE(b->connected());
    }
}

TEST_F(ModelsLive, TheFirstListingIsTheStartFolderElseHome) {
    const QString folder = home() + QLatin1Char('/') + unique;
    fs::create_directories(onServer(folder));
    // The folder is made by the account that runs the tests, while the server reads it as the
    // signed-in user. Opening it to everyone keeps the result independent of whether the two are
    // the same.
    fs::permissions(onServer(folder), fs::perms::all);
    struct Case {
        const char* name;
        QString initialPath;
        QString listed;
    };
    // "missing" names a child of the folder that was never created, so its parent exists and only
    // the last part fails. It must end at home, just like an empty start folder.
    for (const Case& c : {Case{"empty", QString(), home()}, Case{"missing", folder + QStringLiteral("/nope"), home()},
                          Case{"existing", folder, folder}}) {
        SCOPED_TRACE(c.name);
        BrowserModel* b = connected(Protocol::sftp, c.initialPath);
        EXPECT_EQ(b->path(), c.listed);
        // Falling back to home is silent: a start folder that is gone is no reason to interrupt
        // the user.
        EXPECT_FALSE(b->alert());
        EXPECT_FALSE(b->loading());
    }
}

// A host key that differs from the pinned one must not be replaced by the same button that accepts
// a new one. The test pins a wrong key, lets the real server contradict it, and then tries to
// accept.
TEST_F(ModelsLive, AChangedHostKeyIsNeverPinnedFromTheModel) {
    const Site site = saved(Protocol::sftp, peers.sshPort, peers.password);
    // Has the shape of a real fingerprint: a SHA-256 is 32 bytes, or 256 bits, and at 6 bits per
    // base64 character that takes 43 characters without padding.
    const QString madeUp = QStringLiteral("SHA256:") + QString(43, QLatin1Char('A'));
    // Pins through the core, behind the model's back, so the model's list has to be refreshed from
    // the core on the next line. Without that the browser would be made from a site with no pin.
    ASSERT_TRUE(model->core()->trustHostKey(site.id, madeUp));
    model->setSites(model->core()->sites());
    BrowserModel* b = model->browser(*model->site(site.id));
    ASSERT_TRUE(finishes(b->connect()));
    ASSERT_TRUE(b->trust());
    const auto* key = std::get_if<HostKeyPrompt>(&b->trust()->prompt);
    ASSERT_TRUE(key);
    // A filled `expected` is what tells a changed key from one seen for the first time.
    EXPECT_EQ(key->expected, madeUp);
    // Taken before the attempt to accept, so that only requests made from here on are looked at.
    const auto sent = script.methods().size();
    ASSERT_TRUE(finishes(b->trustAndReconnect()));
    // A request still on its way from the pool would be missed, so all work has to end before the
    // list is read.
    ASSERT_TRUE(idle(*platform.pool));
    std::vector<std::string> after;
    const auto methods = script.methods();
    // "changes" belongs to the feed and can turn up at any moment, whatever the browser does, so
    // it is left out.
    for (std::size_t i = sent; i < methods.size(); ++i)
        if (methods[i] != "changes") after.push_back(methods[i]);
    // front() is safe on this line, because the message is evaluated only when the check fails,
    // and then the list has an entry.
    EXPECT_TRUE(after.empty()) << after.front();
    // The test saved a single site, so the first one is the one in question.
    EXPECT_EQ(model->core()->sites().front().hostKeySha256, madeUp);
    EXPECT_EQ(b->phase(), Phase::failed({}));
    EXPECT_TRUE(b->trust());
}

// Runs one browser through creating, renaming and deleting. The steps build on each other: the
// folders made first are the ones renamed and deleted later, so their order can't be changed
// freely.
TEST_F(ModelsLive, FileActionsChangeTheServerAndRelist) {
    BrowserModel* b = connected(Protocol::sftp);
    const QString base = home() + QLatin1Char('/') + unique;
    // Waits for a listing newer than `lists` that has also been taken in. The count alone rises as
    // soon as the request is sent, when the entries are still the old ones. Read the count before
    // the action, or a fast listing is missed and the wait runs out.
    const auto settled = [&](std::size_t lists) {
        return settle([&] { return script.count("conn.list") > lists && !b->loading(); });
    };
    auto lists = script.count("conn.list");
    // At home, then inside the test's own folder.
    b->createFolder(QStringLiteral("  ") + unique + QStringLiteral(" "));
    ASSERT_TRUE(settled(lists));
    // The name was typed with spaces around it, and the folder exists without them.
    EXPECT_TRUE(fs::is_directory(onServer(base)));
    ASSERT_TRUE(finishes(b->load(base)));
    for (const char* name : {"  docs ", "a", "one", "two"}) {
        lists = script.count("conn.list");
        b->createFolder(QString::fromLatin1(name));
        ASSERT_TRUE(settled(lists));
    }
    EXPECT_TRUE(fs::is_directory(onServer(base + QStringLiteral("/docs"))));
    lists = script.count("conn.list");
    // A slash would make this a path and not a name, so nothing is sent and no listing follows.
    b->createFolder(QStringLiteral("a/b"));
    EXPECT_EQ(script.count("conn.list"), lists);
    ASSERT_TRUE(finishes(b->load(base + QStringLiteral("/a"))));
    lists = script.count("conn.list");
    // Creates a real a/b, which the renames below work on.
    b->createFolder(QStringLiteral("b"));
    ASSERT_TRUE(settled(lists));

    struct Case {
        const char* name;
        const char* to;
        // Whether the name is turned down before any request, with the alert for unsafe names.
        bool refused;
        const char* exists;  // below base, after the action
    };
    // The cases share the folder a/b, and "renamed" must stay last because it moves that folder to
    // a/x. The three before it leave it where it is.
    for (const Case& c : {Case{"slash", "a/b", true, "a/b"}, Case{"up", "../x", true, "a/b"},
                          Case{"same", "b", false, "a/b"}, Case{"renamed", "x", false, "a/x"}}) {
        SCOPED_TRACE(c.name);
        // Clears what the case before left behind; otherwise "same" would still show the refusal
        // of "up".
        b->setAlert(std::nullopt);
        const auto renames = script.count("conn.rename");
        lists = script.count("conn.list");
        b->rename(entry((base + QStringLiteral("/a/b")).toUtf8().constData(), EntryKind::dir), QString::fromLatin1(c.to));
        // "same" is neither refused nor sent: giving an entry its own name is quietly ignored.
        const bool sends = !c.refused && std::string(c.name) != "same";
        if (sends) {
            // Waited for only when a rename goes out. No listing follows the other cases, and the
            // wait would run to its time limit.
            ASSERT_TRUE(settled(lists));
        }
        // A request that should not have been sent gets the chance to show up before it is
        // counted.
        ASSERT_TRUE(idle(*platform.pool));
        EXPECT_EQ(script.count("conn.rename") - renames, sends ? 1u : 0u);
        EXPECT_EQ(b->alert(), c.refused ? std::optional<QString>(unsafeNameAlert) : std::nullopt);
        EXPECT_TRUE(fs::exists(onServer(base + QLatin1Char('/') + QString::fromLatin1(c.exists))));
    }
    // The NUL is added as a QChar, since a C string would end at it and the name would arrive as a
    // plain "a".
    b->createFolder(QStringLiteral("a") + QChar(0) + QStringLiteral("b"));
    EXPECT_EQ(b->alert(), unsafeNameAlert);

    ASSERT_TRUE(finishes(b->load(base)));
    b->setAlert(std::nullopt);
    lists = script.count("conn.list");
    // The middle entry does not exist. The expected result is that "one" is gone and "two" is
    // still there: entries are deleted in order and the first failure stops the rest.
    b->deleteSelected({entry((base + QStringLiteral("/one")).toUtf8().constData(), EntryKind::dir),
                       entry((base + QStringLiteral("/missing")).toUtf8().constData()),
                       entry((base + QStringLiteral("/two")).toUtf8().constData(), EntryKind::dir)});
    // The folder is listed again even though the deletion failed part of the way, so the view
    // shows what was really removed.
    ASSERT_TRUE(settled(lists));
    EXPECT_FALSE(fs::exists(onServer(base + QStringLiteral("/one"))));
    EXPECT_TRUE(fs::exists(onServer(base + QStringLiteral("/two"))));
    EXPECT_EQ(b->alert(), QStringLiteral("That file or folder no longer exists."));
    QStringList names;
    for (const Entry& e : b->entries()) names.append(e.name);
    // Sorted here, so the test does not depend on the order in which the browser keeps its
    // entries.
    names.sort();
    EXPECT_EQ(names, (QStringList{QStringLiteral("a"), QStringLiteral("docs"), QStringLiteral("two")}));
}

// Uses FTP because its sign-in sends the password as a command of its own, which a log of the
// conversation would repeat.
TEST_F(ModelsLive, TheTranscriptFollowsThePhaseAndMasksThePassword) {
    BrowserModel* b = connected(Protocol::ftp);
    auto lines = b->transcript();
    ASSERT_TRUE(finishes(lines));
    QStringList texts;
    for (const LogLine& l : lines.value()) texts.append(l.text);
    EXPECT_TRUE(texts.contains(QStringLiteral("PASS ****"))) << texts.join(QLatin1Char('\n')).toStdString();
    // Searches all lines joined together, so the password is found wherever it stands, not just
    // after PASS.
    EXPECT_FALSE(texts.join(QLatin1Char('\n')).contains(peers.password)) << "the password reached the transcript";

    // A browser that never got a connection must still be able to show how its attempt went, as
    // that is when a user needs the log.
    BrowserModel* failed = model->browser(saved(Protocol::ftp, peers.ftpPort, QStringLiteral("wrong")));
    ASSERT_TRUE(finishes(failed->connect()));
    auto attempt = failed->transcript();
    ASSERT_TRUE(finishes(attempt));
    EXPECT_FALSE(attempt.value().isEmpty());
}

// The server decides what its files are called, so a name may hold path separators or dots. Each
// such download has to end as a plain file directly in the chosen folder.
TEST_F(ModelsLive, HostileNamesDownloadInsideTheDownloadFolder) {
    BrowserModel* b = connected(Protocol::sftp);
    const QString base = home() + QLatin1Char('/') + unique;
    fs::create_directories(onServer(base));
    // The stream is a temporary and closes at the end of the statement, so the contents are on
    // disk before anything reads them.
    std::ofstream(onServer(base + QStringLiteral("/real.txt"))) << "contents";
    fs::permissions(onServer(base), fs::perms::all);
    const QString down = platform.dir.qpath("down");
    fs::create_directories(down.toStdString());
    {
        // In a block of its own: QSettings writes its changes out when it is destroyed, and the
        // model opens the same ini file through another object.
        QSettings settings(platform.settingsFile(), QSettings::IniFormat);
        AppModel::setDownloadFolder(settings, down);
    }
    QList<Entry> entries;
    for (const QString& name : {QStringLiteral("../evil"), QStringLiteral("a/b"), QStringLiteral(".."),
                                QStringLiteral("x:y"), QStringLiteral("x\\y")}) {
        // The path points to a real file and only the name is hostile, so all five downloads can
        // succeed and just the choice of the local name is tested.
        Entry e = entry((base + QStringLiteral("/real.txt")).toUtf8().constData());
        e.name = name;
        entries.append(e);
    }
    // Ends when the downloads are handed over; the wait below follows the transfers themselves
    // through the feed.
    ASSERT_TRUE(finishes(b->download(entries)));
    EXPECT_FALSE(model->message()) << model->message().value_or(QString()).toStdString();
    EXPECT_TRUE(model->inspectorShown());
    ASSERT_TRUE(settle([&] {
        int done = 0;
        // Adds 1 for each transfer that is done, as the comparison gives a bool.
        for (const auto& t : model->transfers()) done += t.state.type == TransferState::Type::done;
        return done == 5;
    }));
    int files = 0;
    for (const auto& f : fs::directory_iterator(down.toStdString())) {
        // The iterator does not go into folders, so a name such as "a/b" that made a subfolder
        // would appear here as an entry that is not a regular file.
        ++files;
        EXPECT_TRUE(f.is_regular_file()) << f.path();
        EXPECT_EQ(readFile(f.path()), "contents");
    }
    // Five names must give five files. Fewer would mean that two of them were mapped to the same
    // name and one overwrote the other.
    EXPECT_EQ(files, 5);
    // Places just outside the download folder: "../evil" taken literally from "down" would land in
    // its parent.
    for (const char* outside : {"evil", "b", "y"}) EXPECT_FALSE(fs::exists(platform.dir.path() / outside)) << outside;
    EXPECT_FALSE(fs::exists(platform.dir.path().parent_path() / "evil"));
}

// Follows an upload from the local file to the listing that shows it. The browser is told through
// the transfer feed, and however many files an upload holds, one listing has to do.
TEST_F(ModelsLive, AnUploadThroughTheFeedRelistsTheBrowserAtItsFolderOnce) {
    BrowserModel* b = connected(Protocol::sftp);
    const QString base = home() + QLatin1Char('/') + unique;
    auto lists = script.count("conn.list");
    // Made through the browser and not on disk, so the folder belongs to the signed-in user, who
    // can then upload into it.
    b->createFolder(unique);
    ASSERT_TRUE(settle([&] { return script.count("conn.list") > lists && !b->loading(); }));
    ASSERT_TRUE(finishes(b->load(base)));

    std::ofstream(platform.dir.path() / "x.txt") << "x";
    fs::create_directories(platform.dir.path() / "folder" / "sub");
    // Each file contains its own relative path, so the check at the end also shows that no two
    // files were mixed up.
    for (const char* f : {"folder/1", "folder/2", "folder/sub/3"}) std::ofstream(platform.dir.path() / f) << f;
    struct Case {
        const char* name;
        const char* local;
        const char* appears;
    };
    for (const Case& c : {Case{"file", "x.txt", "x.txt"}, Case{"folder", "folder", "folder"}}) {
        SCOPED_TRACE(c.name);
        const auto before = script.count("conn.list");
        const QUrl url = QUrl::fromLocalFile(platform.dir.qpath(c.local));
        ASSERT_TRUE(finishes(b->upload({url})));
        EXPECT_FALSE(model->message());
        // The entry has to be in the list with no listing under way; a transfer that is done says
        // nothing yet about the view.
        ASSERT_TRUE(settle([&] {
            for (const Entry& e : b->entries())
                if (e.name == QLatin1String(c.appears)) return !b->loading();
            return false;
        }));
        // Access to the local files is held while the transfer may still read them, and given back
        // once it has ended.
        ASSERT_TRUE(settle([&] { return model->heldScopes().isEmpty(); }));
        // A surplus listing would come late. Waiting for the pool and then handling the events it
        // posted lets such a listing be counted.
        platform.pool->waitForDone();
        QCoreApplication::processEvents();
        EXPECT_EQ(script.count("conn.list") - before, 1u);
    }
    // One start for each dropped URL, and not for each file inside: the folder with three files
    // counts once. The stops must match, or access would stay open.
    EXPECT_EQ(platform.gate->starts(), 2);
    EXPECT_EQ(platform.gate->stops(), 2);
    EXPECT_EQ(test::readFile(onServer(base + QStringLiteral("/folder/sub/3"))), "folder/sub/3");
}

TEST_F(ModelsLive, SavingAConnectedSiteClosesItsConnectionAndGivesAFreshBrowser) {
    // A QPointer, not an address: the fresh browser may be made where the dropped one was.
    const QPointer<BrowserModel> b = connected(Protocol::ftp);
    // A copy, because the browser it comes from is gone further down.
    const Site site = b->site();
    // The draft keeps the site's id, so saving it changes the stored site and does not add
    // another.
    SiteDraft draft = SiteDraft::fromSite(site);
    draft.name = QStringLiteral("renamed");
    const auto sent = script.requests().size();
    ASSERT_TRUE(finishes(model->saveSite(draft)));
    // The release is the last of the closing calls, so once it was seen the list below is
    // complete.
    ASSERT_TRUE(settle([&] { return script.count("conn.release") > 0; }));
    std::vector<std::string> closing;
    const auto methods = script.methods();
    // Other requests, such as those of the save and the feed, may lie in between. Only the two
    // that close the connection are kept, and their order is checked: disconnect first, then
    // release.
    for (std::size_t i = sent; i < methods.size(); ++i)
        if (methods[i] == "conn.disconnect" || methods[i] == "conn.release") closing.push_back(methods[i]);
    EXPECT_EQ(closing, (std::vector<std::string>{"conn.disconnect", "conn.release"}));
    BrowserModel* fresh = model->browser(*model->site(site.id));
    // The QPointer turns null when the old browser is really destroyed, so this also shows that
    // replacing it leaks nothing.
    ASSERT_TRUE(settle([&] { return b.isNull(); }));
    // Asking again must give the same browser; only the save replaced it.
    EXPECT_EQ(model->browser(*model->site(site.id)), fresh);
    EXPECT_EQ(fresh->phase(), Phase::idle());
    EXPECT_FALSE(fresh->attempted());
    EXPECT_EQ(fresh->site().name, "renamed");
    EXPECT_EQ(model->selection(), site.id);
}

TEST_F(ModelsLive, FetchForDragBringsOneFileOrItsErrorAndStopsWhenCancelled) {
    BrowserModel* b = connected(Protocol::sftp);
    const QString base = home() + QLatin1Char('/') + unique;
    fs::create_directories(onServer(base));
    std::ofstream(onServer(base + QStringLiteral("/drag.txt"))) << "dragged";
    fs::permissions(onServer(base), fs::perms::all);
    const QString tmp = model->tempRoot();

    // The fetch is given the core, the pool and the site's id, but neither the model nor the
    // browser.
    auto fetched = AppModel::fetchForDrag(model->core(), *platform.pool, tmp, b->site().id,
                                          entry((base + QStringLiteral("/drag.txt")).toUtf8().constData()));
    ASSERT_TRUE(settle([&] { return fetched.isFinished(); }));
    // The count of results tells the outcomes apart: one for a file or an error, none after a
    // cancel.
    ASSERT_EQ(fetched.resultCount(), 1);
    const Result<QString> path = fetched.result();
    ASSERT_TRUE(path) << path.error().errorDescription().toStdString();
    // Each fetch puts its file into a folder of its own, so files of the same name from different
    // drags can't meet. The next check shows that this folder lies directly below the temporary
    // root.
    EXPECT_TRUE(QFileInfo(*path).dir().dirName().startsWith(QStringLiteral("olvex-drag-")));
    EXPECT_EQ(QFileInfo(QFileInfo(*path).absolutePath()).absolutePath(), tmp);
    EXPECT_EQ(readFile(path->toStdString()), "dragged");

    auto missing = AppModel::fetchForDrag(model->core(), *platform.pool, tmp, b->site().id,
                                          entry((base + QStringLiteral("/nope.txt")).toUtf8().constData()));
    ASSERT_TRUE(settle([&] { return missing.isFinished(); }));
    ASSERT_EQ(missing.resultCount(), 1);
    // A failure arrives as a result that holds an error, so the one who waits for the file can
    // tell a missing file from a cancelled drag.
    ASSERT_FALSE(missing.result());
    EXPECT_EQ(missing.result().error().code, "not_found");

    // A paused transfer never ends by itself: only the cancel does.
    auto waiting = AppModel::fetchForDrag(model->core(), *platform.pool, tmp, b->site().id,
                                          entry((base + QStringLiteral("/drag.txt")).toUtf8().constData()));
    waiting.cancel();
    EXPECT_TRUE(waiting.isCanceled());
    // A cancel must also end the work: isCanceled turns true at once, while isFinished needs the
    // worker to stop.
    ASSERT_TRUE(settle([&] { return waiting.isFinished(); }));
    EXPECT_EQ(waiting.resultCount(), 0);
}

}  // namespace
}  // namespace olvex::app
