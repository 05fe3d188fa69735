// The bridge over the real core and a real sshd (ctest fixture "peers"): a site is saved, trusted,
// browsed and used for transfers; teardown leaves no thread; no secret leaks anywhere.

#include <gtest/gtest.h>

#include <QDebug>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "bridge/core.hpp"
#include "bridge/testing/scripted_core.hpp"
#include "tests/app/support/peers_env.hpp"
#include "tests/app/support/support.hpp"

namespace olvex::app {
namespace {

using testing::ScriptedCore;
using test::PeersEnv;
using test::RecordingListener;
using test::TempDir;

// Running and paused share rank 1, so a pause and a resume don't count as going back. Whatever the
// switch doesn't list lands in rank 2 and is taken as final, so a new in-progress state needs its
// own case here or the waits below would end too early.
int rank(TransferState::Type t) {
    switch (t) {
        case TransferState::Type::queued: return 0;
        case TransferState::Type::running:
        case TransferState::Type::paused: return 1;
        default: return 2;
    }
}

const TransferState doneState{TransferState::Type::done, {}, {}};

// Scans the listener's whole record, where one id can appear several times, and is true once one
// of its states has rank 2. That covers a failed transfer as well as a done one, so callers still
// check which end it was.
bool finished(const std::vector<TransferItem>& items, std::uint64_t id) {
    for (const auto& i : items)
        if (i.id == id && rank(i.state.type) == 2) return true;
    return false;
}

// The states of item `id`, in the order the listener got them.
std::vector<TransferState> statesOf(const std::vector<TransferItem>& items, std::uint64_t id) {
    std::vector<TransferState> out;
    for (const auto& i : items)
        if (i.id == id) out.push_back(i.state);
    return out;
}

// Members are destroyed in reverse order of declaration: the Core goes first, while the script
// that records its calls, the listener, the store and the data folder still exist. Keep core last.
class AppBridgeLive : public ::testing::Test {
protected:
    void SetUp() override {
        auto c = Core::create(dir.qpath("data"), store, listener, script.api());
        // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests may use core
        // without a null check.
        ASSERT_TRUE(c) << c.error().errorDescription().toStdString();
        // The local result still holds a second reference here, but it dies with SetUp and leaves
        // the fixture as the holder that core.reset() lets go.
        core = *c;
    }

    Site sftpSite(AuthKind auth) const {
        return Site{"", "live", Protocol::sftp, peers.host, peers.sshPort, peers.user, auth, "", {}, {}, false, {}};
    }

    // Saves the site with `secrets` and pins the host key it is first shown.
    QString savedAndTrusted(AuthKind auth, const SiteSecrets& secrets) {
        auto saved = core->saveSite(sftpSite(auth), secrets);
        // EXPECT with an early return stands in for ASSERT, which can't be used in a function that
        // returns a value. The id comes back empty if the save failed; later failures still return
        // the saved id.
        EXPECT_TRUE(saved);
        if (!saved) return {};
        auto first = core->connect(saved->id);
        // The first connect has to fail: the host key prompt travels inside the error, not in a
        // successful result.
        EXPECT_FALSE(first);
        if (first || !first.error().trust) return saved->id;
        EXPECT_EQ(first.error().code, "host_key_unknown");
        // get_if yields null when the prompt holds another alternative than a host key.
        const auto* prompt = std::get_if<HostKeyPrompt>(&*first.error().trust);
        EXPECT_TRUE(prompt);
        if (!prompt) return saved->id;
        EXPECT_TRUE(prompt->sha256.startsWith("SHA256:")) << prompt->sha256.toStdString();
        EXPECT_FALSE(prompt->algorithm.isEmpty());
        EXPECT_FALSE(prompt->expected);  // a key seen for the first time
        // Hands back the very fingerprint the prompt showed; the site returned must then carry it
        // as its pin.
        auto trusted = core->trustHostKey(saved->id, prompt->sha256);
        EXPECT_TRUE(trusted);
        if (trusted) {
            EXPECT_EQ(trusted->hostKeySha256, prompt->sha256);
        }
        return saved->id;
    }

    const PeersEnv& peers = PeersEnv::get();
    TempDir dir;
    std::shared_ptr<MemorySecretStore> store = std::make_shared<MemorySecretStore>();
    std::shared_ptr<RecordingListener> listener = std::make_shared<RecordingListener>();
    ScriptedCore script{CoreApi{}};  // the real core, every request recorded
    std::shared_ptr<Core> core;
};

TEST_F(AppBridgeLive, AnSftpSiteIsTrustedBrowsedAndTransferredThenTornDownInOrder) {
    const QString id = savedAndTrusted(AuthKind::password, SiteSecrets{peers.password, std::nullopt, std::nullopt});
    auto connected = core->connect(id);
    ASSERT_TRUE(connected) << connected.error().errorDescription().toStdString();
    // Moved out, not copied: a reference left in `connected` would keep the Connection alive past
    // conn.reset() below, and the teardown checks would fail.
    std::shared_ptr<Connection> conn = std::move(*connected);
    EXPECT_TRUE(conn->encrypted());
    ASSERT_EQ(core->sites().size(), 1);
    EXPECT_TRUE(core->sites().front().lastConnectedUnix);

    auto home = conn->home();
    ASSERT_TRUE(home) << home.error().errorDescription().toStdString();
    // The suffix is the last component of the local temp folder's path, so runs with different
    // temp folders don't meet in the same remote home.
    const QString base = *home + "/bridge-live-" + QString::fromStdString(dir.path().filename().string());
    ASSERT_TRUE(conn->mkdir(base));
    auto listing = conn->list(*home);
    ASSERT_TRUE(listing);
    bool listed = false;
    for (const Entry& e : *listing) listed = listed || (e.path == base && e.kind == EntryKind::dir);
    EXPECT_TRUE(listed);

    std::string data;
    // Steps of 7 through 26 letters give a, h, o, v, c and so on, repeating after 26 bytes, so a
    // block written at the wrong offset shows up unless the shift is a multiple of 26.
    for (int i = 0; i < 400000; ++i) data += static_cast<char>('a' + (i * 7) % 26);
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the upload reads it.
    std::ofstream(dir.path() / "up.bin", std::ios::binary) << data;
    auto up = core->upload(id, dir.qpath("up.bin"), base + "/f.bin", Collision::overwrite);
    ASSERT_TRUE(up) << up.error().errorDescription().toStdString();
    // upload returns an id before the transfer has ended; the outcome arrives through the
    // listener. Once this wait succeeds, at least one state is recorded, so back() below is valid.
    ASSERT_TRUE(listener->waitFor([&](const auto& items) { return finished(items, *up); }));
    EXPECT_EQ(statesOf(listener->items(), *up).back(), doneState);

    ASSERT_TRUE(conn->rename(base + "/f.bin", base + "/g.bin"));
    auto stat = conn->stat(base + "/g.bin");
    ASSERT_TRUE(stat);
    EXPECT_EQ(stat->size, data.size());
    EXPECT_EQ(stat->kind, EntryKind::file);

    auto down = core->download(id, base + "/g.bin", dir.qpath("down.bin"), Collision::overwrite);
    ASSERT_TRUE(down) << down.error().errorDescription().toStdString();
    ASSERT_TRUE(listener->waitFor([&](const auto& items) { return finished(items, *down); }));
    // Queued, running, done, never going back; the feed keeps only the newest state, so a fast
    // transfer may skip one, but it ends done.
    const auto states = statesOf(listener->items(), *down);
    // Compares neighbours; equal ranks are fine, as with repeated running states. A single
    // recorded state leaves the loop nothing to check.
    for (std::size_t i = 1; i < states.size(); ++i) EXPECT_LE(rank(states[i - 1].type), rank(states[i].type));
    EXPECT_EQ(states.back(), doneState);
    EXPECT_EQ(test::readFile(dir.path() / "down.bin"), data);

    // The folder still holds g.bin, so the remove has to take the contents along.
    ASSERT_TRUE(conn->remove(base));
    auto gone = conn->stat(base);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().code, "not_found");

    // The Connection keeps the Core: its release comes first, then "close", and the polling
    // thread is gone when the last destructor returns.
    core.reset();
    // conn still holds the Core, so dropping the fixture's reference must neither close it nor
    // stop the polling.
    EXPECT_EQ(script.count("close"), 0u);
    EXPECT_TRUE(test::threadRunning("olvex-changes"));
    conn.reset();
    EXPECT_FALSE(test::threadRunning("olvex-changes"));
    const auto methods = script.methods();
    // Keeps size() - 2 from wrapping around. The two checks after it also rule out a "changes"
    // request between the release and the close.
    ASSERT_GE(methods.size(), 2u);
    EXPECT_EQ(methods[methods.size() - 2], "conn.release");
    EXPECT_EQ(methods.back(), "close");
    EXPECT_EQ(script.count("conn.release"), 1u);
    EXPECT_EQ(script.outstanding(), 0u);
}

// Qt's messages and the process's standard error, captured while a test runs.
class Captured {
public:
    // Flushing first sends text buffered earlier to the old target. dup keeps that target in
    // saved_, and dup2 then points descriptor 2 at the file, so writes that bypass Qt and stdio
    // are caught too.
    explicit Captured(const std::filesystem::path& file) : file_(file) {
        messages().clear();
        previous_ = qInstallMessageHandler(&Captured::keep);
        std::fflush(stderr);
        saved_ = ::dup(2);
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, 2);
        ::close(fd);
    }
    // Covers a test that leaves early through an ASSERT before calling text().
    ~Captured() { restore(); }

    // Everything captured, after putting standard error and the handler back.
    std::string text() {
        // Restoring comes first: it flushes stderr into the file and takes the handler out before
        // either is read.
        restore();
        std::string out = test::readFile(file_);
        std::lock_guard lock(mutex());
        for (const auto& m : messages()) out += "\n" + m.toStdString();
        return out;
    }

private:
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    // Static because a Qt message handler is a plain function pointer and has no object to store
    // into. The list is therefore shared by all instances, and the constructor empties it.
    static std::vector<QString>& messages() {
        static std::vector<QString> m;
        return m;
    }
    // Takes the place of Qt's default output, so these messages don't reach the file and text()
    // has to join both sources. Qt can call it from several threads, hence the lock.
    static void keep(QtMsgType, const QMessageLogContext&, const QString& message) {
        std::lock_guard lock(mutex());
        messages().push_back(message);
    }
    void restore() {
        // A negative saved_ means there is nothing left to restore, so text() followed by the
        // destructor does the work once.
        if (saved_ < 0) return;
        std::fflush(stderr);
        ::dup2(saved_, 2);
        ::close(saved_);
        saved_ = -1;
        qInstallMessageHandler(previous_);
    }

    std::filesystem::path file_;
    int saved_ = -1;
    QtMessageHandler previous_ = nullptr;
};

TEST_F(AppBridgeLive, NoSecretReachesMessagesStandardErrorOrErrorTexts) {
    const QString wrongPassword = QStringLiteral("Zq8-not-the-password-4471");
    const QString wrongPassphrase = QStringLiteral("Zq8-not-the-passphrase-9902");
    const std::string keyText = test::readFile(peers.keyEd25519Enc);
    // A line of the key's Base64 body stands for the key.
    const std::string keyLine = keyText.substr(keyText.find('\n') + 1, 40);
    // A short or empty key file would make substr return fewer characters without complaint, and
    // the search at the end would then no longer stand for the key.
    ASSERT_EQ(keyLine.size(), 40u);

    // Starts before the sites are saved, since saving and connecting are the steps that handle the
    // secrets.
    Captured captured(dir.path() / "stderr.txt");
    qDebug() << "captured from here on";
    std::vector<QString> texts;
    const QString passwordSite =
        savedAndTrusted(AuthKind::password, SiteSecrets{wrongPassword, std::nullopt, std::nullopt});
    const QString keySite = savedAndTrusted(
        AuthKind::key, SiteSecrets{std::nullopt, QString::fromStdString(keyText), wrongPassphrase});
    for (const QString& site : {passwordSite, keySite}) {
        auto refused = core->connect(site);
        ASSERT_FALSE(refused);
        // A wrong password and a wrong passphrase give the same code. The host key was pinned
        // before, so the refusal is about the login and not about trust.
        EXPECT_EQ(refused.error().code, "auth_failed");
        texts.push_back(refused.error().errorDescription());
        // The download is accepted and gets an id although the login can't succeed; the failure
        // comes later as a state, whose code and message are collected too.
        auto id = core->download(site, "/nowhere", dir.qpath("x"), Collision::rename);
        ASSERT_TRUE(id);
        ASSERT_TRUE(listener->waitFor([&](const auto& items) { return finished(items, *id); }));
        for (const auto& state : statesOf(listener->items(), *id)) texts.push_back(state.code + ": " + state.message);
        for (const auto& line : core->connectLog(site)) texts.push_back(line.text);
    }
    std::string all = captured.text();
    EXPECT_NE(all.find("captured from here on"), std::string::npos);  // the capture worked
    for (const auto& t : texts) all += "\n" + t.toStdString();
    struct Secret {
        const char* name;
        std::string text;
    };
    for (const auto& s : {Secret{"the password", wrongPassword.toStdString()},
                          Secret{"the passphrase", wrongPassphrase.toStdString()},
                          Secret{"the private key", keyLine}}) {
        // Only the secret's name is printed: a failure must not show it.
        EXPECT_EQ(all.find(s.text), std::string::npos) << s.name << " leaked";
    }
}

}  // namespace
}  // namespace olvex::app
