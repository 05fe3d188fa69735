#include "models/browser_model.hpp"

#include <QThread>
#include <QThreadPool>

#include <tuple>

#include "models/app_model.hpp"

namespace olvex::app {

BrowserModel::BrowserModel(Site site, AppModel* app, QObject* parent)
    : QObject(parent), site_(std::move(site)), app_(app), isEncrypted_(site_.protocol != Protocol::ftp) {}

template <class T>
void BrowserModel::assign(T& field, T value, void (BrowserModel::*changed)()) {
    // Fields live on the main thread: a background task that wrote one would race every view.
    Q_ASSERT(QThread::currentThread() == thread());
    if (field == value) return;
    field = std::move(value);
    emit(this->*changed)();
}
// browser_actions.cpp writes `attempted` through it too; an optimised build inlines every use
// here and would leave that one unresolved at link time.
template void BrowserModel::assign<bool>(bool&, bool, void (BrowserModel::*)());

void BrowserModel::setSite(Site site) { assign(site_, std::move(site), &BrowserModel::siteChanged); }
void BrowserModel::setPhase(Phase phase) { assign(phase_, std::move(phase), &BrowserModel::phaseChanged); }
void BrowserModel::setPath(const QString& path) { assign(path_, path, &BrowserModel::pathChanged); }
void BrowserModel::setEntries(QList<Entry> entries) { assign(entries_, std::move(entries), &BrowserModel::entriesChanged); }
void BrowserModel::setLoading(bool loading) { assign(loading_, loading, &BrowserModel::loadingChanged); }
void BrowserModel::setSearch(const QString& search) { assign(search_, search, &BrowserModel::searchChanged); }
void BrowserModel::setSortKey(SortKey key) { assign(sortKey_, key, &BrowserModel::sortKeyChanged); }
void BrowserModel::setAscending(bool ascending) { assign(ascending_, ascending, &BrowserModel::ascendingChanged); }
void BrowserModel::setSelection(const QSet<QString>& selection) {
    assign(selection_, selection, &BrowserModel::selectionChanged);
}
void BrowserModel::setAlert(std::optional<QString> alert) { assign(alert_, std::move(alert), &BrowserModel::alertChanged); }
void BrowserModel::setIsEncrypted(bool encrypted) {
    assign(isEncrypted_, encrypted, &BrowserModel::isEncryptedChanged);
}

// The connection and the trust question have no useful equality: every write notifies.
void BrowserModel::setConnection(std::shared_ptr<Connection> connection) {
    connection_ = std::move(connection);
    emit connectionChanged();
}

void BrowserModel::setTrust(std::optional<TrustRequest> trust) {
    trust_ = std::move(trust);
    emit trustChanged();
}

QList<Entry> BrowserModel::visibleEntries() const { return filterAndSortEntries(entries_, sortKey_, ascending_, search_); }

QList<Entry> BrowserModel::selectedEntries() const {
    QList<Entry> out;
    for (const Entry& e : entries_)
        if (selection_.contains(e.path)) out.append(e);
    return out;
}

Pending<> BrowserModel::load(const QString& path, const std::optional<QString>& fallback) {
    Pending<> done;
    if (!connection_) {
        done.finish();
        return done;
    }
    setLoading(true);
    list(path, fallback, ++loadGeneration_, done);
    return done;
}

void BrowserModel::list(const QString& path, std::optional<QString> fallback, quint64 generation, Pending<> done) {
    runDetached(
        app_->pool(), this, [connection = connection_, path] { return connection->list(path); },
        [this, path, fallback = std::move(fallback), generation, done](Result<QList<Entry>> listed) {
            // A newer load owns the pane now: this one's result is stale. Its waiters still go
            // on (a file action waits for its relist), and `loading` is the newer load's.
            if (generation != loadGeneration_) {
                done.finish();
                return;
            }
            if (listed) {
                setEntries(std::move(*listed));
                setPath(path);
                setSelection({});
            } else if (fallback && *fallback != path && connection_) {
                list(*fallback, std::nullopt, generation, done);
                return;
            } else if (!fallback || *fallback == path) {
                setAlert(friendlyMessage(listed.error()));
            }
            setLoading(false);
            done.finish();
        });
}

void BrowserModel::relistAfterUpload() {
    if (relisting_) {
        relistAgain_ = true;
        return;
    }
    relisting_ = true;
    // The folder is read when the listing starts, not when the upload was seen.
    onMainThread(this, [this] { runRelist(); });
}

void BrowserModel::runRelist() {
    relistAgain_ = false;
    const quint64 generation = loadGeneration_ + 1;
    load(path_).then([this, generation](Unit) {
        // Uploads that finished while it ran get one more listing, unless a newer load (the user
        // went elsewhere or refreshed) has taken over since.
        if (relistAgain_ && connection_ && loadGeneration_ == generation) {
            runRelist();
            return;
        }
        relisting_ = false;
        relistAgain_ = false;
    });
}

void BrowserModel::disconnect() {
    std::shared_ptr<Connection> taken = std::move(connection_);
    setConnection(nullptr);
    setPhase(Phase::idle());
    if (!taken) return;
    // Nobody waits for this: the task's end drops the last reference, which releases the handle.
    app_->pool().start([taken]() mutable {
        taken->disconnect();
        taken.reset();
    });
}

}  // namespace olvex::app
