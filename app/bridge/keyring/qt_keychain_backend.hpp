#pragma once

#include "bridge/keychain_secret_store.hpp"

#include <QString>

#include <chrono>

namespace olvex::app {

// The keyring service name of every item the app keeps: its identifier on this desktop.
inline constexpr char keyringService[] = "olvex";

// KeyringBackend over QtKeychain: the Secret Service (GNOME Keyring, KeePassXC, ...) through
// libsecret, or KWallet.
//
// QtKeychain jobs finish through the event loop of the thread that started them, and QtKeychain
// runs every job of the process through one queue object bound to the thread of the first job. So
// every job runs on one thread for the whole process, "olvex-keyring", which runs nothing else and
// is started by the first backend made. A call posts its job there and blocks for at most `timeout`;
// a keyring that has not answered by then counts as a failure (the job itself is left to finish
// or to die with the thread). Never call a backend from a job's own signal handler: nothing here
// does.
//
// QtKeychain's insecure fallback stays off: without a keyring it would write the secrets in plain
// text to a settings file. Our caller keeps them in memory instead.
class QtKeychainBackend final : public KeyringBackend {
public:
    // Long enough for a keyring that starts on demand over D-Bus, short enough that a keyring that
    // hangs (a prompt nobody answers, a dead daemon) costs one wait per call, not a frozen task.
    static constexpr std::chrono::milliseconds defaultTimeout{std::chrono::seconds(10)};

    explicit QtKeychainBackend(QString service = QString::fromLatin1(keyringService),
                               std::chrono::milliseconds timeout = defaultTimeout);

    [[nodiscard]] KeyringRead read(const QString& account) override;
    [[nodiscard]] KeyringStatus write(const QString& account, const QByteArray& data) override;
    [[nodiscard]] KeyringStatus remove(const QString& account) override;

private:
    QString service_;
    std::chrono::milliseconds timeout_;
};

}  // namespace olvex::app
