// The application model of a normal run, inside the keyring sandbox of tests/app/with-keyring:
// its data folder is under XDG_DATA_HOME and its secrets are items of the keyring service "olvex".

#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>
#include <QUuid>

#include "bridge/keyring/qt_keychain_backend.hpp"
#include "models/app_model.hpp"

namespace olvex::app {
namespace {

// Starts an AppModel on the system platform with a real keychain backend and checks where its data
// folder and its secrets end up. The sandbox variables are asserted before the model exists,
// because from then on a write would land in whatever keyring the session offers. A secret goes in
// through the model's own store and comes back through a second backend, so a copy kept in that
// store's memory cannot satisfy the check.
TEST(AppModelKeyring, ANormalRunKeepsItsDataUnderXdgAndItsSecretsInTheOlvexKeyring) {
    const QByteArray sandbox = qgetenv("OLVEX_KEYRING_SANDBOX");
    ASSERT_FALSE(sandbox.isEmpty()) << "run this through tests/app/with-keyring";
    ASSERT_EQ(qgetenv("OLVEX_KEYRING"), QByteArray("gnome"));
    const QString xdgData = QString::fromLocal8Bit(qgetenv("XDG_DATA_HOME"));
    ASSERT_TRUE(xdgData.startsWith(QString::fromLocal8Bit(sandbox))) << "XDG_DATA_HOME is not the sandbox's";

    Platform platform = Platform::system([] { return std::make_unique<QtKeychainBackend>(); });
    platform.arguments = QStringList{QStringLiteral("olvex")};
    std::vector<QString> fatals;
    platform.fatal = [&](const QString& text) { fatals.push_back(text); };
    {
        AppModel model(platform);
        // The streamed message is evaluated only when the assertion fails, so front() is not
        // called on an empty list.
        ASSERT_TRUE(fatals.empty()) << fatals.front().toStdString();
        EXPECT_FALSE(model.isUITest());
        EXPECT_EQ(QDir::cleanPath(model.dataDir()), QDir::cleanPath(xdgData + QStringLiteral("/olvex")));
        EXPECT_TRUE(QFileInfo(model.dataDir()).isDir());
        ASSERT_NE(dynamic_cast<KeychainSecretStore*>(model.secrets().get()), nullptr);

        const QString key = QStringLiteral("site.") + QUuid::createUuid().toString(QUuid::WithoutBraces) +
                            QStringLiteral(".password");
        model.secrets()->write(key, QStringLiteral("kept"));
        QtKeychainBackend olvex(QStringLiteral("olvex"));
        const KeyringRead item = olvex.read(key);
        EXPECT_EQ(item.status, KeyringStatus::ok);
        EXPECT_TRUE(item.data == QByteArray("kept")) << "the item is not in the \"olvex\" service";
        model.secrets()->remove(key);
    }
    // The tasks left on the pool end here, while the locals they might still reach are alive.
    platform.pool->waitForDone();
}

}  // namespace
}  // namespace olvex::app
