#include "bridge/keychain_secret_store.hpp"
#include "bridge/keyring/qt_keychain_backend.hpp"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDirIterator>
#include <QFile>
#include <QUuid>

#include <memory>
#include <optional>
#include <string>

// Tests of QtKeychainBackend against a real keyring. They reach a keyring only inside the sandbox of
// tests/app/with-keyring (its own session bus and temporary HOME) and fail anywhere else, so a run
// by hand cannot touch the user's keyring. Secret values are compared without being printed.

namespace olvex::app {
namespace {

class KeyringSandbox : public testing::Test {
protected:
    // "gnome" when a keyring serves the Secret Service, "none" when there is no session bus.
    void requireSandbox(const char* kind) {
        const QByteArray sandbox = qgetenv("OLVEX_KEYRING_SANDBOX");
        ASSERT_FALSE(sandbox.isEmpty()) << "run this through tests/app/with-keyring: it never touches "
                                           "the keyring of the user who runs it";
        ASSERT_EQ(qgetenv("HOME"), sandbox) << "HOME is not the sandbox's";
        ASSERT_EQ(qgetenv("OLVEX_KEYRING"), QByteArray(kind)) << "the sandbox is of another kind";
        home_ = QString::fromLocal8Bit(sandbox);
    }

    // Every store made here uses a service that no app run uses.
    [[nodiscard]] std::unique_ptr<KeychainSecretStore> freshStore() const {
        return std::make_unique<KeychainSecretStore>(std::make_unique<QtKeychainBackend>(service_));
    }

    // A value nobody else could have put anywhere: a random part, and text beyond ASCII.
    [[nodiscard]] static QString uniqueValue() {
        return QStringLiteral("olvex-secret-%1-\u00fc\u20ac").arg(QUuid::createUuid().toString(QUuid::WithoutBraces));
    }

    // The files under the sandbox's HOME (the keyring's own among them) that hold `value` as its
    // UTF-8 bytes or as their Base64 text; also how many files were looked at.
    struct Scan {
        int files = 0;
        QStringList holding;
    };
    [[nodiscard]] Scan scanHome(const QString& value) const {
        const QByteArray clear = value.toUtf8();
        const QByteArray base64 = clear.toBase64();
        Scan scan;
        // Files only, hidden ones too; not sockets or pipes (QDir::System), which would block a read.
        QDirIterator it(home_, QDir::Files | QDir::Hidden | QDir::NoSymLinks, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            QFile file(path);
            if (!file.open(QIODevice::ReadOnly)) continue;
            ++scan.files;
            const QByteArray bytes = file.readAll();
            if (bytes.contains(clear) || bytes.contains(base64)) scan.holding << path;
        }
        return scan;
    }

    QString home_;
    const QString service_ = QStringLiteral("olvex-test-%1").arg(QCoreApplication::applicationPid());
};

using RealKeyring = KeyringSandbox;
using NoKeyring = KeyringSandbox;

TEST_F(RealKeyring, AValueLivesInTheKeyringEncryptedUntilRemoved) {
    ASSERT_NO_FATAL_FAILURE(requireSandbox("gnome"));
    const QString key = QStringLiteral("site.1.password");
    const QString value = uniqueValue();

    auto writer = freshStore();
    writer->write(key, value);
    // A fresh store has an empty memory copy: what it reads came from the keyring.
    EXPECT_TRUE(freshStore()->read(key) == value) << "the value did not reach the keyring";
    QtKeychainBackend backend(service_);
    const KeyringRead item = backend.read(key);
    EXPECT_EQ(item.status, KeyringStatus::ok);
    EXPECT_TRUE(item.data == value.toUtf8()) << "the item's data is not the value's UTF-8 bytes";

    const Scan scan = scanHome(value);
    EXPECT_GT(scan.files, 0) << "the keyring keeps no file under the sandbox's HOME";
    EXPECT_TRUE(scan.holding.isEmpty()) << "in clear in: " << scan.holding.join(", ").toStdString();

    writer->remove(key);
    EXPECT_TRUE(freshStore()->read(key) == std::nullopt) << "the item outlived remove";
    EXPECT_TRUE(writer->read(key) == std::nullopt);
    EXPECT_EQ(backend.read(key).status, KeyringStatus::notFound);
}

TEST_F(RealKeyring, ValuesComeBackExactlyAndASecondWriteReplacesTheFirst) {
    ASSERT_NO_FATAL_FAILURE(requireSandbox("gnome"));
    struct Case {
        std::string_view name;
        QString first;
        QString second;
    };
    const Case cases[] = {
        {"ASCII", QStringLiteral("first"), QStringLiteral("second")},
        {"beyond ASCII", QStringLiteral("\u00e4\u00f6\u00fc \u20ac \U0001f511"), QStringLiteral("\u65e5\u672c")},
        {"empty", QString(), QStringLiteral("now set")},
        {"a NUL inside", QStringLiteral("a") + QChar(0) + QStringLiteral("b"), QStringLiteral("c") + QChar(0)},
        {"a private key's lines", QStringLiteral("-----BEGIN-----\nAAAA\n-----END-----\n"), QStringLiteral("x\r\ny")},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString key = QStringLiteral("site.%1.private_key").arg(++index);
        freshStore()->write(key, c.first);
        EXPECT_TRUE(freshStore()->read(key) == c.first) << "first value";
        freshStore()->write(key, c.second);
        EXPECT_TRUE(freshStore()->read(key) == c.second) << "second value";
        freshStore()->remove(key);
        EXPECT_TRUE(freshStore()->read(key) == std::nullopt) << "after remove";
    }
}

TEST_F(RealKeyring, RemovingAKeyStoredNowhereIsSilent) {
    ASSERT_NO_FATAL_FAILURE(requireSandbox("gnome"));
    auto store = freshStore();
    store->remove(QStringLiteral("site.404.passphrase"));
    EXPECT_TRUE(store->read(QStringLiteral("site.404.passphrase")) == std::nullopt);
}

// Without a Secret Service every value stays in the memory of the store that was given it, for
// the run, and in no file: QtKeychain's plain-text settings fallback stays off.
TEST_F(NoKeyring, ValuesStayInMemoryAndReachNoFile) {
    ASSERT_NO_FATAL_FAILURE(requireSandbox("none"));
    const QString key = QStringLiteral("site.1.password");
    const QString value = uniqueValue();

    auto store = freshStore();
    store->write(key, value);
    EXPECT_TRUE(store->read(key) == value) << "the value was lost";
    EXPECT_TRUE(freshStore()->read(key) == std::nullopt) << "the value was kept outside the store";
    EXPECT_EQ(QtKeychainBackend(service_).write(key, value.toUtf8()), KeyringStatus::failed);

    const Scan scan = scanHome(value);
    EXPECT_TRUE(scan.holding.isEmpty()) << "in clear in: " << scan.holding.join(", ").toStdString();

    store->remove(key);
    EXPECT_TRUE(store->read(key) == std::nullopt);
}

}  // namespace
}  // namespace olvex::app
