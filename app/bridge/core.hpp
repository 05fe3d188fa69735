#pragma once

// The UI's hold on the core: one Core per data folder, one Connection per connected site.
//
// How the pieces fit:
// - A Core owns the core handle and the secret store. It is shared (std::shared_ptr) and never
//   changes after it is made, so any thread may use it. Every Connection holds its Core, so the
//   core stays open as long as a connection of it exists.
// - The Core's thread "olvex-changes" long-polls "changes" and hands each changed transfer to the
//   listener. It holds only the handle and the listener, never the Core, and ends at its first
//   failure, which "close" causes.
// - Secrets live in the store and travel only inside the requests that need them ("connect",
//   "transfers.download", "transfers.upload"), and only those the site's sign-in kind uses.
//
// Every operation blocks its caller for one core call (or a short series of them); the ones that
// wait on the network must not run on the GUI thread.

#include <QList>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "bridge/envelope.hpp"
#include "bridge/secret_store.hpp"
#include "bridge/wire.hpp"

namespace olvex::app {

// Receives changed transfers, on the "olvex-changes" thread, in the feed's order.
class TransferListener {
public:
    virtual ~TransferListener() = default;
    virtual void transferChanged(const TransferItem& item) = 0;
    // The items of one "changes" reply, in order; by default one transferChanged each.
    virtual void transfersChanged(const QList<TransferItem>& items) {
        for (const TransferItem& item : items) transferChanged(item);
    }
};

// The listener the application model plugs in: forwards the items to the handler set when they
// arrive; items that arrive while no handler is set are dropped. A batch handler gets the items of
// one reply at once, so its owner can apply them in one go; a per-item handler gets them one by
// one. The handler runs outside the lock, on the polling thread; it must not block on another
// thread (it would hold up the Core's teardown, which waits for this thread).
class TransferRelay final : public TransferListener {
public:
    using Handler = std::function<void(const TransferItem&)>;
    using BatchHandler = std::function<void(const QList<TransferItem>&)>;

    void setHandler(Handler handler);
    void setBatchHandler(BatchHandler handler);
    void transferChanged(const TransferItem& item) override;
    void transfersChanged(const QList<TransferItem>& items) override;

private:
    std::mutex mutex_;
    std::shared_ptr<const BatchHandler> handler_;
};

class Connection;

class Core final : public std::enable_shared_from_this<Core> {
public:
    // Opens the core on `dataDir` ("open") and starts its polling thread. On failure nothing is
    // left behind: no handle, no thread.
    [[nodiscard]] static Result<std::shared_ptr<Core>> create(const QString& dataDir,
                                                              std::shared_ptr<SecretStore> secrets,
                                                              std::shared_ptr<TransferListener> listener,
                                                              CoreApi api = {});
    // Sends "close", which ends the waiting "changes" at once, then waits for the polling thread.
    ~Core();

    Core(const Core&) = delete;
    Core& operator=(const Core&) = delete;

    [[nodiscard]] std::uint64_t handle() const { return handle_; }
    [[nodiscard]] const std::shared_ptr<SecretStore>& secrets() const { return secrets_; }
    [[nodiscard]] const CoreApi& api() const { return api_; }

    // ---- sites; the listings give an empty list when the call fails ----
    [[nodiscard]] QList<Site> sites() const;
    // Saves the site, then, when `secrets` is given, brings the store in step for the stored site's
    // sign-in kind: its keys follow the given fields (absent: untouched, empty: removed, otherwise
    // written) and the keys of the other kind are removed. A refused save touches no secret.
    [[nodiscard]] Result<Site> saveSite(const Site& site, const std::optional<SiteSecrets>& secrets) const;
    // Deletes the site, then its three stored secrets; a refused delete touches none.
    [[nodiscard]] Status deleteSite(const QString& id) const;
    [[nodiscard]] Result<Site> trustHostKey(const QString& siteId, const QString& sha256) const;
    [[nodiscard]] Result<Site> trustCertificate(const QString& siteId, const QString& sha256) const;
    [[nodiscard]] QList<LogLine> connectLog(const QString& siteId) const;

    // ---- connecting and transfers: these read the site's secrets just before the request ----
    // A trust failure keeps its TrustPrompt.
    [[nodiscard]] Result<std::shared_ptr<Connection>> connect(const QString& siteId) const;
    [[nodiscard]] Result<std::uint64_t> download(const QString& siteId, const QString& remote, const QString& local,
                                                 Collision collision) const;
    [[nodiscard]] Result<std::uint64_t> upload(const QString& siteId, const QString& local, const QString& remote,
                                               Collision collision, const std::optional<QString>& name = {}) const;
    [[nodiscard]] QList<TransferItem> transfers() const;
    // Control calls: their failures are ignored; the outcome arrives through the feed.
    void pauseTransfer(std::uint64_t id) const;
    void resumeTransfer(std::uint64_t id) const;
    void cancelTransfer(std::uint64_t id) const;
    void clearFinishedTransfers() const;

    // ---- keys: sent without the core handle ----
    [[nodiscard]] Result<GeneratedKey> generateKey(const QString& comment) const;
    [[nodiscard]] Result<QString> publicKey(const QString& privateKey, const std::optional<QString>& passphrase) const;

    // The store's key of one secret of a site: "site." + id + "." + name, name being "password",
    // "private_key" or "passphrase".
    [[nodiscard]] static QString secretKey(const QString& siteId, const char* name);

private:
    struct Token {};

public:
    Core(Token, std::uint64_t handle, std::shared_ptr<SecretStore> secrets, CoreApi api);

private:
    // The secrets of the site's sign-in kind, as stored; none when the site is not saved.
    [[nodiscard]] SiteSecrets storedSecrets(const QString& siteId) const;
    [[nodiscard]] std::optional<AuthKind> authOf(const QString& siteId) const;

    const std::uint64_t handle_;
    const std::shared_ptr<SecretStore> secrets_;
    const CoreApi api_;
    std::thread poller_;
};

// One connection of a Core, made only by Core::connect. Its last reference sends "conn.release".
class Connection final {
public:
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    [[nodiscard]] bool encrypted() const { return encrypted_; }
    [[nodiscard]] std::uint64_t conn() const { return conn_; }
    [[nodiscard]] const std::shared_ptr<const Core>& core() const { return core_; }

    [[nodiscard]] Result<QString> home() const;
    [[nodiscard]] Result<QList<Entry>> list(const QString& path) const;
    [[nodiscard]] Result<Entry> stat(const QString& path) const;
    [[nodiscard]] Status mkdir(const QString& path) const;
    [[nodiscard]] Status rename(const QString& from, const QString& to) const;
    // "conn.delete": a file, or a folder with everything in it. (`delete` is a keyword here.)
    [[nodiscard]] Status remove(const QString& path) const;
    // The transcript; empty when the call fails.
    [[nodiscard]] QList<LogLine> log() const;
    // Ends the session; the handle stays valid and a later operation connects again.
    void disconnect() const;

private:
    friend class Core;
    struct Token {};

public:
    Connection(Token, std::shared_ptr<const Core> core, std::uint64_t conn, bool encrypted);

private:
    [[nodiscard]] Status pathCall(const char* method, const QString& path) const;

    const std::shared_ptr<const Core> core_;
    const std::uint64_t conn_;
    const bool encrypted_;
};

// The core's version text; "unknown" when the call fails.
[[nodiscard]] QString version(const CoreApi& api = {});
// The default port of a protocol; 0 when the call fails.
[[nodiscard]] std::uint16_t defaultPort(Protocol protocol, const CoreApi& api = {});

}  // namespace olvex::app
