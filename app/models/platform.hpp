#pragma once

// What the application model takes from the machine it runs on, in one value, so that tests can
// hand it a temporary home, a memory store, a counting file gate and a fatal handler that records.
// `Platform::system()` is the desktop's.

#include <QProcessEnvironment>
#include <QSettings>
#include <QString>
#include <QStringList>
#include <QThreadPool>
#include <QUrl>

#include <functional>
#include <memory>

#include "bridge/envelope.hpp"
#include "bridge/keychain_secret_store.hpp"
#include "bridge/secret_store.hpp"

namespace olvex::app {

// Access to a local file the user picked, held while an upload of it is under way. The desktop
// needs no grant to read a file the user chose, so the system gate grants every start and its stop
// does nothing; the model still pairs every granted start with one stop, as the bookkeeping of
// held uploads depends on it.
class FileAccessGate {
public:
    virtual ~FileAccessGate() = default;
    [[nodiscard]] virtual bool start(const QUrl&) { return true; }
    virtual void stop(const QUrl&) {}
};

struct Platform {
    QStringList arguments;
    QProcessEnvironment environment;
    // The user's temporary folder: private to the user (see privateTempRoot). Empty: made on first
    // use under the system's temporary folder.
    QString tempRoot;
    // Where the app keeps its data (the data folder is its "olvex").
    QString dataRoot;
    // The app's settings: the download folder lives there.
    std::function<std::unique_ptr<QSettings>()> settings;
    // The secret store of a run, given whether it is a UI-test run.
    std::function<std::shared_ptr<SecretStore>(bool uiTest)> secretStore;
    std::shared_ptr<FileAccessGate> gate;
    // Called once when the app cannot go on; the system's prints and ends the process.
    std::function<void(const QString&)> fatal;
    // Every core call that may wait on the network, and every keyring call, runs here: a pool of
    // its own, as two connects that time out would starve a small shared one.
    std::shared_ptr<QThreadPool> pool;
    CoreApi api;

    // The desktop: the process's arguments and environment, GenericDataLocation, the app's QSettings,
    // the keyring given by `keyring` (a memory store in UI-test runs), a gate that grants all, a
    // fatal handler that prints to stderr and exits non-zero, a 16-thread pool and the real core.
    [[nodiscard]] static Platform system(std::function<std::unique_ptr<KeyringBackend>()> keyring);
};

// The secret stores of a run: a memory store for UI tests (the keyring is never made), else a
// KeychainSecretStore over the backend `keyring` makes.
[[nodiscard]] std::function<std::shared_ptr<SecretStore>(bool)> secretStores(
    std::function<std::unique_ptr<KeyringBackend>()> keyring);

// The user's private temporary folder: "olvex-" + the user id under the system's temporary folder,
// a real folder (never a link) owned by the user with mode 0700. A shared /tmp lets anyone create a
// name first, so a folder that is not exactly that is refused rather than used. Empty on failure.
[[nodiscard]] QString privateTempRoot();

// A new random UUID in its standard text form, upper case.
[[nodiscard]] QString uuidText();

// A server's name as one safe local path component, by the core's own rule: "/", ":", "\" and NUL
// become "_", and "", "." and ".." become "_".
[[nodiscard]] QString safeLocalName(const QString& name);

// `folder` + "/" + safeLocalName(name), when its parent is exactly `folder`; else empty.
[[nodiscard]] QString localPathIn(const QString& folder, const QString& name);

}  // namespace olvex::app
