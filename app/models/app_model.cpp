// AppModel: its fields, start-up and the transfer feed.

#include "models/app_model.hpp"

#include <QDir>
#include <QPointer>
#include <QThread>

namespace olvex::app {

QString rawValue(InspectorTab tab) {
    return tab == InspectorTab::transfers ? QStringLiteral("Transfers") : QStringLiteral("Log");
}

// The match is exact and case-sensitive: "Transfers" gives the tab, "transfers" gives none. It
// compares against rawValue, so a tab missing from allInspectorTabs can never be read back.
template <>
std::optional<InspectorTab> fromRawValue<InspectorTab>(const QString& text) {
    for (InspectorTab tab : allInspectorTabs)
        if (rawValue(tab) == text) return tab;
    return std::nullopt;
}

size_t qHash(InspectorTab tab, size_t seed) { return qHash(rawValue(tab), seed); }

// Paused counts as active because it can still go on. Done, skipped, cancelled and failed are
// final, and applyTransferUpdate runs its end-of-transfer steps on exactly those.
bool isActive(const TransferState& state) {
    using T = TransferState::Type;
    return state.type == T::queued || state.type == T::running || state.type == T::paused;
}

// One list covering running, queued, paused, done and failed, both directions and a range of
// sizes, with the highest id first.
QList<TransferItem> fakeTransfers() {
    constexpr std::uint64_t mib = 1048576;
    using D = TransferDirection;
    using T = TransferState::Type;
    const auto item = [](std::uint64_t sample, D direction, const char* name, std::uint64_t total,
                         std::uint64_t done, std::uint64_t speed, TransferState state) {
        const QString n = QString::fromLatin1(name);
        // The values are positional and must follow the declared order of TransferItem's fields.
        // Each sample is a plain file without a parent, so it counts as a top-level item.
        return TransferItem{sampleTransferBase + sample, QStringLiteral("sample"), direction, QStringLiteral("/") + n,
                            QStringLiteral("/tmp/") + n, n, false, total, done, speed, state, std::nullopt};
    };
    return {
        item(6, D::download, "backup.tar.gz", 960 * mib, 412 * mib, 18 * mib, {T::running, {}, {}}),
        item(5, D::upload, "site-photos.zip", 300 * mib, 96 * mib, 6 * mib, {T::running, {}, {}}),
        item(4, D::download, "report.pdf", 4 * mib, 0, 0, {T::queued, {}, {}}),
        item(3, D::upload, "video.mov", 800 * mib, 150 * mib, 0, {T::paused, {}, {}}),
        item(2, D::download, "notes.txt", 2048, 2048, 0, {T::done, {}, {}}),
        item(1, D::upload, "archive.7z", 90 * mib, 12 * mib, 0,
             TransferState::failed(QStringLiteral("quota_exceeded"), QStringLiteral("no space"))),
    };
}

// Strictly greater, because the samples are numbered from 1: the base itself is not a sample id.
bool isSampleTransfer(std::uint64_t id) { return id > sampleTransferBase; }

// The parent is the second to last crumb. A path with fewer than two crumbs has nothing above it
// and yields "/", never an empty text.
QString remoteParent(const QString& path) {
    const QList<Crumb> crumbs = pathCrumbs(path);
    return crumbs.size() < 2 ? QStringLiteral("/") : crumbs[crumbs.size() - 2].path;
}

// Avoids a doubled slash at the root: "/" and "a" give "/a", while "/srv" and "a" give "/srv/a".
QString remoteChild(const QString& folder, const QString& name) {
    return folder.endsWith(QLatin1Char('/')) ? folder + name : folder + QLatin1Char('/') + name;
}

// ---- start-up ----

AppModel::AppModel(Platform platform, QObject* parent) : QObject(parent), platform_(std::move(platform)) { start(); }

AppModel::~AppModel() {
    // Items still on their way find the handler gone; posted ones find the model gone.
    relay_->setHandler({});
}

QString AppModel::tempRoot() const {
    // Worked out on first use and then kept, so later calls give the same folder. An empty outcome
    // is not remembered as one: the next call tries again.
    if (tempRoot_.isEmpty()) tempRoot_ = platform_.tempRoot.isEmpty() ? privateTempRoot() : platform_.tempRoot;
    return tempRoot_;
}

// Both failure paths report through platform_.fatal and return early, leaving core_ unset and the
// lists unfilled. The caller has to look at what was reported before it uses the model.
void AppModel::start() {
    isUITest_ = platform_.arguments.contains(QStringLiteral("-UITest"));
    if (isUITest_) {
        // Never a folder relative to wherever the app was started from.
        if (tempRoot().isEmpty()) {
            platform_.fatal(dataFolderFatal + QStringLiteral("no private temporary folder"));
            return;
        }
        // The fresh UUID gives each test run a data folder of its own, so no state carries over
        // from an earlier run.
        dataDir_ = QDir(tempRoot()).filePath(QStringLiteral("olvex-uitest-") + uuidText());
    } else {
        dataDir_ = QDir(platform_.dataRoot).filePath(QStringLiteral("olvex"));
    }
    // Must come before Core::create, which is handed this store.
    secrets_ = platform_.secretStore(isUITest_);

    auto opened = Core::create(dataDir_, secrets_, relay_, platform_.api);
    if (!opened) {
        platform_.fatal(dataFolderFatal + friendlyMessage(opened.error()));
        return;
    }
    core_ = std::move(*opened);

    // The handler runs on the feed thread: it touches nothing of the model, and the pointer is
    // looked at only on the main thread. The items of one reply are applied in one main-thread
    // task, in order, so what they start (a relisting after uploads) starts once they all are in.
    QPointer<QObject> self(this);
    relay_->setBatchHandler([self](const QList<TransferItem>& items) {
        // The list is captured by value, as the task runs after the feed thread's callback may
        // have returned. The pointer is checked again for every item, since a slot triggered by
        // one item could destroy the model.
        onMainThread(self, [self, items] {
            for (const TransferItem& item : items)
                if (auto* model = qobject_cast<AppModel*>(self.data())) model->applyTransferUpdate(item);
        });
    });

    setSites(core_->sites());
    setTransfers(core_->transfers());
    // Comes last so that the samples replace the core's list in the model.
    if (platform_.arguments.contains(QStringLiteral("-UITestFakeTransfers"))) setTransfers(fakeTransfers());
}

// ---- fields ----

template <class T>
void AppModel::assign(T& field, const T& value, void (AppModel::*changed)()) {
    // Fields live on the main thread: a background task that wrote one would race every view.
    Q_ASSERT(QThread::currentThread() == thread());
    // Setting an equal value emits nothing, so a view may write back what it was just told without
    // starting a loop.
    if (field == value) return;
    field = value;
    emit(this->*changed)();
}

void AppModel::setSites(const QList<Site>& sites) { assign(sites_, sites, &AppModel::sitesChanged); }
void AppModel::setSelection(const std::optional<QString>& selection) {
    assign(selection_, selection, &AppModel::selectionChanged);
}
// Does not go through assign because two signals are due: transfersReset tells row-based listeners
// that all rows are new, then transfersChanged tells those who only need to know that something
// differs.
void AppModel::setTransfers(const QList<TransferItem>& transfers) {
    if (transfers_ == transfers) return;
    transfers_ = transfers;
    emit transfersReset();
    emit transfersChanged();
}
void AppModel::setEditor(const std::optional<SiteDraft>& editor) { assign(editor_, editor, &AppModel::editorChanged); }
void AppModel::setSiteToDelete(const std::optional<Site>& site) {
    assign(siteToDelete_, site, &AppModel::siteToDeleteChanged);
}
void AppModel::setShowAbout(bool shown) { assign(showAbout_, shown, &AppModel::showAboutChanged); }
void AppModel::setInspectorShown(bool shown) { assign(inspectorShown_, shown, &AppModel::inspectorShownChanged); }
void AppModel::setInspectorTab(InspectorTab tab) { assign(inspectorTab_, tab, &AppModel::inspectorTabChanged); }
void AppModel::setMessage(const std::optional<QString>& message) {
    assign(message_, message, &AppModel::messageChanged);
}

void AppModel::openInspector() {
    // The tab is chosen before the panel is shown, so listeners to inspectorShownChanged already
    // find the right tab.
    setInspectorTab(InspectorTab::transfers);
    setInspectorShown(true);
}

// ---- the feed ----

void AppModel::applyTransferUpdate(const TransferItem& item) {
    // Stays -1 when no row has this id, which means the item is new and gets appended. A known
    // item keeps its row.
    int row = -1;
    for (int i = 0; i < transfers_.size(); ++i)
        if (transfers_[i].id == item.id) {
            row = i;
            break;
        }
    if (row >= 0) {
        transfers_[row] = item;
        emit transferReplaced(row);
    } else {
        transfers_.append(item);
        emit transferAppended(int(transfers_.size()) - 1);
    }
    emit transfersChanged();
    if (isActive(item.state)) return;

    finishedIDs_.insert(item.id);
    emit finishedIDsChanged();
    if (auto held = heldScopes_.find(item.id); held != heldScopes_.end()) {
        // The URL is copied out first because erasing invalidates the iterator. The entry is gone
        // before the signal and before stop, so a repeated final update does not stop the same URL
        // twice.
        const QUrl url = *held;
        heldScopes_.erase(held);
        emit heldScopesChanged();
        platform_.gate->stop(url);
    }

    // Only a successful top-level upload relists. Files inside a folder upload have a parentId and
    // are passed over, so a folder of 500 files does not ask for 500 listings.
    if (item.direction != TransferDirection::upload || item.state.type != TransferState::Type::done || item.parentId)
        return;
    const QString parent = remoteParent(item.remote);
    // Many uploads into one folder finish in a burst: the browser folds them into few listings.
    for (BrowserModel* b : std::as_const(browsers_))
        if (b->site().id == item.siteId && b->path() == parent) b->relistAfterUpload();
}

QList<TransferItem> AppModel::topLevelTransfers() const {
    QList<TransferItem> out;
    for (const TransferItem& t : transfers_)
        if (!t.parentId) out.append(t);
    return out;
}

// Children are left out, so a folder transfer counts once however many files it holds. For the
// list from fakeTransfers the result is 4: two running, one queued and one paused.
int AppModel::activeTransferCount() const {
    int n = 0;
    for (const TransferItem& t : transfers_)
        if (!t.parentId && isActive(t.state)) ++n;
    return n;
}

}  // namespace olvex::app
