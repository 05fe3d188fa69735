#include "bridge/core.hpp"

#include <pthread.h>

#include <initializer_list>

namespace olvex::app {

namespace {

// The body of "olvex-changes". It holds the handle as a number and the listener, never the Core:
// a Core that lived in its own polling thread would never see its last reference go. The first
// failure of any kind ends it; after "close" that is the very next reply.
void pollChanges(const CoreApi api, const std::uint64_t handle, const std::shared_ptr<TransferListener> listener) {
    for (;;) {
        auto items = call<QList<TransferItem>>(api, handle, "changes", {{"timeoutMs", 1000}});
        if (!items) return;
        if (listener && !items->isEmpty()) listener->transfersChanged(*items);
    }
}

}  // namespace

// ---- TransferRelay ----

void TransferRelay::setHandler(Handler handler) {
    if (!handler) return setBatchHandler(nullptr);
    setBatchHandler([handler = std::move(handler)](const QList<TransferItem>& items) {
        for (const TransferItem& item : items) handler(item);
    });
}

void TransferRelay::setBatchHandler(BatchHandler handler) {
    std::shared_ptr<const BatchHandler> next =
        handler ? std::make_shared<const BatchHandler>(std::move(handler)) : nullptr;
    {
        std::lock_guard lock(mutex_);
        handler_.swap(next);
    }
    // `next` now holds the old handler, which goes here, outside the lock.
}

void TransferRelay::transferChanged(const TransferItem& item) { transfersChanged({item}); }

void TransferRelay::transfersChanged(const QList<TransferItem>& items) {
    std::shared_ptr<const BatchHandler> handler;
    {
        std::lock_guard lock(mutex_);
        handler = handler_;
    }
    // Outside the lock, so the handler may replace itself or call back into the relay.
    if (handler) (*handler)(items);
}

// ---- Core ----

Core::Core(Token, std::uint64_t handle, std::shared_ptr<SecretStore> secrets, CoreApi api)
    : handle_(handle), secrets_(std::move(secrets)), api_(std::move(api)) {}

Result<std::shared_ptr<Core>> Core::create(const QString& dataDir, std::shared_ptr<SecretStore> secrets,
                                           std::shared_ptr<TransferListener> listener, CoreApi api) {
    auto handle = call<std::uint64_t>(api, std::nullopt, "open", {{"dataDir", dataDir}});
    if (!handle) return tl::unexpected(std::move(handle.error()));
    auto core = std::make_shared<Core>(Token{}, *handle, std::move(secrets), api);

    // Threads and quitting. This is the only thread the bridge makes, and the Core's destructor
    // joins it, so no thread of ours outlives its Core. Quitting is no exception: the application's
    // quit sends nothing of its own, yet when the application object lets go of the Core this
    // teardown runs all the same, sends "close" and joins, since a thread left running into static
    // destruction would be undefined behaviour.
    // Work in flight at quit is bounded by whoever runs it: a background task that holds a Core (or
    // a Connection) while it waits on the network gets a bounded wait when the application quits,
    // and the pool that runs such tasks is drained before the application object goes, so the last
    // reference, and with it this teardown, never drops on a pool thread after that.
    // The thread keeps the default priority: it is a long poll that mostly sleeps.
    core->poller_ = std::thread(pollChanges, std::move(api), *handle, std::move(listener));
    ::pthread_setname_np(core->poller_.native_handle(), "olvex-changes");
    return core;
}

Core::~Core() {
    // "close" makes the waiting "changes" fail at once, and with it the polling thread ends.
    (void)call(api_, handle_, "close");
    if (!poller_.joinable()) return;
    // A listener that held the last reference would run this on the polling thread itself, which
    // cannot wait for itself; it ends on its own at its next reply, which fails now.
    if (poller_.get_id() == std::this_thread::get_id()) {
        poller_.detach();
        return;
    }
    poller_.join();
}

QString Core::secretKey(const QString& siteId, const char* name) {
    return QStringLiteral("site.") + siteId + QLatin1Char('.') + QLatin1String(name);
}

QList<Site> Core::sites() const { return call<QList<Site>>(api_, handle_, "sites.list").value_or(QList<Site>{}); }

Result<Site> Core::saveSite(const Site& site, const std::optional<SiteSecrets>& secrets) const {
    auto stored = call<Site>(api_, handle_, "sites.save", {{"site", site}});
    if (!stored || !secrets) return stored;
    // The keys follow the stored site, under the id the core gave it, and only the keys its
    // sign-in kind uses are kept: a key left behind by a switch to password sign-in would stay in
    // the keyring and travel with every connect.
    const bool keySignIn = stored->auth == AuthKind::key;
    struct Field {
        const char* name;
        const std::optional<QString>& value;
        bool used;
    };
    for (const Field& f : {Field{"password", secrets->password, !keySignIn},
                           Field{"private_key", secrets->privateKey, keySignIn},
                           Field{"passphrase", secrets->passphrase, keySignIn}}) {
        const QString key = secretKey(stored->id, f.name);
        if (!f.used) {
            secrets_->remove(key);
        } else if (!f.value) {
            continue;  // not given: the stored secret stays
        } else if (f.value->isEmpty()) {
            secrets_->remove(key);
        } else {
            secrets_->write(key, *f.value);
        }
    }
    return stored;
}

Status Core::deleteSite(const QString& id) const {
    auto done = call(api_, handle_, "sites.delete", {{"id", id}});
    if (!done) return done;
    for (const char* name : {"password", "private_key", "passphrase"}) secrets_->remove(secretKey(id, name));
    return done;
}

Result<Site> Core::trustHostKey(const QString& siteId, const QString& sha256) const {
    return call<Site>(api_, handle_, "sites.trustHostKey", {{"siteId", siteId}, {"sha256", sha256}});
}

Result<Site> Core::trustCertificate(const QString& siteId, const QString& sha256) const {
    return call<Site>(api_, handle_, "sites.trustCertificate", {{"siteId", siteId}, {"sha256", sha256}});
}

QList<LogLine> Core::connectLog(const QString& siteId) const {
    return call<QList<LogLine>>(api_, handle_, "sites.connectLog", {{"siteId", siteId}}).value_or(QList<LogLine>{});
}

// The sign-in kind from the core's own record: read from memory, without network work.
std::optional<AuthKind> Core::authOf(const QString& siteId) const {
    auto sites = call<QList<Site>>(api_, handle_, "sites.list");
    if (!sites) return std::nullopt;
    for (const Site& s : *sites)
        if (s.id == siteId) return s.auth;
    return std::nullopt;
}

SiteSecrets Core::storedSecrets(const QString& siteId) const {
    SiteSecrets out;
    // A site the core does not know gets no secret; its request fails as "no saved site".
    const auto auth = authOf(siteId);
    if (!auth) return out;
    if (*auth == AuthKind::password) {
        out.password = secrets_->read(secretKey(siteId, "password"));
    } else {
        out.privateKey = secrets_->read(secretKey(siteId, "private_key"));
        out.passphrase = secrets_->read(secretKey(siteId, "passphrase"));
    }
    return out;
}

Result<std::shared_ptr<Connection>> Core::connect(const QString& siteId) const {
    auto opened = call<Opened>(api_, handle_, "connect", {{"siteId", siteId}, {"secrets", storedSecrets(siteId)}});
    if (!opened) return tl::unexpected(std::move(opened.error()));
    return std::make_shared<Connection>(Connection::Token{}, shared_from_this(), opened->conn, opened->encrypted);
}

Result<std::uint64_t> Core::download(const QString& siteId, const QString& remote, const QString& local,
                                     Collision collision) const {
    return call<std::uint64_t>(api_, handle_, "transfers.download",
                               {{"siteId", siteId},
                                {"secrets", storedSecrets(siteId)},
                                {"remote", remote},
                                {"local", local},
                                {"collision", collision}});
}

Result<std::uint64_t> Core::upload(const QString& siteId, const QString& local, const QString& remote,
                                   Collision collision, const std::optional<QString>& name) const {
    Params params{{"siteId", siteId},
                  {"secrets", storedSecrets(siteId)},
                  {"local", local},
                  {"remote", remote},
                  {"collision", collision}};
    if (name) params.emplace("name", *name);
    return call<std::uint64_t>(api_, handle_, "transfers.upload", params);
}

QList<TransferItem> Core::transfers() const {
    return call<QList<TransferItem>>(api_, handle_, "transfers.list").value_or(QList<TransferItem>{});
}

void Core::pauseTransfer(std::uint64_t id) const { (void)call(api_, handle_, "transfers.pause", {{"id", id}}); }
void Core::resumeTransfer(std::uint64_t id) const { (void)call(api_, handle_, "transfers.resume", {{"id", id}}); }
void Core::cancelTransfer(std::uint64_t id) const { (void)call(api_, handle_, "transfers.cancel", {{"id", id}}); }
void Core::clearFinishedTransfers() const { (void)call(api_, handle_, "transfers.clearFinished"); }

Result<GeneratedKey> Core::generateKey(const QString& comment) const {
    return call<GeneratedKey>(api_, std::nullopt, "keys.generate", {{"comment", comment}});
}

Result<QString> Core::publicKey(const QString& privateKey, const std::optional<QString>& passphrase) const {
    Params params{{"privateKey", privateKey}};
    if (passphrase) params.emplace("passphrase", *passphrase);
    return call<QString>(api_, std::nullopt, "keys.public", params);
}

// ---- Connection ----

Connection::Connection(Token, std::shared_ptr<const Core> core, std::uint64_t conn, bool encrypted)
    : core_(std::move(core)), conn_(conn), encrypted_(encrypted) {}

// Also after disconnect(): that ended the session, this forgets the handle. The Core is still
// held here, so its "close" can only come after this.
Connection::~Connection() { (void)call(core_->api(), core_->handle(), "conn.release", {{"conn", conn_}}); }

Result<QString> Connection::home() const {
    return call<QString>(core_->api(), core_->handle(), "conn.home", {{"conn", conn_}});
}

Result<QList<Entry>> Connection::list(const QString& path) const {
    return call<QList<Entry>>(core_->api(), core_->handle(), "conn.list", {{"conn", conn_}, {"path", path}});
}

Result<Entry> Connection::stat(const QString& path) const {
    return call<Entry>(core_->api(), core_->handle(), "conn.stat", {{"conn", conn_}, {"path", path}});
}

Status Connection::pathCall(const char* method, const QString& path) const {
    return call(core_->api(), core_->handle(), method, {{"conn", conn_}, {"path", path}});
}

Status Connection::mkdir(const QString& path) const { return pathCall("conn.mkdir", path); }
Status Connection::remove(const QString& path) const { return pathCall("conn.delete", path); }

Status Connection::rename(const QString& from, const QString& to) const {
    return call(core_->api(), core_->handle(), "conn.rename", {{"conn", conn_}, {"from", from}, {"to", to}});
}

QList<LogLine> Connection::log() const {
    return call<QList<LogLine>>(core_->api(), core_->handle(), "conn.log", {{"conn", conn_}}).value_or(QList<LogLine>{});
}

void Connection::disconnect() const { (void)call(core_->api(), core_->handle(), "conn.disconnect", {{"conn", conn_}}); }

// ---- without a core ----

QString version(const CoreApi& api) {
    return call<QString>(api, std::nullopt, "version").value_or(QStringLiteral("unknown"));
}

std::uint16_t defaultPort(Protocol protocol, const CoreApi& api) {
    return call<std::uint16_t>(api, std::nullopt, "defaultPort", {{"protocol", protocol}}).value_or(std::uint16_t{0});
}

}  // namespace olvex::app
