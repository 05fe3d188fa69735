// AppModel: asking the core for transfers, the transfer controls, and the drag-out fetch.

#include <QDir>
#include <QFile>
#include <QPromise>
#include <QTimer>

#include <chrono>
#include <filesystem>
#include <system_error>

#include "models/app_model.hpp"

namespace olvex::app {

namespace {

// Makes `folder` with its missing parents; the system's description of the failure otherwise.
std::optional<QString> makeFolder(const QString& folder) {
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(folder.toStdString()), ec);
    if (!ec) return std::nullopt;
    return friendlyMessage(std::filesystem::filesystem_error("cannot create the folder", folder.toStdString(), ec));
}

// The last component of a local path, trailing slashes dropped: "/home/me/photos/" is "photos",
// the folder's own name, never the empty text that would upload its contents in its place.
QString localName(QString path) {
    while (path.size() > 1 && path.endsWith(u'/')) path.chop(1);
    return path.section(u'/', -1);
}

OlvexError localError(const QString& text) { return OlvexError{QStringLiteral("internal"), text, std::nullopt}; }

// A server's name that still would not stay in its folder (safeLocalName makes this unreachable).
QString outsideFolder(const QString& name) { return QStringLiteral("unsafe local name: ") + name; }

}  // namespace

Pending<> AppModel::download(const QList<Entry>& entries, const Site& site) {
    Pending<> done;
    QString folder;
    if (isUITest_) {
        folder = QDir(tempRoot()).filePath(QStringLiteral("olvex-uitest-downloads"));
    } else if (platform_.settings) {
        folder = downloadFolder(*platform_.settings());
    } else {
        folder = downloadFolder();
    }
    runDetached(
        pool(), this,
        [core = core_, entries, folder, siteId = site.id]() -> std::optional<QString> {
            if (folder.isEmpty()) return friendlyMessage(localError(QStringLiteral("no download folder")));
            if (auto failed = makeFolder(folder)) return failed;
            for (const Entry& e : entries) {
                // The name is the server's: it must not lead out of the folder.
                const QString local = localPathIn(folder, e.name);
                if (local.isEmpty()) return friendlyMessage(localError(outsideFolder(e.name)));
                auto queued = core->download(siteId, e.path, local, Collision::rename);
                if (!queued) return friendlyMessage(queued.error());
            }
            return std::nullopt;
        },
        [this, done](std::optional<QString> failed) {
            if (failed)
                setMessage(*failed);
            else
                openInspector();
            done.finish();
        });
    return done;
}

Pending<> AppModel::upload(const QList<QUrl>& urls, const QString& remoteFolder, const Site& site) {
    Pending<> done;
    uploadFrom(std::make_shared<QList<QUrl>>(urls), 0, remoteFolder, site, done);
    return done;
}

// One file after another, each waiting for the one before; a failure goes on with the next.
void AppModel::uploadFrom(std::shared_ptr<QList<QUrl>> urls, int index, QString remoteFolder, Site site,
                          Pending<> done) {
    if (index >= urls->size()) {
        openInspector();
        done.finish();
        return;
    }
    const QUrl url = urls->at(index);
    const bool started = platform_.gate->start(url);
    const QString local = url.toLocalFile();
    const QString remote = remoteChild(remoteFolder, localName(local));
    runDetached(
        pool(), this,
        [core = core_, siteId = site.id, local, remote] {
            return core->upload(siteId, local, remote, Collision::rename);
        },
        [this, urls, index, remoteFolder, site, done, url, started](Result<std::uint64_t> id) {
            if (!id) {
                if (started) platform_.gate->stop(url);
                setMessage(friendlyMessage(id.error()));
            } else if (started) {
                // Its final state may have been applied while this answer was on its way.
                if (finishedIDs_.contains(*id)) {
                    platform_.gate->stop(url);
                } else {
                    heldScopes_.insert(*id, url);
                    emit heldScopesChanged();
                }
            }
            uploadFrom(urls, index + 1, remoteFolder, site, done);
        });
}

Pending<> AppModel::uploadTestFixture(const QString& name, const QByteArray& contents, const QString& remoteFolder,
                                      const Site& site) {
    const QString folder = QDir(tempRoot()).filePath(QStringLiteral("fixture-") + uuidText());
    std::optional<QString> failed = tempRoot().isEmpty() ? friendlyMessage(localError(QStringLiteral("no temporary folder")))
                                                         : makeFolder(folder);
    const QString file = failed ? QString() : localPathIn(folder, name);
    if (!failed && file.isEmpty()) failed = friendlyMessage(localError(outsideFolder(name)));
    if (!failed) {
        QFile out(file);
        if (!out.open(QIODevice::WriteOnly) || out.write(contents) != contents.size() || !out.flush())
            failed = out.errorString();
    }
    if (failed) {
        setMessage(*failed);
        return Pending<>::finished();
    }
    return upload({QUrl::fromLocalFile(file)}, remoteFolder, site);
}

void AppModel::pause(std::uint64_t id) {
    if (isSampleTransfer(id)) return;
    pool().start([core = core_, id] { core->pauseTransfer(id); });
}

void AppModel::resume(std::uint64_t id) {
    if (isSampleTransfer(id)) return;
    pool().start([core = core_, id] { core->resumeTransfer(id); });
}

void AppModel::cancel(std::uint64_t id) {
    if (isSampleTransfer(id)) return;
    pool().start([core = core_, id] { core->cancelTransfer(id); });
}

Pending<> AppModel::clearFinished() {
    Pending<> done;
    runDetached(
        pool(), this,
        [core = core_] {
            core->clearFinishedTransfers();
            return Unit{};
        },
        [this, done](Unit) {
            setTransfers(core_->transfers());
            done.finish();
        });
    return done;
}

// ---- drag-out ----

namespace {

// One drag-out fetch. The core calls run on the pool, the 150 ms pauses are timers of the main
// thread's event loop: no thread sleeps while the transfer runs, and a cancelled future is noticed
// at the next step.
struct DragFetch : std::enable_shared_from_this<DragFetch> {
    QPromise<Result<QString>> promise;
    std::shared_ptr<const Core> core;
    QPointer<QThreadPool> pool;
    QString local;
    std::uint64_t id = 0;

    void end(std::optional<Result<QString>> result) {
        if (result) promise.addResult(std::move(*result));
        promise.finish();
    }
    void endCancelled() {
        promise.future().cancel();
        promise.finish();
    }

    // On the main thread: wait 150 ms, then poll once on the pool.
    void scheduleNext() {
        auto self = shared_from_this();
        QTimer::singleShot(std::chrono::milliseconds(150), QCoreApplication::instance(), [self] {
            if (self->promise.isCanceled() || !self->pool) return self->endCancelled();
            self->pool->start([self] { self->poll(); });
        });
    }

    // On the pool.
    void poll() {
        if (promise.isCanceled()) return endCancelled();
        for (const TransferItem& t : core->transfers()) {
            if (t.id != id) continue;
            using T = TransferState::Type;
            switch (t.state.type) {
                case T::done: return end(local);
                case T::skipped:
                case T::cancelled: return endCancelled();
                case T::failed: return end(tl::unexpected(OlvexError{t.state.code, t.state.message, std::nullopt}));
                default: break;
            }
            break;
        }
        auto self = shared_from_this();
        onMainThread(QCoreApplication::instance(), [self] { self->scheduleNext(); });
    }
};

}  // namespace

QFuture<Result<QString>> AppModel::fetchForDrag(std::shared_ptr<const Core> core, QThreadPool& pool,
                                                const QString& tempRoot, const QString& siteId, const Entry& entry) {
    auto fetch = std::make_shared<DragFetch>();
    fetch->core = std::move(core);
    fetch->pool = &pool;
    fetch->promise.start();
    QFuture<Result<QString>> future = fetch->promise.future();
    pool.start([fetch, tempRoot, siteId, entry] {
        if (tempRoot.isEmpty()) return fetch->end(tl::unexpected(localError(QStringLiteral("no temporary folder"))));
        const QString folder = QDir(tempRoot).filePath(QStringLiteral("olvex-drag-") + uuidText());
        if (auto failed = makeFolder(folder)) return fetch->end(tl::unexpected(localError(*failed)));
        fetch->local = localPathIn(folder, entry.name);
        if (fetch->local.isEmpty()) return fetch->end(tl::unexpected(localError(outsideFolder(entry.name))));
        auto id = fetch->core->download(siteId, entry.path, fetch->local, Collision::overwrite);
        if (!id) return fetch->end(tl::unexpected(id.error()));
        fetch->id = *id;
        onMainThread(QCoreApplication::instance(), [fetch] { fetch->scheduleNext(); });
    });
    return future;
}

}  // namespace olvex::app
