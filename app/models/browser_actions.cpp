// BrowserModel: connecting, settling a trust question, acting on entries, the transcript.

#include <QThreadPool>
#include <QUuid>

#include <tuple>

#include "models/app_model.hpp"
#include "models/browser_model.hpp"

namespace olvex::app {

namespace {

// A typed name that would lead out of its folder: "a/../b" would make a nested folder or move the
// entry elsewhere.
bool unsafeName(const QString& name) { return name.contains(QLatin1Char('/')) || name.contains(QChar(0)); }

// What the background task of connect() gathers, handed over in one piece so that only the main
// thread writes the model's fields.
struct Connected {
    std::shared_ptr<Connection> connection;
    QString home;
    bool encrypted = false;
};

}  // namespace

// Reloads the app's list from the core, then updates this browser's own copy of its site, which
// would otherwise keep the values it was made with. If the site is no longer listed, the old copy
// stays.
void BrowserModel::refreshSites() {
    app_->setSites(app_->core()->sites());
    if (auto fresh = app_->site(site_.id)) setSite(*fresh);
}

// Connects and asks for the home folder in one pool task, then applies the outcome on the main
// thread. The result finishes on every path: after a failure, or once the first listing has ended.
Pending<> BrowserModel::connect() {
    Pending<> done;
    assign(attempted_, true, &BrowserModel::attemptedChanged);
    setPhase(Phase::connecting());
    setTrust(std::nullopt);
    runDetached(
        app_->pool(), this,
        [core = app_->core(), siteId = site_.id]() -> Result<Connected> {
            auto connection = core->connect(siteId);
            if (!connection) return tl::unexpected(std::move(connection.error()));
            auto home = (*connection)->home();
            // A failed home request drops the fresh connection here, which releases it.
            if (!home) return tl::unexpected(std::move(home.error()));
            const bool encrypted = (*connection)->encrypted();
            return Connected{std::move(*connection), std::move(*home), encrypted};
        },
        [this, done](Result<Connected> opened) {
            if (!opened) {
                if (opened.error().trust) {
                    // A trust question is a failure without text: the request itself carries what
                    // the user must decide. Each one gets a new id, so a repeated question counts
                    // as a new request.
                    setTrust(TrustRequest{QUuid::createUuid(), site_.host, *opened.error().trust});
                    setPhase(Phase::failed({}));
                } else {
                    setPhase(Phase::failed(friendlyMessage(opened.error())));
                }
                done.finish();
                return;
            }
            // Must come before load(), which returns without listing anything while there is no
            // connection.
            setConnection(std::move(opened->connection));
            setIsEncrypted(opened->encrypted);
            // Done before the start folder is chosen, so that initialPath below is the stored one.
            refreshSites();
            setPhase(Phase::ready());
            // With initialPath "/www" and home "/home/me", "/www" is listed first and "/home/me"
            // only if that fails. With no initialPath both are the home folder, so a failure
            // raises the alert at once without a second try.
            const QString start = site_.initialPath.isEmpty() ? opened->home : site_.initialPath;
            load(start, opened->home).then([done](Unit) { done.finish(); });
        });
    return done;
}

// Stores the fingerprint from the pending question, then connects again. Without a question it
// finishes at once and changes nothing.
Pending<> BrowserModel::trustAndReconnect() {
    Pending<> done;
    const std::optional<TrustRequest> request = trust_;
    if (!request) {
        done.finish();
        return done;
    }
    const auto* key = std::get_if<HostKeyPrompt>(&request->prompt);
    // A host key prompt that names an expected key is not accepted here: nothing is stored, no
    // reconnect follows, and the question stays up.
    if (key && key->expected) {
        done.finish();
        return done;
    }
    const QString sha256 = key ? key->sha256 : std::get<CertificatePrompt>(request->prompt).sha256;
    runDetached(
        app_->pool(), this,
        [core = app_->core(), siteId = site_.id, sha256, isKey = key != nullptr] {
            return isKey ? core->trustHostKey(siteId, sha256) : core->trustCertificate(siteId, sha256);
        },
        [this, done](Result<Site> trusted) {
            if (!trusted) {
                setTrust(std::nullopt);
                setPhase(Phase::failed(friendlyMessage(trusted.error())));
                done.finish();
                return;
            }
            refreshSites();
            // connect() clears the question itself, so only the failure branch above has to. The
            // result waits for the whole reconnect, whether or not that succeeds.
            connect().then([done](Unit) { done.finish(); });
        });
    return done;
}

void BrowserModel::open(const Entry& entry) {
    // A link is tried as a folder; if listing it fails, load() raises the alert and the folder
    // shown stays.
    if (entry.kind == EntryKind::dir || entry.kind == EntryKind::symlink) (void)load(entry.path);
}

void BrowserModel::createFolder(const QString& name) {
    const QString trimmed = trimSpaces(name);
    if (trimmed.isEmpty() || !connection_) return;
    if (unsafeName(trimmed)) {
        setAlert(unsafeNameAlert);
        return;
    }
    const QString target = remoteChild(path_, trimmed);
    (void)perform([connection = connection_, target] { return connection->mkdir(target); });
}

void BrowserModel::rename(const Entry& entry, const QString& name) {
    const QString trimmed = trimSpaces(name);
    if (trimmed.isEmpty() || trimmed == entry.name || !connection_) return;
    if (unsafeName(trimmed)) {
        setAlert(unsafeNameAlert);
        return;
    }
    // Built from the entry's own path, not the folder on display: "/a/b/x.txt" renamed to "y.txt"
    // becomes "/a/b/y.txt" even if the user has moved on.
    const QString target = remoteChild(remoteParent(entry.path), trimmed);
    (void)perform([connection = connection_, from = entry.path, target] { return connection->rename(from, target); });
}

// All paths go into one task, so the folder is relisted once at the end rather than per entry. The
// first failure stops the loop; entries removed before it stay removed.
void BrowserModel::deleteSelected(const QList<Entry>& entries) {
    if (!connection_) return;
    QStringList paths;
    for (const Entry& e : entries) paths.append(e.path);
    (void)perform([connection = connection_, paths]() -> Status {
        for (const QString& p : paths)
            if (auto deleted = connection->remove(p); !deleted) return deleted;
        return {};
    });
}

// Runs `work` on the pool, so it must not touch the model; callers capture the connection by
// shared pointer, which keeps it alive if the browser disconnects meanwhile. The relist follows a
// failure too, because part of the work may have been done. It reads path_ only then, so it
// refreshes the folder shown at that moment.
Pending<> BrowserModel::perform(std::function<Status()> work) {
    Pending<> done;
    runDetached(app_->pool(), this, std::move(work), [this, done](Status result) {
        if (!result) setAlert(friendlyMessage(result.error()));
        load(path_).then([done](Unit) { done.finish(); });
    });
    return done;
}

Pending<> BrowserModel::download(const QList<Entry>& entries) { return app_->download(entries, site_); }

Pending<> BrowserModel::upload(const QList<QUrl>& urls) { return app_->upload(urls, path_, site_); }

Pending<QList<LogLine>> BrowserModel::transcript() {
    Pending<QList<LogLine>> done;
    auto finish = [done](QList<LogLine> lines) { done.finish(std::move(lines)); };
    // An open connection supplies its own log. After a failed attempt there is none to ask, so the
    // core is asked by site id; in the other phases the result is an empty list, finished at once.
    if (connection_) {
        runDetached(app_->pool(), this, [connection = connection_] { return connection->log(); }, finish);
    } else if (phase_.kind == Phase::Kind::failed) {
        runDetached(app_->pool(), this, [core = app_->core(), siteId = site_.id] { return core->connectLog(siteId); },
                    finish);
    } else {
        done.finish({});
    }
    return done;
}

}  // namespace olvex::app
