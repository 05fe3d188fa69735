// Sites and their secrets against the real core (no servers): which stored secrets a save or a
// delete changes, and which travel with a connect or a transfer.

#include <gtest/gtest.h>

#include <QRegularExpression>

#include <atomic>
#include <fstream>
#include <thread>
#include <map>
#include <string>
#include <vector>

#include "bridge/core.hpp"
#include "bridge/testing/scripted_core.hpp"
#include "tests/app/support/support.hpp"

namespace olvex::app {
namespace {

using testing::ScriptedCore;
using test::RecordingSecretStore;
using test::TempDir;

// Gives each test its own data folder, secret store and open core. The tests hold on to the store
// and the script as well, so they can see what the core wrote to the one and sent through the
// other.
class AppSites : public ::testing::Test {
protected:
    // A fatal failure in SetUp keeps the test body from running, so the tests can use the core
    // without checking it first.
    void SetUp() override {
        auto c = Core::create(dir.qpath("data"), store, nullptr, script.api());
        ASSERT_TRUE(c) << c.error().errorDescription().toStdString();
        core = *c;
    }

    // With the default empty id the site is saved as a new one and the core chooses the id.
    // Passing an id saves over that stored site.
    static Site site(AuthKind auth, QString id = {}) {
        Site s;
        s.id = std::move(id);
        s.name = "n";
        s.host = "127.0.0.1";
        s.port = 22;
        s.username = "u";
        s.auth = auth;
        return s;
    }

    // A stored site with all three secrets in the store, and the store's record cleared.
    QString storedSiteWithSecrets(AuthKind auth) {
        // The site is saved first because the names of its secrets contain the id that this call
        // returns.
        auto saved = core->saveSite(site(auth), std::nullopt);
        EXPECT_TRUE(saved);
        // The ASSERT macros cannot be used in a function that returns a value, so a failed save is
        // recorded by EXPECT and the helper goes on with an empty id.
        const QString id = saved ? saved->id : QString();
        // Written straight to the store, because a save drops the secrets that do not fit the
        // sign-in kind. This way all three exist whatever the kind is, and a test can see which
        // ones go.
        store->write(Core::secretKey(id, "password"), "old-password");
        store->write(Core::secretKey(id, "private_key"), "old-key");
        store->write(Core::secretKey(id, "passphrase"), "old-passphrase");
        // From here on the record holds just the changes made by the call under test, not the
        // three writes above.
        store->forgetChanges();
        return id;
    }

    // Members are destroyed in reverse order, so the fixture lets go of the core first, while the
    // script, the store and the folder it was created with still exist.
    TempDir dir;
    std::shared_ptr<RecordingSecretStore> store = std::make_shared<RecordingSecretStore>();
    // Everything goes to the real core; the script only records, unless a case scripts a method.
    ScriptedCore script{CoreApi{}};
    std::shared_ptr<Core> core;
};

// One save: the site before, the site and secrets passed in, and what must follow. It checks the
// list of changes as well as the final values, because a needless rewrite of the same value would
// not show in the values alone.
struct SaveCase {
    std::string name;
    std::optional<AuthKind> storedAs;  // absent: a new site
    AuthKind savedAs;
    // There are two levels of absence. Without any SiteSecrets the stored secrets are left alone;
    // within one, an absent secret that fits the sign-in kind keeps its stored value.
    std::optional<SiteSecrets> given;
    // Store changes, "ID" standing for the stored site's id.
    std::vector<QString> changes;
    // The three stored values afterwards: password, private key, passphrase.
    std::optional<QString> password, privateKey, passphrase;
};

// When secrets are given, those that do not fit the new sign-in kind are removed, even if the
// caller passed them. A password site saved as a key site with just a key loses its password, gets
// the new key and keeps "old-passphrase". The changes come in a fixed order: password, private
// key, passphrase.
TEST_F(AppSites, SavingASiteKeepsOnlyTheSecretsOfItsSignInKind) {
    const std::optional<QString> none;
    const SaveCase cases[] = {
        {"no secrets given touches nothing", AuthKind::key, AuthKind::key, std::nullopt, {},
         QStringLiteral("old-password"), QStringLiteral("old-key"), QStringLiteral("old-passphrase")},
        {"key site: empty password, no key, a passphrase", AuthKind::key, AuthKind::key,
         SiteSecrets{QStringLiteral(""), std::nullopt, QStringLiteral("pp")},
         {"remove site.ID.password", "write site.ID.passphrase"},
         none, QStringLiteral("old-key"), QStringLiteral("pp")},
        {"key site saved as password with a password", AuthKind::key, AuthKind::password,
         SiteSecrets{QStringLiteral("pw"), std::nullopt, std::nullopt},
         {"write site.ID.password", "remove site.ID.private_key", "remove site.ID.passphrase"},
         QStringLiteral("pw"), none, none},
        {"password site: a key given is not kept", AuthKind::password, AuthKind::password,
         SiteSecrets{std::nullopt, QStringLiteral("k"), QStringLiteral("pp")},
         {"remove site.ID.private_key", "remove site.ID.passphrase"},
         QStringLiteral("old-password"), none, none},
        {"password site switched to a key", AuthKind::password, AuthKind::key,
         SiteSecrets{std::nullopt, QStringLiteral("k"), std::nullopt},
         {"remove site.ID.password", "write site.ID.private_key"},
         none, QStringLiteral("k"), QStringLiteral("old-passphrase")},
        {"a new key site", std::nullopt, AuthKind::key,
         SiteSecrets{QStringLiteral("pw"), QStringLiteral("k"), QStringLiteral("pp")},
         {"remove site.ID.password", "write site.ID.private_key", "write site.ID.passphrase"},
         none, QStringLiteral("k"), QStringLiteral("pp")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new site has no id yet and nothing stored, so it is saved with an empty id.
        const QString id = c.storedAs ? storedSiteWithSecrets(*c.storedAs) : QString();
        auto saved = core->saveSite(site(c.savedAs, id), c.given);
        ASSERT_TRUE(saved) << saved.error().errorDescription().toStdString();
        // A new site's secrets go under the id the core gave it.
        EXPECT_TRUE(QRegularExpression("^[0-9a-f]{16}$").match(saved->id).hasMatch()) << saved->id.toStdString();
        if (c.storedAs) {
            // Saving again must keep the id, because the stored secrets are found through it.
            EXPECT_EQ(saved->id, id);
        }
        std::vector<QString> expected;
        // The copy is needed because replace changes the string in place. It turns "write
        // site.ID.password" into the name with the real id.
        for (QString e : c.changes) expected.push_back(e.replace("ID", saved->id));
        EXPECT_EQ(store->changes(), expected);
        EXPECT_EQ(store->read(Core::secretKey(saved->id, "password")), c.password);
        EXPECT_EQ(store->read(Core::secretKey(saved->id, "private_key")), c.privateKey);
        EXPECT_EQ(store->read(Core::secretKey(saved->id, "passphrase")), c.passphrase);
        // One store serves all the cases. The new-site case does not go through the helper that
        // clears the record, so without this it would also see the changes of the case before it.
        store->forgetChanges();
    }
}

TEST_F(AppSites, ARefusedSaveOrDeleteTouchesNoSecret) {
    const QString id = storedSiteWithSecrets(AuthKind::password);
    // All three secrets are given, so a save that stored or removed any of them before being
    // refused would leave a change in the record.
    const SiteSecrets all{QStringLiteral("pw"), QStringLiteral("k"), QStringLiteral("pp")};

    Site noHost = site(AuthKind::password, id);
    // A host of nothing but spaces is refused like a missing one, although the site's id is a
    // stored one.
    noHost.host = "  ";
    auto refused = core->saveSite(noHost, all);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), (OlvexError{"invalid_path", "enter the server's host name", std::nullopt}));

    // The id has the right form, 16 hex digits, but no site is saved under it. The save must fail
    // and not create a site with an id the caller chose.
    auto unknown = core->saveSite(site(AuthKind::password, "00000000000000ff"), all);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().code, "not_found");

    auto notDeleted = core->deleteSite("00000000000000ff");
    ASSERT_FALSE(notDeleted);
    EXPECT_EQ(notDeleted.error(), (OlvexError{"not_found", "no saved site 00000000000000ff", std::nullopt}));
    // The record has not been cleared since the site was set up, so this one check covers all
    // three refusals.
    EXPECT_TRUE(store->changes().empty());

    // The same delete with a real id does change the store, and it removes all three secrets
    // although this is a password site.
    ASSERT_TRUE(core->deleteSite(id));
    const std::vector<QString> removed = {"remove site." + id + ".password", "remove site." + id + ".private_key",
                                          "remove site." + id + ".passphrase"};
    EXPECT_EQ(store->changes(), removed);
    // An empty list also shows that neither refused save left a site behind.
    EXPECT_TRUE(core->sites().isEmpty());
}

TEST_F(AppSites, ConnectAndTransfersCarryOnlyTheSecretsOfTheSitesSignInKind) {
    // The network stays out of it: these three are answered by the script, the rest by the core.
    script.answer("connect", R"({"ok":{"conn":99,"encrypted":true}})");
    script.answer("transfers.download", R"({"ok":5})");
    script.answer("transfers.upload", R"({"ok":6})");
    const QString bare = core->saveSite(site(AuthKind::password), std::nullopt)->id;
    const QString password = storedSiteWithSecrets(AuthKind::password);
    const QString key = storedSiteWithSecrets(AuthKind::key);

    // An empty object and not null: secrets is still sent as an object when there is nothing to
    // put in it.
    const Json nothing = Json::object();
    const Json passwordOnly = {{"password", "old-password"}};
    // The member is called privateKey in a request, while the same secret is stored under a key
    // ending in private_key.
    const Json keyOnly = {{"privateKey", "old-key"}, {"passphrase", "old-passphrase"}};
    struct Case {
        std::string name;
        QString siteId;
        Json secrets;
    };
    const Case cases[] = {
        {"nothing stored", bare, nothing},
        {"a password site", password, passwordOnly},
        {"a key site", key, keyOnly},
        {"a site the core does not know", "00000000000000ff", nothing},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Succeeds even for the site the core does not know, because the script answers. What
        // matters is that the request then carries no secrets.
        ASSERT_TRUE(core->connect(c.siteId));
        ASSERT_TRUE(core->download(c.siteId, "/r", dir.qpath("down"), Collision::rename));
        ASSERT_TRUE(core->upload(c.siteId, dir.qpath("up"), "/r", Collision::rename));
        for (const char* method : {"connect", "transfers.download", "transfers.upload"}) {
            SCOPED_TRACE(method);
            const auto sent = script.requestsOf(method);
            ASSERT_FALSE(sent.empty());
            // The script's record is not cleared between cases, so the last request is the one
            // this case made.
            EXPECT_EQ(sent.back()["params"]["secrets"], c.secrets);
        }
    }
}

// The door is called from the polling thread, background work and the main thread at once.
TEST_F(AppSites, CallsFromManyThreadsAtOnceAllGetTheirOwnReplies) {
    const QString id = core->saveSite(site(AuthKind::password), std::nullopt)->id;
    // Shared by all the threads, so it has to be atomic.
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 40; ++i) {
                const auto sites = core->sites();
                // The size is checked first, so front() is never called on an empty list.
                if (sites.size() != 1 || sites.front().id != id) ++wrong;
                if (version() != "0.4.0") ++wrong;
                // Odd threads ask for one protocol and expect 990, even threads ask for the other
                // and expect 22. A reply handed to the wrong thread would therefore show up as a
                // wrong number.
                if (defaultPort(t % 2 ? Protocol::ftpsImplicit : Protocol::sftp) != (t % 2 ? 990 : 22)) ++wrong;
                if (!core->transfers().isEmpty()) ++wrong;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
    // With the core open this thread must exist, which also shows that the check can find it when
    // a test expects it to be gone.
    EXPECT_TRUE(test::threadRunning("olvex-changes"));
}

// Does not use the fixture, whose SetUp opens a core of its own: that core's thread would make the
// last check fail.
TEST(AppSitesOpen, AFailingOpenOfTheRealCoreLeavesNoThread) {
    TempDir dir;
    // The temporary stream is closed at the end of this statement, so the file is on disk before
    // the core tries to create a folder beneath it.
    std::ofstream(dir.path() / "file") << "not a folder";
    auto core = Core::create(dir.qpath("file/data"), std::make_shared<MemorySecretStore>(), nullptr);
    ASSERT_FALSE(core);
    EXPECT_EQ(core.error().code, "io");
    EXPECT_TRUE(core.error().message.startsWith("creating ")) << core.error().message.toStdString();
    EXPECT_FALSE(test::threadRunning("olvex-changes"));
}

}  // namespace
}  // namespace olvex::app
